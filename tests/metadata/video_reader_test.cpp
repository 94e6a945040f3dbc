/*
 * Checks the properties that CreateMediaPropertySet gives for films and for audio files read
 * through FFmpeg. A parameterized test runs the same checks over a table of film formats; further
 * tests cover a rotated film, audio tags, broken or misnamed files and the choice of reader by
 * extension. The fixtures come from VisualFixtures, where an empty path stands for a file that
 * could not be made. Files without usable content must still be listed, with a class that follows
 * their extension and a title from their name.
 */
#include "server/metadata/video_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "server/metadata/metadata_extraction.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/visual_fixtures.h"

namespace kivo::metadata {
namespace {

using test::VisualFixtures;

// What a film fixture gives: the stream values FFmpeg's headers state, and
// the DLNA profile its type and streams fit ("" for none).
struct FilmCase {
    const char* file;
    int width;
    int height;
    int channels;
    int sampleRate;
    const char* profile;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FilmCase. Without it a failing parameter would be printed as raw bytes instead of a file name.
void PrintTo(const FilmCase& c, std::ostream* os) {
    *os << c.file;
}

// Needs no state of its own; it is there to hand a FilmCase to the test through GetParam.
class FilmTest : public ::testing::TestWithParam<FilmCase> {};

TEST_P(FilmTest, ReadsPlayTimeSizeRateAndSound) {
    const FilmCase& c = GetParam();
    const std::string path = VisualFixtures::Get().Path(c.file);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.file;
    const MediaPropertySet set = CreateMediaPropertySet(path);

    EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 6);
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), test::kFilmSeconds);
    EXPECT_EQ(set.GetNumber(keys::kWidth, -1), c.width);
    EXPECT_EQ(set.GetNumber(keys::kHeight, -1), c.height);
    EXPECT_EQ(set.GetNumber(keys::kAudioChannels, -1), c.channels);
    EXPECT_EQ(set.GetNumber(keys::kSampleFreq, -1), c.sampleRate);
    // An upright film is expected to state orientation 1, unlike a photo without EXIF, where the
    // key is missing.
    EXPECT_EQ(set.GetNumber(keys::kOrientation, -1), 1);
    EXPECT_EQ(set.GetText(keys::kDlnaProfile), c.profile);
    // The rate of the whole file: its bits over its play time, give or take
    // what the container states.
    const double fileRate =
        static_cast<double>(set.GetNumber64(keys::kFileSize, 0)) * 8 / test::kFilmSeconds;
    // The bounds are each other's reciprocal, as 1 / 0.8 is 1.25. A file of 100000 bytes that
    // plays for 2 seconds has 400000 bits per second, so anything between 320000 and 500000 would
    // pass.
    EXPECT_GT(set.GetNumber(keys::kBitRate, -1), fileRate * 0.8);
    EXPECT_LT(set.GetNumber(keys::kBitRate, -1), fileRate * 1.25);
    // A film is listed by its file name, whatever title its tags hold.
    EXPECT_FALSE(set.Contains(keys::kSongTitle));
    EXPECT_EQ(set.GetText(keys::kTitle), std::filesystem::path(c.file).stem().string());
}

// Short names to keep the table readable. Most rows share this size; "tagged.mpg" is 352 x 288 and
// states its own.
constexpr int kW = test::kFilmWidth;
constexpr int kH = test::kFilmHeight;

INSTANTIATE_TEST_SUITE_P(
    EveryFormat, FilmTest,
    ::testing::Values(
        FilmCase{"tagged.mp4", kW, kH, 2, 44100, "AVC_MP4_MP_SD_AAC_MULT5"},
        FilmCase{"plain.mp4", kW, kH, 2, 44100, "AVC_MP4_BL_CIF30_AAC_940"},
        FilmCase{"tagged.m4v", kW, kH, 2, 44100, "AVC_MP4_BL_CIF30_AAC_940"},
        // QuickTime and 3GPP are sent under their own types,
        // which no MP4 profile is defined for.
        FilmCase{"tagged.mov", kW, kH, 2, 44100, ""}, FilmCase{"tagged.3gp", kW, kH, 1, 8000, ""},
        FilmCase{"tagged.mkv", kW, kH, 2, 44100, ""}, FilmCase{"tagged.webm", kW, kH, 2, 48000, ""},
        FilmCase{"tagged.ts", kW, kH, 2, 44100, "MPEG_TS_SD_EU_ISO"},
        FilmCase{"tagged.m2ts", kW, kH, 2, 44100, "AVC_TS_MP_SD_AAC_MULT5_T"},
        FilmCase{"tagged.mpg", 352, 288, 2, 44100, "MPEG_PS_PAL"},
        FilmCase{"tagged.avi", kW, kH, 2, 44100, ""}, FilmCase{"tagged.flv", kW, kH, 2, 44100, ""},
        FilmCase{"tagged.ogv", kW, kH, 2, 44100, ""},
        FilmCase{"tagged.wmv", kW, kH, 2, 44100, ""}));

