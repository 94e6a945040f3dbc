/*
 * Makes a small upright JPEG from the bytes of a JPEG, PNG, WebP or HEIF picture. MakeThumbnail
 * picks the decoder by signature, gets RGB pixels already scaled to thumbnail size, turns them by
 * the orientation and encodes them. JPEG and PNG are decoded here, their rows going one at a time
 * into a BoxScaler, so only an interlaced PNG is held here as a whole frame. Both decoder classes
 * must be called in the order ReadHeader, Start, ReadRows, with the size limits checked after the
 * header and before Start. A picture that fails at any step gives no thumbnail.
 */
#include "server/metadata/thumbnail.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>

#include "server/metadata/box_scaler.h"
#include "server/metadata/webp_heif_pictures.h"

// The decoders report errors by a jump out of their own code (a C library
// cannot throw). Every function below that sets a jump point keeps only plain
// values in its own frame: objects with destructors live in the caller, so a
// jump never passes over one.
namespace kivo::metadata {

namespace {

using detail::BoxScaler;

constexpr int kJpegQuality = 85;
// A string_view made from a literal ends at the first zero byte. Neither signature holds one, so
// both keep their full length.
constexpr std::string_view kJpegSignature = "\xFF\xD8\xFF";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";
// An interlaced PNG can only be put together in a whole frame: it is read
// only up to this many pixels.
constexpr uint64_t kMaxInterlacedPixels = 16'000'000;
// The longest side libpng is told to accept at all.
constexpr uint32_t kMaxPngSide = 1u << 16;
// What one ancillary PNG chunk (a text, a colour profile) may take.
constexpr png_alloc_size_t kMaxPngChunkBytes = 1u << 20;

// ---- JPEG ----

struct JpegErrors {
    // Must stay the first member: JpegErrorExit casts libjpeg's pointer to the manager back to the
    // whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which ends the process. libjpeg requires that this never
// returns.
void JpegErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

void JpegSilent(j_common_ptr) {}

// Warnings pass (many pictures carry a few stray bytes), except the one that
// says the data ended: the decoder would fill the rest with grey, and a
// picture cut short makes no thumbnail.
void JpegWarning(j_common_ptr info, int level) {
    // Negative levels are warnings; zero and above are trace messages. Calling error_exit turns
    // the end-of-data warning into a failed decode.
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
        info->err->error_exit(info);
}

struct JpegProgress {
    // First member for the same reason as in JpegErrors: JpegCountScans casts from it.
    jpeg_progress_mgr manager;
    int maxScans;
};

// A progressive JPEG may hold any number of scans, each a pass over the
// whole picture: a few hundred bytes can keep a decoder busy for minutes.
void JpegCountScans(j_common_ptr info) {
    if (!info->is_decompressor)
        return;
    const auto* progress = reinterpret_cast<const JpegProgress*>(info->progress);
    // With maxScans at 50, scan 50 is still decoded and reaching scan 51 ends the decode through
    // the jump.
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > progress->maxScans)
        info->err->error_exit(info);
}

// Owns everything libjpeg allocates while decoding, so the destructor frees it after a jump as
// well as after success. The input is only viewed and must outlive the decoder. Copies are barred
// because libjpeg's struct points at the error and progress members of this very object.
class JpegDecoder {
  public:
    JpegDecoder(std::string_view bytes, const ThumbnailLimits& limits)
        : bytes_(bytes), limits_(limits) {
        std::memset(&info_, 0, sizeof info_);
        // jpeg_std_error fills in all the default handlers, so the replacements must come after
        // it.
        info_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = JpegErrorExit;
        errors_.manager.output_message = JpegSilent;
        errors_.manager.emit_message = JpegWarning;
        progress_.manager.progress_monitor = JpegCountScans;
        progress_.maxScans = limits.maxScans;
    }
    ~JpegDecoder() {
        if (created_)
            jpeg_destroy_decompress(&info_);
    }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    bool ReadHeader(int& width, int& height) {
        // A jump point is valid only until the function that set it returns. Start and ReadRows
        // therefore each set their own before calling libjpeg.
        if (setjmp(errors_.jump))
            return false;
        jpeg_create_decompress(&info_);
        created_ = true;
        // The memory limit and the progress hook must follow jpeg_create_decompress, which clears
        // the struct except for its error manager and client data, and sets up a new memory
        // manager.
        info_.mem->max_memory_to_use = static_cast<long>(limits_.maxDecoderMemory);
        info_.progress = &progress_.manager;
        jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(bytes_.data()),
                     static_cast<unsigned long>(bytes_.size()));
        if (jpeg_read_header(&info_, TRUE) != JPEG_HEADER_OK)
            return false;
        width = static_cast<int>(info_.image_width);
        height = static_cast<int>(info_.image_height);
        return true;
    }

