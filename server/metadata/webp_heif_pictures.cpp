#include "server/metadata/webp_heif_pictures.h"

#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "server/metadata/box_scaler.h"
#include "server/metadata/heif_calls.h"

namespace kivo::metadata::detail {

namespace {

bool WithinPixels(int width, int height, const ThumbnailLimits& limits) {
    return width > 0 && height > 0 &&
           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= limits.maxPixels;
}

uint32_t Big32(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Brands of HEIF still pictures: HEVC-coded (HEIC), the structure alone
// (mif1), and AV1-coded (AVIF); the image-sequence brands too, whose files
// carry a still primary picture as well.
constexpr std::array<std::string_view, 12> kHeifBrands = {
    "heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1", "avif", "avis"};

bool IsHeifBrand(std::string_view brand) {
    return std::find(kHeifBrands.begin(), kHeifBrands.end(), brand) != kHeifBrands.end();
}

// ---- WebP ----

// What libwebp holds besides its output while it decodes: a lossless
// picture is put together whole in 32-bit pixels, and the alpha plane of a
// lossy one whole in bytes; lossy colour needs only a few rows.
uint64_t WebpDecoderBytes(const WebPBitstreamFeatures& features) {
    const uint64_t pixels =
        static_cast<uint64_t>(features.width) * static_cast<uint64_t>(features.height);
    if (features.format != 1)  // lossless, or mixed (not told): as lossless
        return pixels * 4;
    return features.has_alpha ? pixels : 0;
}

// ---- HEIF ----

struct HeifContextFree {
    const HeifCallTable* heif;
    void operator()(heif_context* context) const { heif->heif_context_free(context); }
};
struct HeifHandleRelease {
    const HeifCallTable* heif;
    void operator()(heif_image_handle* handle) const { heif->heif_image_handle_release(handle); }
};
struct HeifImageRelease {
    const HeifCallTable* heif;
    void operator()(heif_image* image) const { heif->heif_image_release(image); }
};
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleRelease>;

// How much longer than the picture a coded frame may be on a side: HEVC
// codes whole blocks of up to 64 pixels, and crops the rest away.
constexpr int kCodingPadding = 64;

// What decoding a HEIF picture of that size takes: the decoded planes (at
// most three of the picture's size, of two bytes a sample beyond 8 bits)
// and the interleaved 8-bit picture they are converted into.
uint64_t HeifDecoderBytes(const HeifCallTable& heif, const heif_image_handle* handle, int width,
                          int height, bool alpha) {
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    const uint64_t sampleBytes = heif.heif_image_handle_get_luma_bits_per_pixel(handle) > 8 ? 2 : 1;
    return pixels * (3 * sampleBytes + (alpha ? 4 : 3));
}

// The picture to decode for a thumbnail of `target`: the smallest of the
// thumbnails the file carries (phones store one of some 320 by 240) that
// still covers the target and shows the same way round as the primary
// picture (so it was turned as that one is), else the primary picture.
HeifHandle PictureToDecode(const HeifCallTable& heif, HeifHandle primary, PictureSize target,
                           const ThumbnailLimits& limits) {
    std::array<heif_item_id, 8> ids{};
    const int count = heif.heif_image_handle_get_list_of_thumbnail_IDs(
        primary.get(), ids.data(), static_cast<int>(ids.size()));
    const bool landscape = heif.heif_image_handle_get_width(primary.get()) >=
                           heif.heif_image_handle_get_height(primary.get());
    HeifHandle best(nullptr, HeifHandleRelease{&heif});
    uint64_t bestPixels = 0;
    for (int i = 0; i < count; ++i) {
        heif_image_handle* raw = nullptr;
        if (heif.heif_image_handle_get_thumbnail(primary.get(), ids[static_cast<std::size_t>(i)],
                                                 &raw)
                .code != heif_error_Ok)
            continue;
        HeifHandle thumbnail(raw, HeifHandleRelease{&heif});
        const int width = heif.heif_image_handle_get_width(thumbnail.get());
        const int height = heif.heif_image_handle_get_height(thumbnail.get());
        if (!WithinPixels(width, height, limits) || (width >= height) != landscape ||
            std::max(width, height) < std::max(target.width, target.height))
            continue;
        const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
        if (!best || pixels < bestPixels) {
            best = std::move(thumbnail);
            bestPixels = pixels;
        }
    }
    return best ? std::move(best) : std::move(primary);
}

}  // namespace

bool IsWebp(std::string_view bytes) {
    return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

bool IsHeif(std::string_view bytes) {
    if (bytes.size() < 16 || bytes.substr(4, 4) != "ftyp")
        return false;
    const std::size_t boxSize = std::min<std::size_t>(Big32(bytes, 0), bytes.size());
    if (boxSize < 16)
        return false;
    if (IsHeifBrand(bytes.substr(8, 4)))
        return true;
    // The compatible brands, behind the major brand and its version.
    for (std::size_t at = 16; at + 4 <= boxSize; at += 4) {
        if (IsHeifBrand(bytes.substr(at, 4)))
            return true;
    }
    return false;
}

std::optional<ScaledPicture> ScaleWebp(std::string_view bytes, const ThumbnailLimits& limits) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return std::nullopt;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK)
        return std::nullopt;
    const WebPBitstreamFeatures& features = config.input;
    // An animation is decoded frame by frame through another interface; a
    // thumbnail of one is left to a later day.
    if (features.has_animation || !WithinPixels(features.width, features.height, limits) ||
        WebpDecoderBytes(features) > limits.maxDecoderMemory)
        return std::nullopt;
    const PictureSize target = ThumbnailSizeOf(features.width, features.height);
    const bool alpha = features.has_alpha != 0;
    const std::size_t channels = alpha ? 4 : 3;
    const std::size_t width = static_cast<std::size_t>(target.width);
    const std::size_t height = static_cast<std::size_t>(target.height);
    std::vector<uint8_t> out(width * height * channels);
    // libwebp scales the rows itself as they are decoded, averaging the
    // pixels of each target pixel.
    config.options.use_scaling = target.width != features.width || target.height != features.height;
    config.options.scaled_width = target.width;
    config.options.scaled_height = target.height;
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = out.data();
    config.output.u.RGBA.stride = static_cast<int>(width * channels);
    config.output.u.RGBA.size = out.size();
    const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK)
        return std::nullopt;
    ScaledPicture picture{target.width, target.height, {}};
    if (!alpha) {
        picture.rgb = std::move(out);
        return picture;
    }
    picture.rgb.resize(width * height * 3);
    for (std::size_t y = 0; y < height; ++y)
        FlattenOnWhite(&out[y * width * 4], &picture.rgb[y * width * 3], width);
    return picture;
}

