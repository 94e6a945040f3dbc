/*
 * Turns raw RGB samples into JPEG, PNG, WebP, HEIC or AVIF bytes held in a string, and JPEG bytes
 * back into samples. Quarters or Speckled builds a Pixels, the encoders read it pixel by pixel
 * through At, and DecodeJpeg with Near lets a caller compare colours instead of exact bytes, which
 * lossy coding changes. Failure shows in the return value, an empty string or nullopt. Errors
 * inside libjpeg and libpng arrive there by longjmp, which runs no destructors, so the order of
 * declarations around each setjmp matters. HEIF encoding runs in a forked child that hands its
 * bytes back through a pipe.
 */
#include "tests/support/picture_files.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>

// libheif 1.15 hands an AV1 picture without data to libdav1d, which refuses
// it; the 40 bytes of the reference made for it are never freed. That is
// libheif's to mend and costs an extractor process nothing worth counting,
// but a leak checker of a program that decodes such a picture (the tests,
// the thumbnail fuzz target, which both link this file) would end it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Clang answers through __has_feature and GCC defines __SANITIZE_ADDRESS__. Should both hold, the
// two identical definitions do not conflict.
#define KIVO_LEAK_CHECKED 1
#endif
#if defined(KIVO_LEAK_CHECKED)
// LeakSanitizer finds this hook by its unmangled name, so it needs C linkage and must stay outside
// the anonymous namespace. The pattern hides only leaks whose allocation stack passes through
// libdav1d; others are still reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdav1d.so\n";
}
#endif