    // Picks the smallest DCT scale whose output still covers the target and
    // starts decoding; the output size is what the scaler gets.
    bool Start(int targetWidth, int targetHeight, int& width, int& height) {
        if (setjmp(errors_.jump))
            return false;
        // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB. Both kinds are
        // therefore taken as CMYK, and ReadRows does the rest.
        cmyk_ = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
        inverted_ = info_.saw_Adobe_marker != 0;
        info_.out_color_space = cmyk_ ? JCS_CMYK : JCS_RGB;
        // Plain upsampling is faster, and the smoother colour edges would mostly be lost in
        // scaling down.
        info_.do_fancy_upsampling = FALSE;
        info_.scale_denom = 8;
        // The scale is in eighths, and output sizes are rounded up. For a 1000 by 750 picture and
        // a 160 by 120 target, 1/8 gives 125 by 94, which is too small; 2/8 gives 250 by 188 and
        // ends the loop. At 8/8 the picture has its full size.
        for (unsigned int scale = 1; scale <= 8; ++scale) {
            info_.scale_num = scale;
            jpeg_calc_output_dimensions(&info_);
            if (static_cast<int>(info_.output_width) >= targetWidth &&
                static_cast<int>(info_.output_height) >= targetHeight)
                break;
        }
        jpeg_start_decompress(&info_);
        // ReadRows steps through the row by three or four samples a pixel, so any other layout
        // must stop here.
        if (info_.output_components != (cmyk_ ? 4 : 3))
            return false;
        width = static_cast<int>(info_.output_width);
        height = static_cast<int>(info_.output_height);
        // Taken from libjpeg's image pool, so it is freed with the decompressor and needs no
        // destructor in a frame that a jump may leave.
        row_ = (*info_.mem->alloc_sarray)(
            reinterpret_cast<j_common_ptr>(&info_), JPOOL_IMAGE,
            info_.output_width * static_cast<JDIMENSION>(info_.output_components), 1);
        return true;
    }

    // `rgb` holds one output row in RGB.
    bool ReadRows(BoxScaler& scaler, uint8_t* rgb) {
        if (setjmp(errors_.jump))
            return false;
        while (info_.output_scanline < info_.output_height) {
            if (jpeg_read_scanlines(&info_, row_, 1) != 1)
                return false;
            const JSAMPLE* in = row_[0];
            if (!cmyk_) {
                // RGB rows go to the scaler straight from libjpeg's buffer; `rgb` is used only for
                // CMYK.
                scaler.AddRow(in);
                continue;
            }
            for (JDIMENSION x = 0; x < info_.output_width; ++x, in += 4) {
                // Adobe's writers store CMYK inverted; others as it is.
                const unsigned k = inverted_ ? in[3] : 255u - in[3];
                for (int c = 0; c < 3; ++c) {
                    const unsigned ink = inverted_ ? in[c] : 255u - in[c];
                    // Colour and black are multiplied as shares of light let through: 200 and 128
                    // give 200 * 128 / 255 = 100.
                    rgb[x * 3 + static_cast<JDIMENSION>(c)] = static_cast<uint8_t>(ink * k / 255u);
                }
            }
            scaler.AddRow(rgb);
        }
        return true;
    }

  private:
    std::string_view bytes_;
    const ThumbnailLimits limits_;
    jpeg_decompress_struct info_;
    JpegErrors errors_{};
    JpegProgress progress_{};
    bool created_ = false;
    bool cmyk_ = false;
    bool inverted_ = false;
    JSAMPARRAY row_ = nullptr;
};

// ---- PNG ----

struct PngSource {
    // The read position in a borrowed buffer. `at` never passes `size`, so the subtraction in
    // PngRead cannot wrap.
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

void PngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->size - source->at)
        png_error(png, "cut short");
    std::memcpy(out, source->data + source->at, length);
    source->at += length;
}

void PngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// The PNG counterpart of JpegDecoder. libpng holds a pointer to `source_`, so the object must not
// be copied, and the input bytes must outlive it. An interlaced picture also needs SetRowPointers
// before ReadRows.
class PngDecoder {
  public:
    explicit PngDecoder(std::string_view bytes) {
        source_.data = reinterpret_cast<const unsigned char*>(bytes.data());
        source_.size = bytes.size();
    }
    ~PngDecoder() {
        // Covers a ReadHeader that stopped between the two creations: the info struct is passed on
        // only if it exists.
        if (png_ != nullptr)
            png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    bool ReadHeader(int& width, int& height) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
        if (png_ == nullptr)
            return false;
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr)
            return false;
        if (setjmp(png_jmpbuf(png_)))
            return false;
        png_set_read_fn(png_, &source_, PngRead);
        // Both limits must be in place before png_read_info, which reads the header and the chunks
        // before the image. A side above 65536 makes it fail there.
        png_set_user_limits(png_, kMaxPngSide, kMaxPngSide);
        png_set_chunk_malloc_max(png_, kMaxPngChunkBytes);
        png_read_info(png_, info_);
        width = static_cast<int>(png_get_image_width(png_, info_));
        height = static_cast<int>(png_get_image_height(png_, info_));
        interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
        return true;
    }

    bool Interlaced() const { return interlaced_; }

    // Every picture comes out as 8-bit RGBA, four bytes a pixel.
    bool Start() {
        if (setjmp(png_jmpbuf(png_)))
            return false;
        // Expands palettes to RGB, grey below 8 bits to 8, and a transparency chunk to an alpha
        // channel.
        png_set_expand(png_);
        png_set_strip_16(png_);
        png_set_gray_to_rgb(png_);
        // Adds an opaque alpha only where the picture has none; existing alpha is kept.
        png_set_add_alpha(png_, 0xFF, PNG_FILLER_AFTER);
        if (interlaced_)
            png_set_interlace_handling(png_);
        // Applies the transformations to the info struct. Without it the checks below would see
        // the layout stored in the file, not the one the rows will have.
        png_read_update_info(png_, info_);
        // The caller sizes its buffers at four bytes a pixel, so a row of any other length would
        // not fit them.
        return png_get_channels(png_, info_) == 4 && png_get_bit_depth(png_, info_) == 8 &&
               png_get_rowbytes(png_, info_) == png_get_image_width(png_, info_) * 4u;
    }

    // Rows one by one into `rgba` (one row); for an interlaced picture
    // `rgba` holds the whole frame, which the passes fill.
    bool ReadRows(BoxScaler& scaler, uint8_t* rgba, uint8_t* rgb) {
        if (setjmp(png_jmpbuf(png_)))
            return false;
        const png_uint_32 width = png_get_image_width(png_, info_);
        const png_uint_32 height = png_get_image_height(png_, info_);
        if (interlaced_) {
            // Each pointer marks a row inside the one frame: with a width of 10, row 2 starts at
            // byte 80.
            for (png_uint_32 y = 0; y < height; ++y)
                rowPointers_[y] = rgba + static_cast<std::size_t>(y) * width * 4;
            png_read_image(png_, rowPointers_);
            // Flattening waits until png_read_image has run all passes, because a row is complete
            // only after the last pass that touches it.
            for (png_uint_32 y = 0; y < height; ++y)
                scaler.AddRow(Flatten(rowPointers_[y], rgb, width));
            return true;
        }
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png_, rgba, nullptr);
            scaler.AddRow(Flatten(rgba, rgb, width));
        }
        return true;
    }

    // The array needs one entry a row and belongs to the caller, which keeps a vector out of the
    // frame ReadRows may jump back into. It is used only for interlaced pictures.
    void SetRowPointers(png_bytep* rows) { rowPointers_ = rows; }

  private:
    // Transparent pixels are shown on white, as a page shows them.
    static const uint8_t* Flatten(const uint8_t* rgba, uint8_t* rgb, png_uint_32 width) {
        return detail::FlattenOnWhite(rgba, rgb, width);
    }

    PngSource source_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool interlaced_ = false;
    png_bytep* rowPointers_ = nullptr;
};

// ---- encoding and turning ----

