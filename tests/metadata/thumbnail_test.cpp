/*
 * Checks that pictures in several formats become small baseline JPEG thumbnails, and that unusable
 * ones give no thumbnail. Most tests build a picture in memory with the encoders of the test
 * support code, pass it to MakeThumbnail, decode the result and compare its size with
 * ThumbnailSizeOf and its colours at a few points. ThumbnailSizeOf is checked against fixed
 * numbers first, so the later tests can lean on it for their expected sizes. Other tests rewrite
 * size fields, cut files short or flip bytes to see that limits and damage lead to an empty
 * result.
 */
#include "server/metadata/thumbnail.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/picture_files.h"

namespace kivo::metadata {
namespace {

using test::Near;
using test::Rgb;

// The colours of the quarters picture: red top left, green top right, blue bottom left and white
// bottom right. All four differ, so a turned or mirrored picture shows in its corners.
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kWhite{255, 255, 255};

// Width and height are those stored in the file; the expected size is the one after the turn, so
// orientations 5 to 8 swap the sides.
struct SizeCase {
    int width, height, orientation;
    PictureSize expected;
};

TEST(ThumbnailSizeTest, FitsInsideTheSquareWithTheAspectKeptAndNeverEnlarges) {
    // The longer side is brought down to 160 and the other follows, rounded: 500 x 333 gives 333 *
    // 160 / 500 = 106.56, so 107. With orientation 6, 4000 x 3000 counts as 3000 x 4000 and gives
    // 120 x 160. A side never shrinks to nothing: 10000 x 3 would give 0.048 and is raised to 1.
    // Pictures that already fit keep their size, as 100 x 50 does. Orientation 0 counts as
    // upright, and a side of zero or less gives 0 x 0.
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

// Width and height repeat what was encoded into the bytes; the expected thumbnail size is worked
// out from them, so they have to be kept in step with the Quarters call of the same row.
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
    // Sizes are mixed on purpose: 100 x 60 has to stay as it is, while 90 x 1000 shrinks to 14 x
    // 160, since 90 * 160 / 1000 is 14.4.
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
        {"lossy WebP", test::EncodeWebp(Quarters(640, 480)), 640, 480, true},
        {"lossless WebP", test::EncodeWebp(Quarters(300, 500), {.lossless = true}), 300, 500, true},
        {"WebP with transparency", test::EncodeWebp(Quarters(320, 200), {.alpha = true}), 320, 200,
         true},
        {"small WebP", test::EncodeWebp(Quarters(100, 60)), 100, 60, true},
        {"HEIC", test::EncodeHeif(Quarters(640, 480)), 640, 480, true},
        {"tall HEIC", test::EncodeHeif(Quarters(200, 1000)), 200, 1000, true},
        {"HEIC with transparency", test::EncodeHeif(Quarters(320, 320), {.alpha = true}), 320, 320,
         true},
        {"AVIF", test::EncodeHeif(Quarters(480, 320), {.av1 = true}), 480, 320, true},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No bytes means the encoder failed. Stopping here keeps that from looking like a failure
        // of MakeThumbnail.
        ASSERT_FALSE(c.bytes.empty());
        const std::optional<std::string> thumbnail = MakeThumbnail(c.bytes);
        ASSERT_TRUE(thumbnail);
        EXPECT_TRUE(test::IsBaselineJfif(*thumbnail));
        const std::optional<test::Pixels> pixels = test::DecodeJpeg(*thumbnail);
        ASSERT_TRUE(pixels);
        const PictureSize expected = ThumbnailSizeOf(c.width, c.height);
        EXPECT_EQ(pixels->width, expected.width);
        EXPECT_EQ(pixels->height, expected.height);
        // A grey picture cannot match the four colours, so its check ends with the format and the
        // size.
        if (!c.colours)
            continue;
        // The points lie in the middle of each quarter, for instance at (40, 30) in a 160 x 120
        // thumbnail, away from the edges where scaling and JPEG coding mix neighbouring colours.
        // Near allows for the small shifts that lossy coding leaves.
        const int w = pixels->width;
        const int h = pixels->height;
        // The case's name decides what is expected: with "transparency" in it, the left half must
        // come out white, since JPEG has no transparency and the picture is laid on white. A new
        // case with an alpha channel needs that word in its name.
        const bool transparentLeft = std::string(c.name).find("transparency") != std::string::npos;
        EXPECT_TRUE(Near(pixels->At(w / 4, h / 4), transparentLeft ? kWhite : kRed));
        EXPECT_TRUE(Near(pixels->At(3 * w / 4, h / 4), kGreen));
        EXPECT_TRUE(Near(pixels->At(w / 4, 3 * h / 4), transparentLeft ? kWhite : kBlue));
        EXPECT_TRUE(Near(pixels->At(3 * w / 4, 3 * h / 4), kWhite));
    }
}

// The two top corners are enough to tell the eight orientations apart, because no two of them give
// the same pair of colours.
struct TurnCase {
    int orientation;
    Rgb topLeft, topRight;
};

// The thumbnail of a 320 by 160 quarters photo stands as the case says: the
// size turned and the colours of its top corners.
void ExpectTurnedThumbnail(const std::string& photo, int told, const TurnCase& c) {
    // The orientation told to MakeThumbnail and the one in the case are separate, because a HEIF
    // photo may be turned by its file while the caller says 1. A failed assertion leaves just this
    // helper, and the caller's loop goes on with its next case.
    const std::optional<std::string> thumbnail = MakeThumbnail(photo, told);
    ASSERT_TRUE(thumbnail);
    const std::optional<test::Pixels> pixels = test::DecodeJpeg(*thumbnail);
    ASSERT_TRUE(pixels);
    // Orientations 1 to 4 give 160 x 80, and 5 to 8 give 80 x 160. A wrong size stops the check,
    // as the colour points would then say little.
    const PictureSize expected = ThumbnailSizeOf(320, 160, c.orientation);
    ASSERT_EQ(pixels->width, expected.width);
    ASSERT_EQ(pixels->height, expected.height);
    EXPECT_TRUE(Near(pixels->At(pixels->width / 4, pixels->height / 4), c.topLeft));
    EXPECT_TRUE(Near(pixels->At(3 * pixels->width / 4, pixels->height / 4), c.topRight));
}

TEST(ThumbnailTest, APhotoIsTurnedUprightAfterItsOrientation) {
    const std::string photo = test::EncodeJpeg(test::Quarters(320, 160));
    // With orientation 6 the stored picture is turned a quarter clockwise: the blue bottom left
    // corner moves to the top left and the red one to the top right. The values 0 and 9 lie
    // outside the EXIF range and must leave the picture as it is.
    const TurnCase cases[] = {
        {1, kRed, kGreen}, {2, kGreen, kRed}, {3, kWhite, kBlue},  {4, kBlue, kWhite},
        {5, kRed, kBlue},  {6, kBlue, kRed},  {7, kWhite, kGreen}, {8, kGreen, kWhite},
        {0, kRed, kGreen}, {9, kRed, kGreen},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        ExpectTurnedThumbnail(photo, c.orientation, c);
    }
}

// libheif turns a HEIF photo as its boxes ask while decoding it; the EXIF
// orientation such a photo may carry as well tells the same turn, and must
// not turn it a second time.
TEST(ThumbnailTest, AHeifPhotoStandsAsItsFileTurnsItAndIsNotTurnedAgain) {
    const TurnCase cases[] = {
        {1, kRed, kGreen}, {2, kGreen, kRed}, {3, kWhite, kBlue},  {4, kBlue, kWhite},
        {5, kRed, kBlue},  {6, kBlue, kRed},  {7, kWhite, kGreen}, {8, kGreen, kWhite},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        const std::string photo =
            test::EncodeHeif(test::Quarters(320, 160), {.orientation = c.orientation});
        ASSERT_FALSE(photo.empty());
        // The result has to be the same whether the caller says "upright" or repeats the file's
        // own orientation. For a photo with orientation 6, a second turn would bring white to the
        // top left corner instead of blue.
        for (int told : {1, c.orientation}) {
            SCOPED_TRACE("told orientation " + std::to_string(told));
            ExpectTurnedThumbnail(photo, told, c);
        }
    }
}

// Fills a picture with one colour, three bytes for each pixel, so rgb ends up with width * height
// * 3 entries.
test::Pixels Plain(int width, int height, Rgb colour) {
    test::Pixels pixels{width, height, {}};
    for (int i = 0; i < width * height; ++i)
        pixels.rgb.insert(pixels.rgb.end(), {colour.r, colour.g, colour.b});
    return pixels;
}

// The stored picture and the side are handed to the encoder, which puts the thumbnail into the
// file; the last field says whether MakeThumbnail should work from it.
struct StoredThumbnailCase {
    const char* name;
    test::Pixels stored;
    int side;
    bool used;
};

// Phones store a thumbnail of some 320 by 240 in every HEIC photo; made from
// that, the thumbnail of a large photo takes a fraction of the time and
// memory. The stored thumbnail here is plain green, unlike the photo.
TEST(ThumbnailTest, AHeifPhotoIsShownByItsOwnStoredThumbnailWhenThatCoversTheSize) {
    // The photo of 1600 x 800 needs a thumbnail of 160 x 80. A stored side of 320 covers that and
    // 64 does not. The last one is large enough but upright while the photo lies flat, so using it
    // would show another shape.
    const StoredThumbnailCase cases[] = {
        {"large enough", Plain(640, 320, kGreen), 320, true},
        {"smaller than a thumbnail", Plain(640, 320, kGreen), 64, false},
        {"the other way round", Plain(320, 640, kGreen), 320, false},
    };
    for (const StoredThumbnailCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string photo = test::EncodeHeif(
            test::Quarters(1600, 800), {.thumbnail = c.stored, .thumbnailSide = c.side});
        ASSERT_FALSE(photo.empty());
        const std::optional<std::string> thumbnail = MakeThumbnail(photo);
        ASSERT_TRUE(thumbnail);
        const std::optional<test::Pixels> pixels = test::DecodeJpeg(*thumbnail);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, 160);
        EXPECT_EQ(pixels->height, 80);
        // One point settles which source was used: the stored thumbnail is green all over, while
        // the photo is red in this quarter.
        EXPECT_TRUE(
            Near(pixels->At(pixels->width / 4, pixels->height / 4), c.used ? kGreen : kRed));
    }
}

