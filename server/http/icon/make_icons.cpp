// Draws the device icons: a blue rounded tile with a white ring and play
// triangle (a media server glyph), as a 64x64 GIF with a 256-colour palette
// and transparent corners, as PNGs of 48x48 and 120x120 with smooth
// transparent edges, and as JPEGs of the same two sizes on white. Run by the
// build: make_icons OUTPUT_FOLDER; the file names are those of the device
// description's icon list.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>

namespace {

constexpr int kGifSize = 64;
constexpr int kSamples = 4;  // per axis, for smooth edges

struct Rgb {
    double r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Signed distance to a rounded square (negative inside).
double RoundedSquare(double x, double y, double half, double radius) {
    double qx = std::abs(x) - (half - radius);
    double qy = std::abs(y) - (half - radius);
    double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

bool InTriangle(double x, double y) {
    // Play triangle pointing right, its centroid a little right of centre.
    const double ax = -7.5, ay = -12.0, bx = -7.5, by = 12.0, cx = 13.5, cy = 0.0;
    auto side = [](double px, double py, double qx, double qy, double rx, double ry) {
        return (qx - px) * (ry - py) - (qy - py) * (rx - px);
    };
    double d1 = side(ax, ay, bx, by, x, y);
    double d2 = side(bx, by, cx, cy, x, y);
    double d3 = side(cx, cy, ax, ay, x, y);
    bool negative = d1 < 0 || d2 < 0 || d3 < 0;
    bool positive = d1 > 0 || d2 > 0 || d3 > 0;
    return !(negative && positive);
}

// Colour and coverage of one sample point (coordinates from the centre).
std::pair<Rgb, bool> Sample(double x, double y) {
    if (RoundedSquare(x, y, 31.5, 12.0) > 0) {
        return {{0, 0, 0}, false};
    }
    const Rgb top{0.16, 0.55, 0.98}, bottom{0.07, 0.25, 0.62}, white{1, 1, 1};
    double t = (y + 32.0) / 64.0;
    Rgb color = Mix(top, bottom, t);
    // A soft highlight over the upper half of the tile.
    if (y < -2) {
        color = Mix(color, white, 0.08 * (1.0 - (y + 32.0) / 30.0));
    }
    double ring = std::hypot(x, y);
    if ((ring > 21.0 && ring < 25.0) || InTriangle(x, y)) {
        color = white;
    }
    return {color, true};
}

struct Image {
    int size = 0;
    std::vector<Rgb> colors;    // size * size
    std::vector<bool> opaque;   // pixel drawn (else transparent)
    std::vector<double> cover;  // share of the pixel's samples inside the tile
};

// The glyph is drawn in a 64-unit square, scaled to `size` pixels.
Image Draw(int size) {
    const int pixels = size * size;
    Image image{size, std::vector<Rgb>(pixels), std::vector<bool>(pixels),
                std::vector<double>(pixels)};
    const double scale = 64.0 / size;
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            Rgb sum{0, 0, 0};
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    double x = (px + (sx + 0.5) / kSamples) * scale - 32.0;
                    double y = (py + (sy + 0.5) / kSamples) * scale - 32.0;
                    auto [color, inside] = Sample(x, y);
                    if (inside) {
                        sum.r += color.r;
                        sum.g += color.g;
                        sum.b += color.b;
                        ++covered;
                    }
                }
            }
            int i = py * size + px;
            // Half covered or more: drawn, with the mean of the covered samples
            // (GIF transparency is all or nothing).
            image.opaque[i] = covered * 2 >= kSamples * kSamples;
            image.cover[i] = static_cast<double>(covered) / (kSamples * kSamples);
            if (covered > 0) {
                image.colors[i] = {sum.r / covered, sum.g / covered, sum.b / covered};
            }
        }
    }
    return image;
}

using Color8 = std::array<uint8_t, 3>;

Color8 To8(Rgb c) {
    auto channel = [](double v) {
        return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    };
    return {channel(c.r), channel(c.g), channel(c.b)};
}