namespace kivo::test {

namespace {

// The manager must stay the first member: libjpeg hands back a pointer to it, and JpegFail casts
// that pointer to the whole struct to reach the jump buffer.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping back
// to the caller's setjmp turns the error into a return value.
void JpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Replaces the handler that prints warnings to standard error, so decoding damaged data stays
// quiet.
void JpegSilent(j_common_ptr) {}

// The row of samples the encoder gets for one row of pixels.
std::vector<uint8_t> Samples(const Pixels& pixels, int y, const JpegOptions& options) {
    std::vector<uint8_t> row;
    for (int x = 0; x < pixels.width; ++x) {
        const Rgb c = pixels.At(x, y);
        if (options.gray) {
            // The integer luma weights add up to 1000, so white stays 255, while pure red becomes
            // 255 * 299 / 1000 = 76 and pure blue 29.
            row.push_back(static_cast<uint8_t>((c.r * 299 + c.g * 587 + c.b * 114) / 1000));
        } else if (options.cmyk) {
            // Inverted CMYK, black kept 0: each ink is the channel itself.
            row.insert(row.end(), {c.r, c.g, c.b, 255});
        } else {
            row.insert(row.end(), {c.r, c.g, c.b});
        }
    }
    return row;
}

// RGBA pixels with the left half transparent when asked.
std::vector<uint8_t> Rgba(const Pixels& pixels, bool alpha) {
    std::vector<uint8_t> rgba;
    rgba.reserve(static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) *
                 4);
    for (int y = 0; y < pixels.height; ++y) {
        for (int x = 0; x < pixels.width; ++x) {
            const Rgb c = pixels.At(x, y);
            // Integer division rounds the transparent half down: at width 5, columns 0 and 1 are
            // transparent and 2 to 4 opaque. The colour samples are kept under transparent pixels
            // too.
            const uint8_t a = alpha && x < pixels.width / 2 ? 0 : 255;
            rgba.insert(rgba.end(), {c.r, c.g, c.b, a});
        }
    }
    return rgba;
}

using HeifImage = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

// Copies the pixels into a new interleaved 8-bit libheif image, with a fourth channel only when
// alpha is asked for. The result is null when libheif refuses the image or its plane.
HeifImage HeifPicture(const Pixels& pixels, bool alpha) {
    heif_image* raw = nullptr;
    if (heif_image_create(pixels.width, pixels.height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &raw)
            .code != heif_error_Ok)
        return HeifImage(nullptr, heif_image_release);
    // Ownership is taken before the next call that can fail, so the early return below frees the
    // image.
    HeifImage image(raw, heif_image_release);
    if (heif_image_add_plane(raw, heif_channel_interleaved, pixels.width, pixels.height, 8).code !=
        heif_error_Ok)
        return HeifImage(nullptr, heif_image_release);
    int stride = 0;
    // libheif chooses the stride, which may exceed width * channels because of padding; rows must
    // therefore be placed by stride and not packed.
    uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    const std::vector<uint8_t> rgba = Rgba(pixels, alpha);
    const std::size_t channels = alpha ? 4 : 3;
    for (int y = 0; y < pixels.height; ++y) {
        for (int x = 0; x < pixels.width; ++x) {
            // The source always has four bytes a pixel, the plane three or four. Without alpha,
            // pixel 1 of row 0 is read at offset 4 and written at offset 3, and the copy leaves
            // its alpha byte behind.
            const std::size_t from = (static_cast<std::size_t>(y) * pixels.width + x) * 4;
            std::memcpy(plane + static_cast<std::size_t>(y) * stride + x * channels, &rgba[from],
                        channels);
        }
    }
    return image;
}

// Encodes the main picture first, because the thumbnail and the EXIF block are attached to its
// handle, and serialises the context last. Any failing step checked here gives an empty string.
std::string WriteHeif(const Pixels& pixels, const HeifOptions& options) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    heif_encoder* rawEncoder = nullptr;
    // This fails when the installed libheif has no encoder for the format, so a caller sees an
    // empty string on such a machine.
    if (heif_context_get_encoder_for_format(
            context.get(), options.av1 ? heif_compression_AV1 : heif_compression_HEVC, &rawEncoder)
            .code != heif_error_Ok)
        return "";
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder,
                                                                           heif_encoder_release);
    // The results of this and the speed setting are not checked: an encoder that rejects either
    // one still encodes with its own value.
    heif_encoder_set_lossy_quality(encoder.get(), 90);
    if (options.av1)
        heif_encoder_set_parameter(encoder.get(), "speed", "8");
    const HeifImage image = HeifPicture(pixels, options.alpha);
    if (!image)
        return "";
    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> encoding(
        heif_encoding_options_alloc(), heif_encoding_options_free);
    // heif_orientation uses the EXIF numbers, so a cast is enough; 6, for example, asks for a
    // quarter turn clockwise.
    encoding->image_orientation = static_cast<heif_orientation>(options.orientation);
    heif_image_handle* handle = nullptr;
    if (heif_context_encode_image(context.get(), image.get(), encoder.get(), encoding.get(),
                                  &handle)
            .code != heif_error_Ok)
        return "";
    // From here failures are collected in ok instead of returning at once, because handle is a raw
    // pointer that has to be released below on both outcomes.
    bool ok = true;
    if (options.thumbnail) {
        const HeifImage small = HeifPicture(*options.thumbnail, false);
        heif_image_handle* thumbnail = nullptr;
        // The test of small comes first, so a picture that could not be built is never
        // dereferenced. The thumbnail handle can still be null afterwards, hence the check before
        // its release.
        ok = small &&
             heif_context_encode_thumbnail(context.get(), small.get(), handle, encoder.get(),
                                           encoding.get(), options.thumbnailSide, &thumbnail)
                     .code == heif_error_Ok;
        if (thumbnail != nullptr)
            heif_image_handle_release(thumbnail);
    }
    if (ok && !options.exif.empty())
        ok = heif_context_add_exif_metadata(context.get(), handle, options.exif.data(),
                                            static_cast<int>(options.exif.size()))
                 .code == heif_error_Ok;
    // Releasing the handle does not remove the picture: the context keeps the encoded item, which
    // is written below.
    heif_image_handle_release(handle);
    if (!ok)
        return "";
    std::string bytes;
    // The callback captures nothing, so that it converts to the C function pointer libheif takes;
    // the target string travels as userdata. It appends, so the file may arrive in several pieces.
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* userdata) {
                           static_cast<std::string*>(userdata)->append(
                               static_cast<const char*>(data), size);
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                       }};
    if (heif_context_write(context.get(), &writer, &bytes).code != heif_error_Ok)
        return "";
    return bytes;
}

}  // namespace

// There is no range check: x must lie in 0 to width - 1 and y in 0 to height - 1. In a picture 4
// wide, pixel (1, 2) starts at byte (2 * 4 + 1) * 3 = 27.
Rgb Pixels::At(int x, int y) const {
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)) *
                           3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