TEST(VideoReaderTest, AFilmShotUprightGivesTheSizeItIsShownIn) {
    // The picture is stored 176x144 with a quarter turn to the left to show:
    // players show it 144 wide and 176 high, as the orientation says.
    const MediaPropertySet set = CreateMediaPropertySet(VisualFixtures::Get().Path("rotated.mp4"));
    // Width is compared with the film's height on purpose, as the quarter turn swaps the sides.
    // This differs from photos, whose stored size is kept and whose turn is left to the player.
    EXPECT_EQ(set.GetNumber(keys::kWidth, -1), test::kFilmHeight);
    EXPECT_EQ(set.GetNumber(keys::kHeight, -1), test::kFilmWidth);
    EXPECT_EQ(set.GetNumber(keys::kOrientation, -1), 8);
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), test::kFilmSeconds);
    // The profile bounds the coded size, which did not change.
    EXPECT_EQ(set.GetText(keys::kDlnaProfile), "AVC_MP4_MP_SD_AAC_MULT5");
}

TEST(VideoReaderTest, AudioFormatsOnlyFfmpegReadsCarryTheirTags) {
    struct Case {
        const char* file;
        const char* title;
        const char* artist;
        const char* profile;
    };
    for (const Case& c :
         {Case{"tagged.mka", test::kFixtureTitle, test::kFixtureArtist, ""},
          Case{"unicode.mka", test::kFixtureUnicodeTitle, test::kFixtureUnicodeArtist, ""},
          Case{"tagged.aac", test::kFixtureTitle, test::kFixtureArtist, "AAC_ADTS_320"}}) {
        SCOPED_TRACE(c.file);
        const std::string path = VisualFixtures::Get().Path(c.file);
        ASSERT_FALSE(path.empty());
        const MediaPropertySet set = CreateMediaPropertySet(path);
        // Audio files have item class 5 where films have 6. Unlike films they do carry the title
        // of their tags, under kSongTitle.
        EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 5);
        EXPECT_EQ(set.GetText(keys::kSongTitle), c.title);
        EXPECT_EQ(set.GetText(keys::kArtist), c.artist);
        EXPECT_EQ(set.GetNumber(keys::kDuration, -1), test::kFilmSeconds);
        EXPECT_EQ(set.GetNumber(keys::kSampleFreq, -1), 44100);
        EXPECT_GT(set.GetNumber(keys::kBitRate, -1), 0);
        EXPECT_EQ(set.GetText(keys::kDlnaProfile), c.profile);
        // Sound has no picture, so size and orientation have to be missing, not 0 or 1.
        EXPECT_FALSE(set.Contains(keys::kWidth));
        EXPECT_FALSE(set.Contains(keys::kOrientation));
        // The view makes this a comparison of characters; two const char pointers would be
        // compared by address. The remaining tags are checked for this one file.
        if (std::string_view(c.file) == "tagged.mka") {
            EXPECT_EQ(set.GetText(keys::kAlbum), test::kFixtureAlbum);
            EXPECT_EQ(set.GetText(keys::kGenre), test::kFixtureGenre);
            EXPECT_EQ(set.GetText(keys::kAlbumArtist), test::kFixtureAlbumArtist);
            EXPECT_EQ(set.GetText(keys::kComposer), test::kFixtureComposer);
            EXPECT_EQ(set.GetNumber(keys::kTrack, -1), test::kFixtureTrack);
            EXPECT_EQ(set.GetText(keys::kDate), test::kFixtureDate);
            EXPECT_EQ(set.GetNumber(keys::kAudioChannels, -1), 2);
        }
    }
    const MediaPropertySet dsd = CreateMediaPropertySet(VisualFixtures::Get().Path("plain.dsf"));
    EXPECT_EQ(dsd.GetNumber(keys::kItemClass, -1), 5);
    EXPECT_EQ(dsd.GetNumber(keys::kDuration, -1), 1);
    // DSD samples are single bits at a high rate: 2822400 is 64 times 44100. Two channels make
    // 5644800 bits per second, and the check below allows a thirtieth of that, 188160, either way.
    EXPECT_EQ(dsd.GetNumber(keys::kSampleFreq, -1), 2822400);
    EXPECT_EQ(dsd.GetNumber(keys::kAudioChannels, -1), 2);
    EXPECT_NEAR(dsd.GetNumber(keys::kBitRate, -1), 2 * 2822400, 2 * 2822400 / 30);
    // Without tags there is no song title at all, and the general title falls back to the file
    // name.
    const MediaPropertySet plain = CreateMediaPropertySet(VisualFixtures::Get().Path("plain.aac"));
    EXPECT_FALSE(plain.Contains(keys::kSongTitle));
    EXPECT_EQ(plain.GetText(keys::kTitle), "plain");
    EXPECT_EQ(plain.GetNumber(keys::kAudioChannels, -1), 1);
}