// A frame header of any size on a JFIF start, without picture data.
std::string JpegClaiming(int width, int height) {
    std::string bytes = test::EncodeJpeg(test::Quarters(16, 16));
    // Finds the baseline frame header, so the encoder's default has to be baseline. Behind the two
    // marker bytes come two of length and one of precision, which puts the height at offset 5 and
    // the width at 7, both with the high byte first. 65000 is 0xFDE8 and is written as FD E8. The
    // fields are 16 bits wide, so larger values would lose their upper bits.
    const std::size_t sof = bytes.find("\xFF\xC0");
    bytes[sof + 5] = static_cast<char>(height >> 8);
    bytes[sof + 6] = static_cast<char>(height);
    bytes[sof + 7] = static_cast<char>(width >> 8);
    bytes[sof + 8] = static_cast<char>(width);
    return bytes;
}

// The picture size boxes ("ispe") of a HEIF file made to claim another size.
std::string HeifClaiming(std::string bytes, uint32_t width, uint32_t height) {
    // A HEIF file may hold several of these boxes, for instance for an alpha picture or a
    // thumbnail, so all that are found are rewritten. The search goes on 4 bytes later, just
    // behind the type it has found.
    for (std::size_t at = bytes.find("ispe"); at != std::string::npos;
         at = bytes.find("ispe", at + 4)) {
        // Behind the type: version and flags, then width and height.
        for (int i = 0; i < 4; ++i) {
            // The offsets count from the type: 4 bytes for it and 4 for version and flags put the
            // width at 8 and the height at 12. The high byte goes first, so 60000 becomes 00 00 EA
            // 60.
            bytes[at + 8 + static_cast<std::size_t>(i)] = static_cast<char>(width >> (24 - 8 * i));
            bytes[at + 12 + static_cast<std::size_t>(i)] =
                static_cast<char>(height >> (24 - 8 * i));
        }
    }
    return bytes;
}