bool EncodeJpeg(const uint8_t* rgb, int width, int height, unsigned char** out,
                unsigned long* outSize) {
    jpeg_compress_struct info;
    JpegErrors errors{};
    // The zeroed struct lets jpeg_destroy_compress be called even if the jump comes from
    // jpeg_create_compress, before a memory manager exists.
    std::memset(&info, 0, sizeof info);
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegErrorExit;
    errors.manager.output_message = JpegSilent;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    // With a null `*out`, libjpeg allocates the buffer itself. Pointer and size live in the
    // caller's frame.
    jpeg_mem_dest(&info, out, outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first; the quality comes
    // after, as the defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, kJpegQuality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is both the loop counter and the row
    // index into `rgb`.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info.next_scanline) *
                                                      static_cast<std::size_t>(width) * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Holds the string that EncodeJpeg may not have in its own frame. `rgb` must hold width * height *
// 3 bytes.
std::optional<std::string> Encode(const std::vector<uint8_t>& rgb, int width, int height) {
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    const bool ok = EncodeJpeg(rgb.data(), width, height, &out, &outSize);
    std::optional<std::string> jpeg;
    if (ok && out != nullptr)
        jpeg = std::string(reinterpret_cast<const char*>(out), outSize);
    // The buffer came from libjpeg's malloc, so it takes free and not delete.
    std::free(out);
    return jpeg;
}

// The pixels turned upright after an EXIF orientation; `width` and
// `height` become those of the result.
std::vector<uint8_t> Upright(const std::vector<uint8_t>& rgb, int& width, int& height,
                             int orientation) {
    // Orientation 1 and values outside the EXIF range leave the pixels and both sizes as they are.
    if (orientation < 2 || orientation > 8)
        return rgb;
    const int w = width;
    const int h = height;
    // Orientations 5 to 8 include a quarter turn, so the sides change places.
    const bool swap = orientation >= 5;
    const int outWidth = swap ? h : w;
    const int outHeight = swap ? w : h;
    std::vector<uint8_t> out(rgb.size());
    // Walks the result and looks up the source pixel for each place, so every output pixel is
    // written exactly once. For orientation 6 and a 3 by 2 picture the result is 2 by 3: place (0,
    // 0) takes source (0, 1), the bottom left, and place (1, 0) takes source (0, 0), which makes a
    // clockwise quarter turn.
    for (int y = 0; y < outHeight; ++y) {
        for (int x = 0; x < outWidth; ++x) {
            int sx = x;
            int sy = y;
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
                default:
                    break;
            }
            // Source rows are `w` pixels long and result rows `outWidth`; mixing them up would
            // shear any turned picture that is not square.
            const std::size_t from = (static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) +
                                      static_cast<std::size_t>(sx)) *
                                     3;
            const std::size_t to =
                (static_cast<std::size_t>(y) * static_cast<std::size_t>(outWidth) +
                 static_cast<std::size_t>(x)) *
                3;
            std::memcpy(&out[to], &rgb[from], 3);
        }
    }
    width = outWidth;
    height = outHeight;
    return out;
}

// The product is taken in 64 bits: 65536 by 65536 is 2^32, which 32 bits cannot hold.
bool WithinLimits(int width, int height, const ThumbnailLimits& limits) {
    return width > 0 && height > 0 &&
           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= limits.maxPixels;
}

// `width` and `height` are set only on success, to the size of the returned pixels.
std::optional<std::vector<uint8_t>> ScaleJpeg(std::string_view bytes, const ThumbnailLimits& limits,
                                              int& width, int& height) {
    JpegDecoder decoder(bytes, limits);
    int pictureWidth = 0;
    int pictureHeight = 0;
    // The limits are checked between header and Start, because Start is where libjpeg allocates
    // for the picture and may read all scans of a progressive one.
    if (!decoder.ReadHeader(pictureWidth, pictureHeight) ||
        !WithinLimits(pictureWidth, pictureHeight, limits))
        return std::nullopt;
    // No orientation is given: the scaler works on the picture as stored, and Upright turns the
    // result later.
    const PictureSize target = ThumbnailSizeOf(pictureWidth, pictureHeight);
    int outWidth = 0;
    int outHeight = 0;
    if (!decoder.Start(target.width, target.height, outWidth, outHeight) ||
        outWidth < target.width || outHeight < target.height)
        return std::nullopt;
    BoxScaler scaler(outWidth, outHeight, target.width, target.height);
    std::vector<uint8_t> rgb(static_cast<std::size_t>(outWidth) * 3);
    if (!decoder.ReadRows(scaler, rgb.data()) || !scaler.Complete())
        return std::nullopt;
    width = scaler.Width();
    height = scaler.Height();
    return scaler.Pixels();
}