TEST(VideoReaderTest, FilesBrokenOffOrOfAnotherKindAreCataloguedByTheirName) {
    const test::TempDir dir;
    // The stream is a temporary and closes at the end of its statement, so the bytes are on disk
    // before the path is returned. Empty bytes still create the file, which the "empty.webm" case
    // needs.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return (dir.path() / name).string();
    };
    // Goes through write, so a fixture's content ends up in the temporary directory under a name
    // whose extension does not fit it.
    const auto copy = [&](const std::string& fixture, const std::string& name) {
        std::ifstream in(VisualFixtures::Get().Path(fixture), std::ios::binary);
        return write(name, std::string(std::istreambuf_iterator<char>(in), {}));
    };
    // An MP4 whose index is at its end, cut before it; a playlist, which
    // FFmpeg would follow to other files, named as a film; noise; a JPEG.
    const std::string paths[] = {
        VisualFixtures::Get().Path("cut-tagged.mp4"),
        write("list.mkv", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n/etc/passwd\n"),
        write("noise.avi", std::string(5000, '\x5A')),
        copy("plain.jpg", "picture.ts"),
        write("empty.webm", ""),
    };
    // All of these have film extensions and so keep class 6, yet none may give film values. The
    // JPEG named "picture.ts" does hold a picture with a size, and even that must not be reported.
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const MediaPropertySet set = CreateMediaPropertySet(path);
        EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 6);
        EXPECT_FALSE(set.GetText(keys::kTitle).empty());
        EXPECT_FALSE(set.Contains(keys::kDuration));
        EXPECT_FALSE(set.Contains(keys::kWidth));
        EXPECT_FALSE(set.Contains(keys::kDlnaProfile));
    }
    // What a cut file still holds in its first bytes is all it gives; each
    // of them ends, titled by its name.
    for (const std::string& name : VisualFixtures::Get().Names()) {
        // The prefix picks the shortened fixtures by name, so a new one is covered here as soon as
        // its name starts with "cut-".
        if (!name.starts_with("cut-"))
            continue;
        const MediaPropertySet set = CreateMediaPropertySet(VisualFixtures::Get().Path(name));
        EXPECT_EQ(set.GetText(keys::kTitle), std::filesystem::path(name).stem().string()) << name;
        // The fallback of 0 lets a file without a play time pass. One whose header survived may
        // still state the full length, but no more than that.
        EXPECT_LE(set.GetNumber(keys::kDuration, 0), test::kFilmSeconds) << name;
    }
}

TEST(VideoReaderTest, ExtensionsInAnyCase) {
    // Extensions are given without their dot, in mixed case. In the second list "mp" shows that
    // the beginning of a known extension does not match, and the empty one stands for a file
    // without any.
    for (const char* extension : {"mp4", "MKV", "WebM", "ts", "M2TS", "mts", "vob", "flv", "aac",
                                  "mka", "dsf", "dvr-ms", "mpeg2"})
        EXPECT_TRUE(IsVideoReaderExtension(extension)) << extension;
    for (const char* extension : {"mp3", "flac", "m4a", "jpg", "txt", "", "mp"})
        EXPECT_FALSE(IsVideoReaderExtension(extension)) << extension;

    const test::TempDir dir;
    // The same rule through the whole path: a width can come only from reading the film, so
    // finding it shows that the upper-case name still reached the reader. If the fixture were
    // missing, copy_file would throw and fail the test.
    const auto upper = dir.path() / "Holiday.MP4";
    std::filesystem::copy_file(VisualFixtures::Get().Path("plain.mp4"), upper);
    EXPECT_EQ(CreateMediaPropertySet(upper.string()).GetNumber(keys::kWidth, -1), test::kFilmWidth);
}

}  // namespace
}  // namespace kivo::metadata
