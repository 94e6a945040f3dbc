/*
 * Checks the region made from an image by leaving out the pixels of a key colour. Tests paint
 * patterns of key and ink pixels, and ExpectMatches compares region and image pixel by pixel.
 * Where the pattern fixes the number of rectangles, that is checked too. Further cases cover empty
 * input, alpha, palettes and run counts around batches of 2000.
 */
#include "settings/region_from_bitmap.h"

#include <gtest/gtest.h>

#include <functional>

namespace kivo::settings {
namespace {

constexpr QRgb kKey = qRgb(2, 254, 2);
constexpr QRgb kInk = qRgb(30, 64, 96);

QImage Paint(int width, int height, const std::function<bool(int x, int y)>& isKey) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, isKey(x, y) ? kKey : kInk);
    }
    return image;
}

// The region holds exactly the non-key pixels.
void ExpectMatches(const QRegion& region, const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Only the low 24 bits are compared, so alpha plays no part.
            const bool inside = (image.pixel(x, y) & 0xFFFFFF) != (kKey & 0xFFFFFF);
            ASSERT_EQ(region.contains(QPoint(x, y)), inside) << "pixel " << x << "," << y;
        }
    }
}

TEST(RegionFromBitmapTest, RowWithoutKeyPixelsIsOneFullWidthRectangle) {
    const QImage image = Paint(37, 3, [](int x, int y) { return y != 1 && x % 2 == 0; });
    const QRegion region = RegionFromBitmap(image, kKey);
    ExpectMatches(region, image);
    // Cutting out row 1 isolates its 37 ink pixels, which must form one rectangle and not 37.
    const QRegion middleRow = region.intersected(QRect(0, 1, 37, 1));
    ASSERT_EQ(middleRow.rectCount(), 1);
    EXPECT_EQ(*middleRow.begin(), QRect(0, 1, 37, 1));
}

TEST(RegionFromBitmapTest, AlternatingPixelsGiveOneRectanglePerNonKeyPixel) {
    const QImage image = Paint(20, 1, [](int x, int) { return x % 2 == 0; });
    const QRegion region = RegionFromBitmap(image, kKey);
    ExpectMatches(region, image);
    EXPECT_EQ(region.rectCount(), 10);
}

TEST(RegionFromBitmapTest, ImageOfKeyPixelsOnlyGivesEmptyRegion) {
    EXPECT_TRUE(RegionFromBitmap(Paint(16, 9, [](int, int) { return true; }), kKey).isEmpty());
}

TEST(RegionFromBitmapTest, NullImageGivesEmptyRegion) {
    EXPECT_TRUE(RegionFromBitmap(QImage(), kKey).isEmpty());
}

TEST(RegionFromBitmapTest, AlphaIsIgnoredWhenComparingWithTheKey) {
    // The first pixel is the key with alpha 0 and is left out; the second differs by one step of
    // blue and is kept.
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(2, 254, 2, 0));
    image.setPixel(1, 0, qRgba(2, 254, 3, 255));
    const QRegion region = RegionFromBitmap(image, kKey);
    EXPECT_FALSE(region.contains(QPoint(0, 0)));
    EXPECT_TRUE(region.contains(QPoint(1, 0)));
}

// A checkerboard of 130 x 70 has 4550 runs: more than two batches of 2000
// rectangles, and a last batch that is not full.
TEST(RegionFromBitmapTest, MoreThanTwoThousandRectanglesAreAllKept) {
    const QImage image = Paint(130, 70, [](int x, int y) { return (x + y) % 2 == 0; });
    const QRegion region = RegionFromBitmap(image, kKey);
    ExpectMatches(region, image);
    // The runs of each row are shifted by one pixel from the row above, so QRegion cannot join
    // them into taller rectangles.
    EXPECT_EQ(region.rectCount(), 130 * 70 / 2);
}

TEST(RegionFromBitmapTest, ExactlyTwoThousandRunsEndingABatch) {
    // 100 rows of 20 single-pixel runs: the last run fills the batch exactly.
    const QImage image = Paint(40, 100, [](int x, int) { return x % 2 == 1; });
    const QRegion region = RegionFromBitmap(image, kKey);
    ExpectMatches(region, image);
    // Ink sits at even x from 0 to 38, hence a width of 39 and not 40. Equal rows may be joined,
    // so the number of rectangles is not fixed.
    EXPECT_EQ(region.boundingRect(), QRect(0, 0, 39, 100));
}

TEST(RegionFromBitmapTest, IndexedImageComparesPaletteColours) {
    QImage image(3, 2, QImage::Format_Indexed8);
    // With 213 entries, 212 is the last valid index. fill() and setPixel() take indices here, so
    // (1, 1) is the one pixel that is not the key.
    QList<QRgb> table(213, qRgb(200, 200, 200));
    table[212] = kKey;
    image.setColorTable(table);
    image.fill(212);
    image.setPixel(1, 1, 5);
    const QRegion region = RegionFromBitmap(image, kKey);
    EXPECT_EQ(region, QRegion(1, 1, 1, 1));
}

}  // namespace
}  // namespace kivo::settings
