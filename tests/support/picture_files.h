#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Pictures written and read by the tests with libjpeg-turbo, libpng, libwebp
// and libheif, so that tests can make covers and photos of any size and kind
// (progressive, grey, CMYK, interlaced, with transparency, turned by the
// file, with a thumbnail of their own) and look at the thumbnails the server
// makes of them.
namespace kivo::test {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // three bytes a pixel, rows top to bottom

    Rgb At(int x, int y) const;
};

// Four coloured quarters: red at the top left, green at the top right, blue
// at the bottom left, white at the bottom right; turning and mirroring show.
Pixels Quarters(int width, int height);

// The quarters with noise of up to `noise` (a mask of low bits) in every
// sample, as a photo has, so that no encoder gets the picture for nothing.
// The same noise at every call.
Pixels Speckled(int width, int height, uint8_t noise);

struct JpegOptions {
    bool progressive = false;
    bool gray = false;
    bool cmyk = false;  // written as Adobe's writers do (inverted, with their marker)
    int quality = 90;
};
std::string EncodeJpeg(const Pixels& pixels, const JpegOptions& options = {});

struct PngOptions {
    bool interlaced = false;
    bool alpha = false;  // the left half transparent
    bool sixteenBit = false;
    bool gray = false;
};
std::string EncodePng(const Pixels& pixels, const PngOptions& options = {});

struct WebpOptions {
    bool lossless = false;
    bool alpha = false;  // the left half transparent
    int quality = 90;
};
std::string EncodeWebp(const Pixels& pixels, const WebpOptions& options = {});

struct HeifOptions {
    bool av1 = false;  // AVIF; else HEIC (HEVC)
    // The turn the file's boxes ask for (1 to 8, as an EXIF orientation): the
    // pixels are stored as given and shown turned.
    int orientation = 1;
    bool alpha = false;  // the left half transparent
    // A thumbnail of its own, made of this picture (none when empty), fitted
    // inside a square of `thumbnailSide`.
    std::optional<Pixels> thumbnail{};
    int thumbnailSide = 320;
    std::string exif{};  // an EXIF block (TIFF structure), none when empty
};
// Written by a child process: x265 and libaom keep a little of what they
// allocate until the process ends, which a leak checker of the test program
// would report. "" when the encoder failed.
std::string EncodeHeif(const Pixels& pixels, const HeifOptions& options = {});

// Decodes a JPEG; none when it does not decode.
std::optional<Pixels> DecodeJpeg(std::string_view bytes);

// A baseline (SOF0) JPEG with a JFIF header: what DLNA's JPEG_TN asks for.
bool IsBaselineJfif(std::string_view bytes);

// The colour is close to the expected one (each channel within `tolerance`).
bool Near(Rgb actual, Rgb expected, int tolerance = 40);

}  // namespace kivo::test