// Empty braces for the limits keep the defaults of ThumbnailLimits, so those rows are refused for
// their bytes and the others for the one bound they set.
struct RefusedCase {
    const char* name;
    std::string bytes;
    ThumbnailLimits limits;
};

TEST(ThumbnailTest, APictureThatIsCutBrokenOrBeyondABoundGivesNone) {
    const std::string jpeg = test::EncodeJpeg(test::Quarters(640, 480));
    // A progressive JPEG spreads its picture over several scans, and the decoder has to hold the
    // coefficients of the whole picture until the last one. That makes it the fit subject for the
    // scan and memory bounds.
    const std::string progressive =
        test::EncodeJpeg(test::Quarters(2000, 2000), {.progressive = true});
    // The broken header case keeps 16 bytes, the signature with the length and type of the first
    // chunk, and overwrites the next 20: the 13 bytes of header data, the 4 of its checksum and 3
    // of the chunk behind it.
    const std::string png = test::EncodePng(test::Quarters(640, 480));
    const std::string webp = test::EncodeWebp(test::Quarters(640, 480));
    const std::string lossless = test::EncodeWebp(test::Quarters(640, 480), {.lossless = true});
    const std::string heic = test::EncodeHeif(test::Quarters(640, 480));
    const std::string avif = test::EncodeHeif(test::Quarters(640, 480), {.av1 = true});
    // If an encoder gave nothing, the refusals below would pass for the wrong reason, so both HEIF
    // pictures are checked first.
    ASSERT_FALSE(heic.empty());
    ASSERT_FALSE(avif.empty());
    // The pixel bounds sit one below the need: 640 * 480 is 307200 and the limit is 307199. The
    // checks after the loop use exactly 307200 and must succeed, so the bound itself is still
    // allowed.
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
        {"a WebP header alone", webp.substr(0, 30), {}},
        {"a WebP cut in its data", webp.substr(0, webp.size() / 2), {}},
        {"a lossless WebP cut in its data", lossless.substr(0, lossless.size() / 2), {}},
        {"a WebP with more pixels than allowed", webp, {.maxPixels = 640 * 480 - 1}},
        {"a lossless WebP beyond the decoder memory", lossless, {.maxDecoderMemory = 1u << 20}},
        {"a HEIC file type box alone", heic.substr(0, 40), {}},
        {"a HEIC cut in its data", heic.substr(0, heic.size() / 2), {}},
        {"an AVIF cut in its data", avif.substr(0, avif.size() / 2), {}},
        {"a HEIC claiming 60000 x 60000 pixels", HeifClaiming(heic, 60000, 60000), {}},
        // Decoded as its stream says, it would take memory its size box
        // never owned up to.
        {"a HEIC claiming far fewer pixels than it holds", HeifClaiming(heic, 64, 48), {}},
        {"a HEIC with more pixels than allowed", heic, {.maxPixels = 640 * 480 - 1}},
        {"a HEIC beyond the decoder memory", heic, {.maxDecoderMemory = 1u << 20}},
        {"an AVIF with more bytes than allowed", avif, {.maxInputBytes = avif.size() - 1}},
    };
    for (const RefusedCase& c : cases) {
        EXPECT_FALSE(MakeThumbnail(c.bytes, 1, c.limits)) << c.name;
    }
    // The same pictures within their bounds do make thumbnails.
    EXPECT_TRUE(MakeThumbnail(jpeg, 1, {.maxPixels = 640 * 480}));
    // Without these a MakeThumbnail that refused everything would pass the loop above. They show
    // that the cut, the claimed size or the limit caused the refusals, not the encoded picture.
    EXPECT_TRUE(MakeThumbnail(progressive));
    EXPECT_TRUE(MakeThumbnail(webp, 1, {.maxPixels = 640 * 480}));
    EXPECT_TRUE(MakeThumbnail(lossless));
    EXPECT_TRUE(MakeThumbnail(heic, 1, {.maxPixels = 640 * 480}));
    EXPECT_TRUE(MakeThumbnail(avif));
}