// Median cut: splits the box with the widest channel range until there are
// `count` boxes; each box's mean becomes a palette entry.
std::vector<Color8> MedianCut(std::vector<Color8> colors, size_t count) {
    std::vector<std::vector<Color8>> boxes{std::move(colors)};
    while (boxes.size() < count) {
        size_t best = boxes.size();
        int bestRange = 0, bestChannel = 0;
        for (size_t b = 0; b < boxes.size(); ++b) {
            for (int ch = 0; ch < 3; ++ch) {
                auto [lo, hi] = std::minmax_element(
                    boxes[b].begin(), boxes[b].end(),
                    [ch](const Color8& p, const Color8& q) { return p[ch] < q[ch]; });
                int range = (*hi)[ch] - (*lo)[ch];
                if (range > bestRange) {
                    bestRange = range;
                    best = b;
                    bestChannel = ch;
                }
            }
        }
        if (best == boxes.size()) {
            break;  // every box holds a single colour
        }
        auto& box = boxes[best];
        std::sort(box.begin(), box.end(), [bestChannel](const Color8& p, const Color8& q) {
            return p[bestChannel] < q[bestChannel];
        });
        std::vector<Color8> upper(box.begin() + box.size() / 2, box.end());
        box.resize(box.size() / 2);
        boxes.push_back(std::move(upper));
    }
    std::vector<Color8> palette;
    for (const auto& box : boxes) {
        long r = 0, g = 0, b = 0;
        for (const auto& c : box) {
            r += c[0];
            g += c[1];
            b += c[2];
        }
        long n = static_cast<long>(box.size());
        palette.push_back({static_cast<uint8_t>(r / n), static_cast<uint8_t>(g / n),
                           static_cast<uint8_t>(b / n)});
    }
    return palette;
}

// GIF LZW with 8-bit symbols: codes start at 9 bits and grow to 12; the table
// is cleared when it is full.
std::vector<uint8_t> Lzw(const std::vector<uint8_t>& indexes) {
    const int clear = 256, end = 257;
    std::vector<uint8_t> out;
    uint32_t bitBuffer = 0;
    int bitCount = 0;
    int width = 9;
    auto emit = [&](int code) {
        bitBuffer |= static_cast<uint32_t>(code) << bitCount;
        bitCount += width;
        while (bitCount >= 8) {
            out.push_back(static_cast<uint8_t>(bitBuffer & 0xFF));
            bitBuffer >>= 8;
            bitCount -= 8;
        }
    };
    std::map<std::pair<int, uint8_t>, int> table;
    int next = 258;
    emit(clear);
    int prefix = indexes.front();
    for (size_t i = 1; i < indexes.size(); ++i) {
        uint8_t symbol = indexes[i];
        auto found = table.find({prefix, symbol});
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        emit(prefix);
        if (next < 4096) {
            table[{prefix, symbol}] = next++;
            if (next > (1 << width) && width < 12) {
                ++width;
            }
        } else {
            emit(clear);
            table.clear();
            next = 258;
            width = 9;
        }
        prefix = symbol;
    }
    emit(prefix);
    emit(end);
    if (bitCount > 0) {
        out.push_back(static_cast<uint8_t>(bitBuffer & 0xFF));
    }
    return out;
}

