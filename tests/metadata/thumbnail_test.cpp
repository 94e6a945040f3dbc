#include "server/metadata/thumbnail.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/picture_files.h"

namespace kivo::metadata {
namespace {

using test::Near;
using test::Rgb;

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kWhite{255, 255, 255};

struct SizeCase {
    int width, height, orientation;
    PictureSize expected;
};

TEST(ThumbnailSizeTest, FitsInsideTheSquareWithTheAspectKeptAndNeverEnlarges) {
    const SizeCase cases[] = {
        {640, 480, 1, {160, 120}},   {480, 640, 1, {120, 160}},   {4000, 3000, 6, {120, 160}},
        {4000, 3000, 8, {120, 160}}, {4000, 3000, 3, {160, 120}}, {160, 160, 1, {160, 160}},
        {100, 50, 1, {100, 50}},     {100, 50, 5, {50, 100}},     {161, 1, 1, {160, 1}},
        {10000, 3, 1, {160, 1}},     {1, 100000, 1, {1, 160}},    {500, 333, 0, {160, 107}},
        {0, 10, 1, {0, 0}},          {10, -1, 1, {0, 0}},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(ThumbnailSizeOf(c.width, c.height, c.orientation), c.expected)
            << c.width << "x" << c.height << " orientation " << c.orientation;
    }
}

struct PictureCase {
    const char* name;
    std::string bytes;
    int width, height;
    bool colours;  // the quarters keep their colours (not a grey picture)
};

TEST(ThumbnailTest, EveryKindOfPictureBecomesABaselineJpegOfTheFittedSize) {
    using test::EncodeJpeg;
    using test::EncodePng;
    using test::Quarters;
    const PictureCase cases[] = {
        {"baseline JPEG", EncodeJpeg(Quarters(640, 480)), 640, 480, true},
        {"progressive JPEG", EncodeJpeg(Quarters(1000, 1000), {.progressive = true}), 1000, 1000,
         true},
        {"grey JPEG", EncodeJpeg(Quarters(300, 200), {.gray = true}), 300, 200, false},
        {"Adobe CMYK JPEG", EncodeJpeg(Quarters(400, 400), {.cmyk = true}), 400, 400, true},
        {"large JPEG", EncodeJpeg(Quarters(4000, 3000), {.quality = 50}), 4000, 3000, true},
        {"small JPEG", EncodeJpeg(Quarters(100, 60)), 100, 60, true},
        {"tall JPEG", EncodeJpeg(Quarters(90, 1000)), 90, 1000, true},
        {"RGB PNG", EncodePng(Quarters(500, 300)), 500, 300, true},
        {"16-bit PNG", EncodePng(Quarters(333, 333), {.sixteenBit = true}), 333, 333, true},
        {"grey PNG", EncodePng(Quarters(200, 300), {.gray = true}), 200, 300, false},
        {"interlaced PNG", EncodePng(Quarters(400, 400), {.interlaced = true}), 400, 400, true},
        {"PNG with transparency", EncodePng(Quarters(320, 320), {.alpha = true}), 320, 320, true},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const std::optional<std::string> thumbnail = MakeThumbnail(c.bytes);
        ASSERT_TRUE(thumbnail);
        EXPECT_TRUE(test::IsBaselineJfif(*thumbnail));
        const std::optional<test::Pixels> pixels = test::DecodeJpeg(*thumbnail);
        ASSERT_TRUE(pixels);
        const PictureSize expected = ThumbnailSizeOf(c.width, c.height);
        EXPECT_EQ(pixels->width, expected.width);
        EXPECT_EQ(pixels->height, expected.height);
        if (!c.colours)
            continue;
        const int w = pixels->width;
        const int h = pixels->height;
        const bool transparentLeft = std::string(c.name).find("transparency") != std::string::npos;
        EXPECT_TRUE(Near(pixels->At(w / 4, h / 4), transparentLeft ? kWhite : kRed));
        EXPECT_TRUE(Near(pixels->At(3 * w / 4, h / 4), kGreen));
        EXPECT_TRUE(Near(pixels->At(w / 4, 3 * h / 4), transparentLeft ? kWhite : kBlue));
        EXPECT_TRUE(Near(pixels->At(3 * w / 4, 3 * h / 4), kWhite));
    }
}

struct TurnCase {
    int orientation;
    Rgb topLeft, topRight;
};

TEST(ThumbnailTest, APhotoIsTurnedUprightAfterItsOrientation) {
    const std::string photo = test::EncodeJpeg(test::Quarters(320, 160));
    const TurnCase cases[] = {
        {1, kRed, kGreen}, {2, kGreen, kRed}, {3, kWhite, kBlue},  {4, kBlue, kWhite},
        {5, kRed, kBlue},  {6, kBlue, kRed},  {7, kWhite, kGreen}, {8, kGreen, kWhite},
        {0, kRed, kGreen}, {9, kRed, kGreen},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        const std::optional<std::string> thumbnail = MakeThumbnail(photo, c.orientation);
        ASSERT_TRUE(thumbnail);
        const std::optional<test::Pixels> pixels = test::DecodeJpeg(*thumbnail);
        ASSERT_TRUE(pixels);
        const PictureSize expected = ThumbnailSizeOf(320, 160, c.orientation);
        ASSERT_EQ(pixels->width, expected.width);
        ASSERT_EQ(pixels->height, expected.height);
        EXPECT_TRUE(Near(pixels->At(pixels->width / 4, pixels->height / 4), c.topLeft));
        EXPECT_TRUE(Near(pixels->At(3 * pixels->width / 4, pixels->height / 4), c.topRight));
    }
}

// A frame header of any size on a JFIF start, without picture data.
std::string JpegClaiming(int width, int height) {
    std::string bytes = test::EncodeJpeg(test::Quarters(16, 16));
    const std::size_t sof = bytes.find("\xFF\xC0");
    bytes[sof + 5] = static_cast<char>(height >> 8);
    bytes[sof + 6] = static_cast<char>(height);
    bytes[sof + 7] = static_cast<char>(width >> 8);
    bytes[sof + 8] = static_cast<char>(width);
    return bytes;
}

struct RefusedCase {
    const char* name;
    std::string bytes;
    ThumbnailLimits limits;
};

TEST(ThumbnailTest, APictureThatIsCutBrokenOrBeyondABoundGivesNone) {
    const std::string jpeg = test::EncodeJpeg(test::Quarters(640, 480));
    const std::string progressive =
        test::EncodeJpeg(test::Quarters(2000, 2000), {.progressive = true});
    const std::string png = test::EncodePng(test::Quarters(640, 480));
    const RefusedCase cases[] = {
        {"nothing", "", {}},
        {"a JPEG signature alone", "\xFF\xD8\xFF", {}},
        {"a GIF", "GIF89a\x10\0\x10\0\0\0\0", {}},
        {"a JPEG cut in its header", jpeg.substr(0, 100), {}},
        {"a JPEG cut in its data", jpeg.substr(0, jpeg.size() / 2), {}},
        {"a PNG cut in its data", png.substr(0, png.size() / 2), {}},
        {"a PNG with a broken header",
         png.substr(0, 16) + std::string(20, '\x7F') + png.substr(36),
         {}},
        {"a JPEG claiming 65000 x 65000 pixels", JpegClaiming(65000, 65000), {}},
        {"more pixels than allowed", jpeg, {.maxPixels = 640 * 480 - 1}},
        {"more bytes than allowed", jpeg, {.maxInputBytes = jpeg.size() - 1}},
        {"more scans than allowed", progressive, {.maxScans = 2}},
        {"more decoder memory than allowed", progressive, {.maxDecoderMemory = 1u << 20}},
    };
    for (const RefusedCase& c : cases) {
        EXPECT_FALSE(MakeThumbnail(c.bytes, 1, c.limits)) << c.name;
    }
    // The same pictures within their bounds do make thumbnails.
    EXPECT_TRUE(MakeThumbnail(jpeg, 1, {.maxPixels = 640 * 480}));
    EXPECT_TRUE(MakeThumbnail(progressive));
}

TEST(ThumbnailTest, PicturesAreToldApartByTheirSignature) {
    EXPECT_EQ(SniffPicture(test::EncodeJpeg(test::Quarters(8, 8))), PictureFormat::kJpeg);
    EXPECT_EQ(SniffPicture(test::EncodePng(test::Quarters(8, 8))), PictureFormat::kPng);
    EXPECT_EQ(SniffPicture("GIF89a"), PictureFormat::kUnknown);
    EXPECT_EQ(SniffPicture("\xFF\xD8"), PictureFormat::kUnknown);
}

}  // namespace
}  // namespace kivo::metadata