// Damaged in the middle, a picture may still decode into something; what
// comes out is a thumbnail all the same, or nothing.
TEST(ThumbnailTest, APictureDamagedInsideGivesAThumbnailOrNoneAndNothingWorse) {
    // Speckled, so that every encoder has data to spread the damage over.
    const test::Pixels speckled = test::Speckled(400, 300, 0x3F);
    const std::string pictures[] = {
        test::EncodeWebp(speckled), test::EncodeWebp(speckled, {.lossless = true}),
        test::EncodeHeif(speckled), test::EncodeHeif(speckled, {.av1 = true})};
    for (const std::string& picture : pictures) {
        // The damage starts at byte 60, so a picture of more than 100 bytes is changed at least
        // once even with the widest step.
        ASSERT_GT(picture.size(), 100u);
        for (std::size_t step : {3u, 17u, 101u}) {
            std::string damaged = picture;
            // Leaving the first 60 bytes alone keeps the signature, so the damage reaches the
            // decoder instead of being turned away as an unknown format. XOR with a value other
            // than zero changes each byte it touches.
            for (std::size_t at = 60; at < damaged.size(); at += step)
                damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
            const std::optional<std::string> thumbnail = MakeThumbnail(damaged);
            if (!thumbnail)
                continue;
            const std::optional<test::Pixels> pixels = test::DecodeJpeg(*thumbnail);
            ASSERT_TRUE(pixels);
            // What the damaged picture shows cannot be foretold, so the size bound is all that is
            // asked of a thumbnail that does come out.
            EXPECT_LE(pixels->width, kThumbnailSize);
            EXPECT_LE(pixels->height, kThumbnailSize);
        }
    }
}