Pixels Quarters(int width, int height) {
    Pixels pixels{width, height, {}};
    pixels.rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // With an odd size the right and bottom parts get the extra column or row: at width 5
            // the right part starts at column 2.
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            Rgb c = !bottom ? (right ? Rgb{0, 255, 0} : Rgb{255, 0, 0})
                            : (right ? Rgb{255, 255, 255} : Rgb{0, 0, 255});
            pixels.rgb.insert(pixels.rgb.end(), {c.r, c.g, c.b});
        }
    }
    return pixels;
}

Pixels Speckled(int width, int height, uint8_t noise) {
    Pixels pixels = Quarters(width, height);
    // The seed is fixed, which makes the noise repeatable, and must not be zero, since xorshift
    // would then yield zeros for ever.
    uint32_t state = 2463534242u;  // xorshift32
    for (uint8_t& sample : pixels.rgb) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // XOR with the masked bits moves a sample by at most noise and cannot wrap around. With
        // noise 7, a 255 ends between 248 and 255 and a 0 between 0 and 7; with noise 0 the
        // picture stays as it was.
        sample = static_cast<uint8_t>(sample ^ (state & noise));
    }
    return pixels;
}

std::string EncodeJpeg(const Pixels& pixels, const JpegOptions& options) {
    // All rows are built before setjmp, so a jump out of libjpeg skips none of their destructors
    // and they are freed on the normal return.
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < pixels.height; ++y)
        rows.push_back(Samples(pixels, y, options));
    jpeg_compress_struct info;
    JpegErrors errors{};
    // Clearing must come before err is set, or it would wipe the pointer. It also lets
    // jpeg_destroy_compress cope with an error raised before the object is fully created.
    std::memset(&info, 0, sizeof info);
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegFail;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(pixels.width);
    info.image_height = static_cast<JDIMENSION>(pixels.height);
    info.input_components = options.gray ? 1 : options.cmyk ? 4 : 3;
    info.in_color_space = options.gray ? JCS_GRAYSCALE : options.cmyk ? JCS_CMYK : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; quality and progression come
    // afterwards because this call would reset them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, options.quality, TRUE);
    if (options.progressive)
        jpeg_simple_progression(&info);
    // The Adobe marker is the sign by which decoders recognise CMYK samples stored inverted, as
    // Samples supplies them.
    if (options.cmyk)
        info.write_Adobe_marker = TRUE;
    jpeg_start_compress(&info, TRUE);
    // There is one row for each line of image_height; jpeg_finish_compress treats missing lines as
    // an error.
    for (auto& row : rows) {
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // jpeg_mem_dest leaves the malloc'ed buffer to the caller even after the compressor is
    // destroyed, so it is copied and then freed here.
    std::string bytes(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return bytes;
}

std::string EncodePng(const Pixels& pixels, const PngOptions& options) {
    const int bytesPerSample = options.sixteenBit ? 2 : 1;
    std::vector<std::vector<uint8_t>> rows;
    for (int y = 0; y < pixels.height; ++y) {
        std::vector<uint8_t> row;
        for (int x = 0; x < pixels.width; ++x) {
            const Rgb c = pixels.At(x, y);
            std::vector<uint8_t> samples;
            if (options.gray)
                samples.push_back(static_cast<uint8_t>((c.r * 299 + c.g * 587 + c.b * 114) / 1000));
            else
                samples.insert(samples.end(), {c.r, c.g, c.b});
            if (options.alpha)
                samples.push_back(x < pixels.width / 2 ? 0 : 255);
            // Writing each byte twice widens it to 16 bits exactly (value * 257): 0x80 becomes
            // 0x8080 and 255 becomes 65535. As both bytes are equal, byte order does not matter.
            for (uint8_t s : samples) {
                row.push_back(s);
                if (options.sixteenBit)
                    row.push_back(s);
            }
        }
        rows.push_back(std::move(row));
    }
    std::string bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // libpng passes the string back through its I/O pointer. The flush callback is empty because a
    // string has nothing to flush.
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))
                ->append(reinterpret_cast<const char*>(data), length);
        },
        [](png_structp) {});
    const int colorType = options.gray
                              ? (options.alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                              : (options.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pixels.width),
                 static_cast<png_uint_32>(pixels.height), 8 * bytesPerSample, colorType,
                 options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_bytep> pointers;
    for (auto& row : rows)
        pointers.push_back(row.data());
    // libpng keeps these pointers without copying the samples, so rows and pointers must both live
    // until png_write_png returns. That call writes header, all interlace passes and trailer.
    png_set_rows(png, info, pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

std::optional<Pixels> DecodeJpeg(std::string_view bytes) {
    jpeg_decompress_struct info;
    JpegErrors errors{};
    std::memset(&info, 0, sizeof info);
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegFail;
    // Only errors lead to nullopt. Data that ends early is a mere warning in libjpeg, so a
    // truncated file can still return a picture with its missing part filled in.
    errors.manager.output_message = JpegSilent;
    // Declared before setjmp so that the error return still destroys the sample buffer.
    Pixels pixels;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // jpeg_read_header picks an output colour space of its own, so the override belongs between it
    // and jpeg_start_decompress. Grey files are expanded to RGB; a CMYK file cannot be converted
    // this way and ends as nullopt.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output size is settled only once jpeg_start_decompress has run.
    pixels.width = static_cast<int>(info.output_width);
    pixels.height = static_cast<int>(info.output_height);
    pixels.rgb.resize(static_cast<std::size_t>(pixels.width) *
                      static_cast<std::size_t>(pixels.height) * 3);
    while (info.output_scanline < info.output_height) {
        // libjpeg advances output_scanline as it delivers rows, so it serves both as loop counter
        // and as the index of the next row.
        JSAMPROW row = &pixels.rgb[static_cast<std::size_t>(info.output_scanline) *
                                   static_cast<std::size_t>(pixels.width) * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return pixels;
}

bool IsBaselineJfif(std::string_view bytes) {
    // Two bytes of start marker, two of APP0 marker and two of segment length put the identifier
    // at offset 6. The explicit length 5 keeps its closing zero byte in the comparison.
    if (bytes.substr(0, 2) != "\xFF\xD8" || bytes.substr(6, 5) != std::string_view("JFIF\0", 5))
        return false;
    // Walk the segments up to the frame header.
    std::size_t at = 2;
    while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(bytes[at + 1]);
        if (marker == 0xC0)
            return true;
        // The markers C0 to CF announce frame types, except C4 (Huffman tables), C8 (reserved) and
        // CC (arithmetic conditioning), which are skipped like other segments. Any other frame
        // type, such as progressive C2, means not baseline.
        if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return false;
        const std::size_t length =
            static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
            static_cast<unsigned char>(bytes[at + 3]);
        // The length counts its own two bytes but not the marker: an APP0 at offset 2 with length
        // 16 leads to offset 20.
        at += 2 + length;
    }
    return false;
}

bool Near(Rgb actual, Rgb expected, int tolerance) {
    // The channels arrive as int, so the differences may go negative without wrapping. With
    // tolerance 40, 215 is close to 255 and 214 is not.
    const auto close = [tolerance](int a, int b) {
        return a - b <= tolerance && b - a <= tolerance;
    };
    return close(actual.r, expected.r) && close(actual.g, expected.g) &&
           close(actual.b, expected.b);
}

std::string EncodeWebp(const Pixels& pixels, const WebpOptions& options) {
    const std::vector<uint8_t> rgba = Rgba(pixels, options.alpha);
    uint8_t* out = nullptr;
    const int stride = pixels.width * 4;
    // quality has no part in the lossless call. A failed encode yields size 0 and so an empty
    // string.
    const std::size_t size =
        options.lossless
            ? WebPEncodeLosslessRGBA(rgba.data(), pixels.width, pixels.height, stride, &out)
            : WebPEncodeRGBA(rgba.data(), pixels.width, pixels.height, stride,
                             static_cast<float>(options.quality), &out);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

std::string EncodeHeif(const Pixels& pixels, const HeifOptions& options) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "";
    }
    if (pid == 0) {
        ::close(fds[0]);
        // The encoder runs only in the child, and _exit below ends it without exit handlers, so a
        // leak checker does not report there.
        const std::string bytes = WriteHeif(pixels, options);
        std::size_t done = 0;
        // One write may take only part of the data, since a picture can be larger than the pipe
        // holds, so the loop goes on from what was accepted.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(bytes.empty() ? 1 : 0);
    }
    ::close(fds[1]);
    std::string bytes;
    char chunk[65536];
    for (;;) {
        // End of file comes only when no write end is open, which is why the parent closed its own
        // copy first.
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Waiting comes after the reading: a child blocked on a full pipe would otherwise never exit.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return "";
    }
    // Bytes count only if the child exited with 0; a crash or failed write halfway discards the
    // partial file.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bytes : "";
}

}  // namespace kivo::test
