#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Internal to the thumbnail maker: the scaler its decoders hand their rows to.
//
// Thread safety: one thread at a time per object.
namespace kivo::metadata::detail {

// Averages the rows of a picture, handed over top to bottom, into a picture
// of a smaller or equal size (RGB, three bytes a pixel). Each target pixel is
// the mean of the source pixels whose position maps to it; since the target
// is never larger, every target row and column gets at least one.
class BoxScaler {
  public:
    BoxScaler(int sourceWidth, int sourceHeight, int width, int height)
        : sourceWidth_(sourceWidth),
          sourceHeight_(sourceHeight),
          width_(width),
          height_(height),
          columnOf_(static_cast<std::size_t>(sourceWidth)),
          columns_(static_cast<std::size_t>(width)),
          sums_(static_cast<std::size_t>(width) * 3),
          pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        for (int x = 0; x < sourceWidth_; ++x) {
            const auto column =
                static_cast<std::size_t>(static_cast<int64_t>(x) * width_ / sourceWidth_);
            columnOf_[static_cast<std::size_t>(x)] = column;
            ++columns_[column];
        }
    }

    // One source row of sourceWidth RGB pixels. Rows beyond the height are
    // ignored.
    void AddRow(const uint8_t* rgb) {
        if (row_ >= sourceHeight_)
            return;
        for (int x = 0; x < sourceWidth_; ++x, rgb += 3) {
            uint64_t* sum = &sums_[columnOf_[static_cast<std::size_t>(x)] * 3];
            sum[0] += rgb[0];
            sum[1] += rgb[1];
            sum[2] += rgb[2];
        }
        ++rowsSummed_;
        const int band = BandOf(row_);
        ++row_;
        if (row_ == sourceHeight_ || BandOf(row_) != band)
            Flush(band);
    }

    bool Complete() const { return row_ == sourceHeight_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    const std::vector<uint8_t>& Pixels() const { return pixels_; }

  private:
    int BandOf(int row) const {
        return static_cast<int>(static_cast<int64_t>(row) * height_ / sourceHeight_);
    }
    void Flush(int band) {
        uint8_t* out =
            &pixels_[static_cast<std::size_t>(band) * static_cast<std::size_t>(width_) * 3];
        for (std::size_t column = 0; column < columns_.size(); ++column) {
            const uint64_t count = columns_[column] * rowsSummed_;
            for (std::size_t k = 0; k < 3; ++k) {
                uint64_t& sum = sums_[column * 3 + k];
                out[column * 3 + k] = static_cast<uint8_t>((sum + count / 2) / count);
                sum = 0;
            }
        }
        rowsSummed_ = 0;
    }

    const int sourceWidth_;
    const int sourceHeight_;
    const int width_;
    const int height_;
    std::vector<std::size_t> columnOf_;  // target column of each source column
    std::vector<uint64_t> columns_;      // source columns of each target column
    std::vector<uint64_t> sums_;         // of the band being summed, per target pixel
    std::vector<uint8_t> pixels_;
    int row_ = 0;              // next source row
    uint64_t rowsSummed_ = 0;  // source rows in the band being summed
};

// RGBA pixels shown on white, as a page shows transparent ones, into RGB;
// `rgb` holds `width` pixels. Returns `rgb`.
inline const uint8_t* FlattenOnWhite(const uint8_t* rgba, uint8_t* rgb, std::size_t width) {
    uint8_t* out = rgb;
    for (std::size_t x = 0; x < width; ++x, rgba += 4, out += 3) {
        const unsigned alpha = rgba[3];
        for (int c = 0; c < 3; ++c)
            out[c] = static_cast<uint8_t>((rgba[c] * alpha + 255u * (255u - alpha) + 127u) / 255u);
    }
    return rgb;
}

}  // namespace kivo::metadata::detail
