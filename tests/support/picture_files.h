#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Pictures written and read by the tests with libjpeg-turbo and libpng, so
// that tests can make covers and photos of any size and kind (progressive,
// grey, CMYK, interlaced, with transparency) and look at the thumbnails the
// server makes of them.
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

// Decodes a JPEG; none when it does not decode.
std::optional<Pixels> DecodeJpeg(std::string_view bytes);

// A baseline (SOF0) JPEG with a JFIF header: what DLNA's JPEG_TN asks for.
bool IsBaselineJfif(std::string_view bytes);

// The colour is close to the expected one (each channel within `tolerance`).
bool Near(Rgb actual, Rgb expected, int tolerance = 40);

}  // namespace kivo::test