std::optional<std::vector<uint8_t>> ScalePng(std::string_view bytes, const ThumbnailLimits& limits,
                                             int& width, int& height) {
    PngDecoder decoder(bytes);
    int pictureWidth = 0;
    int pictureHeight = 0;
    if (!decoder.ReadHeader(pictureWidth, pictureHeight) ||
        !WithinLimits(pictureWidth, pictureHeight, limits))
        return std::nullopt;
    const uint64_t pixels =
        static_cast<uint64_t>(pictureWidth) * static_cast<uint64_t>(pictureHeight);
    // At the limit the RGBA frame takes 16,000,000 * 4 = 64,000,000 bytes. Other PNGs need just
    // one row and are bound by maxPixels alone.
    if (decoder.Interlaced() && pixels > kMaxInterlacedPixels)
        return std::nullopt;
    if (!decoder.Start())
        return std::nullopt;
    const PictureSize target = ThumbnailSizeOf(pictureWidth, pictureHeight);
    BoxScaler scaler(pictureWidth, pictureHeight, target.width, target.height);
    const std::size_t rowBytes = static_cast<std::size_t>(pictureWidth) * 4;
    // One row is reused for every line unless the picture is interlaced, when the passes need the
    // whole frame.
    std::vector<uint8_t> rgba(
        decoder.Interlaced() ? rowBytes * static_cast<std::size_t>(pictureHeight) : rowBytes);
    std::vector<png_bytep> rows(decoder.Interlaced() ? static_cast<std::size_t>(pictureHeight) : 0);
    decoder.SetRowPointers(rows.data());
    std::vector<uint8_t> rgb(static_cast<std::size_t>(pictureWidth) * 3);
    if (!decoder.ReadRows(scaler, rgba.data(), rgb.data()) || !scaler.Complete())
        return std::nullopt;
    width = scaler.Width();
    height = scaler.Height();
    return scaler.Pixels();
}

}  // namespace

// Goes by the leading bytes alone. Input shorter than a signature compares unequal, so empty input
// matches neither JPEG nor PNG.
PictureFormat SniffPicture(std::string_view bytes) {
    if (bytes.substr(0, kJpegSignature.size()) == kJpegSignature)
        return PictureFormat::kJpeg;
    if (bytes.substr(0, kPngSignature.size()) == kPngSignature)
        return PictureFormat::kPng;
    if (detail::IsWebp(bytes))
        return PictureFormat::kWebp;
    if (detail::IsHeif(bytes))
        return PictureFormat::kHeif;
    return PictureFormat::kUnknown;
}

PictureSize ThumbnailSizeOf(int width, int height, int orientation) {
    if (width <= 0 || height <= 0)
        return {};
    PictureSize size{width, height};
    // Pictures that already fit keep their size; nothing is enlarged.
    if (width > kThumbnailSize || height > kThumbnailSize) {
        const int64_t longer = std::max(width, height);
        const auto fit = [&](int side) {
            // Rounds to the nearest pixel, with 1 as the least. Were kThumbnailSize 100, a 300 by
            // 200 picture would give (200 * 100 + 150) / 300 = 67 for the height, while 10000 by
            // 10 would come to 0 and be raised to 1.
            return static_cast<int>(std::max<int64_t>(
                1, (static_cast<int64_t>(side) * kThumbnailSize + longer / 2) / longer));
        };
        size = width >= height ? PictureSize{kThumbnailSize, fit(height)}
                               : PictureSize{fit(width), kThumbnailSize};
    }
    // The swap comes last, so the result is the size after turning.
    if (orientation >= 5 && orientation <= 8)
        std::swap(size.width, size.height);
    return size;
}

std::optional<std::string> MakeThumbnail(std::string_view picture, int orientation,
                                         const ThumbnailLimits& limits) {
    if (picture.size() > limits.maxInputBytes)
        return std::nullopt;
    int width = 0;
    int height = 0;
    std::optional<std::vector<uint8_t>> pixels;
    const PictureFormat format = SniffPicture(picture);
    switch (format) {
        case PictureFormat::kJpeg:
            pixels = ScaleJpeg(picture, limits, width, height);
            break;
        case PictureFormat::kPng:
            pixels = ScalePng(picture, limits, width, height);
            break;
        case PictureFormat::kWebp:
        case PictureFormat::kHeif: {
            const bool heif = format == PictureFormat::kHeif;
            std::optional<detail::ScaledPicture> scaled =
                heif ? detail::ScaleHeif(picture, limits) : detail::ScaleWebp(picture, limits);
            if (scaled) {
                width = scaled->width;
                height = scaled->height;
                pixels = std::move(scaled->rgb);
            }
            // Turned upright by libheif already.
            if (heif)
                orientation = 1;
            break;
        }
        case PictureFormat::kUnknown:
            break;
    }
    if (!pixels)
        return std::nullopt;
    // Turning after scaling moves only the thumbnail's few pixels. Upright updates `width` and
    // `height`, which Encode then needs in their turned form.
    const std::vector<uint8_t> upright = Upright(*pixels, width, height, orientation);
    return Encode(upright, width, height);
}

}  // namespace kivo::metadata