std::optional<ScaledPicture> ScaleHeif(std::string_view bytes, const ThumbnailLimits& limits) {
    const HeifCallTable* heif = HeifCalls();
    if (heif == nullptr)
        return std::nullopt;
    const std::unique_ptr<heif_context, HeifContextFree> context(heif->heif_context_alloc(),
                                                                 HeifContextFree{heif});
    if (!context || heif->heif_context_read_from_memory_without_copy(context.get(), bytes.data(),
                                                                     bytes.size(), nullptr)
                            .code != heif_error_Ok)
        return std::nullopt;
    heif_image_handle* rawPrimary = nullptr;
    if (heif->heif_context_get_primary_image_handle(context.get(), &rawPrimary).code !=
        heif_error_Ok)
        return std::nullopt;
    HeifHandle primary(rawPrimary, HeifHandleRelease{heif});
    // Sizes as shown: libheif tells them with the file's turn applied.
    const int primaryWidth = heif->heif_image_handle_get_width(primary.get());
    const int primaryHeight = heif->heif_image_handle_get_height(primary.get());
    if (!WithinPixels(primaryWidth, primaryHeight, limits))
        return std::nullopt;
    const HeifHandle handle = PictureToDecode(*heif, std::move(primary),
                                              ThumbnailSizeOf(primaryWidth, primaryHeight), limits);
    const int shownWidth = heif->heif_image_handle_get_width(handle.get());
    const int shownHeight = heif->heif_image_handle_get_height(handle.get());
    const bool alpha = heif->heif_image_handle_has_alpha_channel(handle.get()) != 0;
    // The size boxes may lie: a grid of tiles, or the coded stream itself,
    // may be far larger than the picture claims, and libheif allocates what
    // they say. It is told to refuse any picture or tile longer on a side
    // than the claimed picture (with room for the codec's block padding), so
    // the memory is bounded by that square.
    const int side = std::max(shownWidth, shownHeight) + kCodingPadding;
    heif->heif_context_set_maximum_image_size_limit(context.get(), side);
    if (HeifDecoderBytes(*heif, handle.get(), side, side, alpha) > limits.maxDecoderMemory)
        return std::nullopt;

    const std::unique_ptr<heif_decoding_options, decltype(heif->heif_decoding_options_free)>
        options(heif->heif_decoding_options_alloc(), heif->heif_decoding_options_free);
    if (!options)
        return std::nullopt;
    if (options->version >= 2)
        options->convert_hdr_to_8bit = 1;
    heif_image* rawImage = nullptr;
    if (heif->heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                                alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                options.get())
            .code != heif_error_Ok)
        return std::nullopt;
    const std::unique_ptr<heif_image, HeifImageRelease> image(rawImage, HeifImageRelease{heif});
    int stride = 0;
    const uint8_t* plane =
        heif->heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif->heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif->heif_image_get_height(image.get(), heif_channel_interleaved);
    const std::size_t channels = alpha ? 4 : 3;
    if (plane == nullptr || width <= 0 || height <= 0 ||
        heif->heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8 ||
        stride < 0 || static_cast<std::size_t>(stride) < static_cast<std::size_t>(width) * channels)
        return std::nullopt;

    const PictureSize target = ThumbnailSizeOf(width, height);
    BoxScaler scaler(width, height, target.width, target.height);
    std::vector<uint8_t> rgb(alpha ? static_cast<std::size_t>(width) * 3 : 0);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        scaler.AddRow(alpha ? FlattenOnWhite(row, rgb.data(), static_cast<std::size_t>(width))
                            : row);
    }
    return ScaledPicture{scaler.Width(), scaler.Height(), scaler.Pixels()};
}

}  // namespace kivo::metadata::detail