void Put16(std::vector<uint8_t>& out, int value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

bool WriteGif(const std::string& path) {
    constexpr int kSize = kGifSize;
    Image image = Draw(kSize);
    std::vector<Color8> drawn;
    for (int i = 0; i < kSize * kSize; ++i) {
        if (image.opaque[i]) {
            drawn.push_back(To8(image.colors[i]));
        }
    }
    // Index 0 is the transparent colour; 255 entries for the picture.
    std::vector<Color8> palette = MedianCut(drawn, 255);
    palette.insert(palette.begin(), Color8{255, 255, 255});
    palette.resize(256, Color8{0, 0, 0});

    std::vector<uint8_t> indexes(kSize * kSize, 0);
    std::map<Color8, uint8_t> nearest;
    for (int i = 0; i < kSize * kSize; ++i) {
        if (!image.opaque[i]) {
            continue;
        }
        Color8 c = To8(image.colors[i]);
        auto cached = nearest.find(c);
        if (cached == nearest.end()) {
            int best = 1;
            long bestDistance = -1;
            for (int p = 1; p < 256; ++p) {
                long dr = c[0] - palette[p][0], dg = c[1] - palette[p][1],
                     db = c[2] - palette[p][2];
                long distance = dr * dr + dg * dg + db * db;
                if (bestDistance < 0 || distance < bestDistance) {
                    bestDistance = distance;
                    best = p;
                }
            }
            cached = nearest.emplace(c, static_cast<uint8_t>(best)).first;
        }
        indexes[i] = cached->second;
    }

    std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    Put16(gif, kSize);
    Put16(gif, kSize);
    gif.push_back(0xF7);  // global colour table of 256 entries, 8-bit colour resolution
    gif.push_back(0);     // background index
    gif.push_back(0);     // square pixels
    for (const auto& c : palette) {
        gif.insert(gif.end(), c.begin(), c.end());
    }
    // Graphic control extension: index 0 is transparent.
    gif.insert(gif.end(), {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00});
    gif.push_back(0x2C);  // image descriptor
    Put16(gif, 0);
    Put16(gif, 0);
    Put16(gif, kSize);
    Put16(gif, kSize);
    gif.push_back(0);
    gif.push_back(8);  // LZW minimum code size
    std::vector<uint8_t> data = Lzw(indexes);
    for (size_t at = 0; at < data.size(); at += 255) {
        size_t n = std::min<size_t>(255, data.size() - at);
        gif.push_back(static_cast<uint8_t>(n));
        gif.insert(gif.end(), data.begin() + static_cast<long>(at),
                   data.begin() + static_cast<long>(at + n));
    }
    gif.push_back(0);     // end of image data
    gif.push_back(0x3B);  // trailer

    return WriteFile(path, gif);
}

// RGBA, the colour of the covered samples with their share as alpha.
bool WritePng(const std::string& path, int size) {
    const Image image = Draw(size);
    std::vector<uint8_t> rgba;
    rgba.reserve(static_cast<size_t>(size) * size * 4);
    for (int i = 0; i < size * size; ++i) {
        const Color8 c = To8(image.colors[i]);
        rgba.insert(rgba.end(), c.begin(), c.end());
        rgba.push_back(static_cast<uint8_t>(std::lround(image.cover[i] * 255.0)));
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(size);
    png.height = static_cast<png_uint_32>(size);
    png.format = PNG_FORMAT_RGBA;
    const bool written =
        png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
    if (!written) {
        std::fprintf(stderr, "make_icons: %s: %s\n", path.c_str(), png.message);
    }
    png_image_free(&png);
    return written;
}

// The tile on white: JPEG has no transparency.
bool WriteJpeg(const std::string& path, int size) {
    const Image image = Draw(size);
    const Rgb white{1, 1, 1};
    std::vector<uint8_t> rgb;
    rgb.reserve(static_cast<size_t>(size) * size * 3);
    for (int i = 0; i < size * size; ++i) {
        const Color8 c = To8(Mix(white, image.colors[i], image.cover[i]));
        rgb.insert(rgb.end(), c.begin(), c.end());
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    jpeg_compress_struct jpeg{};
    jpeg_error_mgr errors{};
    jpeg.err = jpeg_std_error(&errors);  // a failure ends the program, and the build with it
    jpeg_create_compress(&jpeg);
    jpeg_stdio_dest(&jpeg, file);
    jpeg.image_width = static_cast<JDIMENSION>(size);
    jpeg.image_height = static_cast<JDIMENSION>(size);
    jpeg.input_components = 3;
    jpeg.in_color_space = JCS_RGB;
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, 92, TRUE);
    jpeg_start_compress(&jpeg, TRUE);
    while (jpeg.next_scanline < jpeg.image_height) {
        JSAMPROW row = rgb.data() + static_cast<size_t>(jpeg.next_scanline) * size * 3;
        jpeg_write_scanlines(&jpeg, &row, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    const bool written = WriteGif(folder + "icon.gif") && WritePng(folder + "icon-48.png", 48) &&
                         WritePng(folder + "icon-120.png", 120) &&
                         WriteJpeg(folder + "icon-48.jpg", 48) &&
                         WriteJpeg(folder + "icon-120.jpg", 120);
    return written ? 0 : 1;
}
