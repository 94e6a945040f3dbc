#include "settings/region_from_bitmap.h"

#include <QRect>

#include <vector>

namespace kivo::settings {

namespace {

// The rectangles start with room for this many and grow by as many again.
constexpr std::size_t kGrowth = 100;
// A region is made from at most this many rectangles at a time, which keeps
// each region request bounded however ragged the picture is.
constexpr std::size_t kBatch = 2000;

// A buffer of region rectangles with its bounding box kept up to date.
class RegionData {
  public:
    RegionData() { rects_.reserve(kGrowth); }

    void Add(const QRect& rect) {
        if (rects_.size() == rects_.capacity())
            rects_.reserve(rects_.capacity() + kGrowth);
        rects_.push_back(rect);
        bounds_ = bounds_.isNull() ? rect : bounds_.united(rect);
    }

    std::size_t Count() const { return rects_.size(); }

    // Unites the collected rectangles into `region` and empties the buffer.
    void FlushInto(QRegion& region) {
        if (!rects_.empty()) {
            QRegion batch;
            // One-pixel-high rows in top-to-bottom, left-to-right order are
            // already the banded form QRegion expects.
            batch.setRects(rects_.data(), static_cast<int>(rects_.size()));
            region = region.united(batch);
        }
        rects_.clear();
        bounds_ = QRect();
    }

  private:
    std::vector<QRect> rects_;
    QRect bounds_;
};

}  // namespace

QRegion RegionFromBitmap(const QImage& image, QRgb key) {
    QRegion region;
    if (image.isNull())
        return region;
    const QImage pixels = image.format() == QImage::Format_RGB32
                              ? image
                              : image.convertToFormat(QImage::Format_RGB32);
    const QRgb keyValue = key & 0x00FFFFFF;
    const int width = pixels.width();
    RegionData data;
    for (int y = 0; y < pixels.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        int x = 0;
        while (x < width) {
            while (x < width && (row[x] & 0x00FFFFFF) == keyValue)
                ++x;
            const int x0 = x;
            while (x < width && (row[x] & 0x00FFFFFF) != keyValue)
                ++x;
            if (x > x0) {
                data.Add(QRect(x0, y, x - x0, 1));
                if (data.Count() == kBatch)
                    data.FlushInto(region);
            }
        }
    }
    data.FlushInto(region);
    return region;
}

}  // namespace kivo::settings