TEST(ThumbnailTest, PicturesAreToldApartByTheirSignature) {
    EXPECT_EQ(SniffPicture(test::EncodeJpeg(test::Quarters(8, 8))), PictureFormat::kJpeg);
    EXPECT_EQ(SniffPicture(test::EncodePng(test::Quarters(8, 8))), PictureFormat::kPng);
    EXPECT_EQ(SniffPicture(test::EncodeWebp(test::Quarters(8, 8))), PictureFormat::kWebp);
    EXPECT_EQ(SniffPicture(test::EncodeHeif(test::Quarters(64, 64))), PictureFormat::kHeif);
    // HEIC and AVIF share one container and so one format value; the codec inside is not told
    // apart here.
    EXPECT_EQ(SniffPicture(test::EncodeHeif(test::Quarters(64, 64), {.av1 = true})),
              PictureFormat::kHeif);
    // An MP4 also starts with an "ftyp" box, so the brand has to decide. The length of 24 is given
    // because of the zero bytes, and it equals the box size 0x18. The literal is split after \x18
    // because the "f" that follows is a hex digit and would become part of the escape.
    EXPECT_EQ(SniffPicture(std::string("\0\0\0\x18"
                                       "ftypisom\0\0\x02\0isomiso2",
                                       24)),
              PictureFormat::kUnknown);
    EXPECT_EQ(SniffPicture("RIFF\x24\0\0\0WAVEfmt "), PictureFormat::kUnknown);
    EXPECT_EQ(SniffPicture("GIF89a"), PictureFormat::kUnknown);
    // The first two bytes of a JPEG are not enough to be taken for one.
    EXPECT_EQ(SniffPicture("\xFF\xD8"), PictureFormat::kUnknown);
}

}  // namespace
}  // namespace kivo::metadata
