/*
 * Reads small fixtures made with ffmpeg and compares tags, stream values and covers with what each
 * format can hold. Describe calls one reader directly, so a missing tag shows as a missing key;
 * CreateMediaPropertySet runs the whole extraction, which also fills in a title from the file
 * name. Broken, misnamed and concurrently read files are covered as well.
 */
#include "server/metadata/audio_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/metadata/metadata_extraction.h"
#include "server/metadata/mp3_reader.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/param_name.h"
#include "tests/support/temp_dir.h"

namespace kivo::metadata {
namespace {

using test::MediaFixtures;

// What a tagged fixture of one format gives. A null text: the format (as
// ffmpeg writes it) does not carry that field.
struct FormatCase {
    const char* file;
    // False leaves the two fields unchecked; it does not demand that they are absent. A null date,
    // in contrast, must be absent.
    bool albumArtistAndComposer;
    const char* date;
    int sampleRate;
    int bitsPerSample;    // -1: not a property of the format
    const char* profile;  // DLNA.ORG_PN, "" for none
    bool cover;
    // False skips both the duration and the bit rate.
    bool duration = true;
};

// GoogleTest finds this by the argument's type and uses it to print a case; without it, the struct
// would appear as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.file;
}

// Picks the reader as the extension says, with a case-sensitive comparison: "mp3" has a reader of
// its own, and anything else goes to ReadAudioMetadata. The cover is optional; null means the
// caller does not want it.
MediaPropertySet Describe(const std::string& path, EmbeddedPicture* cover = nullptr) {
    MediaPropertySet set;
    // A path without a dot would be taken whole, because npos + 1 wraps to 0.
    const std::string extension = path.substr(path.rfind('.') + 1);
    if (extension == "mp3") {
        ReadMp3Metadata(set, path, cover);
    } else {
        ReadAudioMetadata(set, path, extension, cover);
    }
    return set;
}

class TaggedAudioTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TaggedAudioTest, ReadsTheTagsAndTheStream) {
    const FormatCase& c = GetParam();
    const std::string path = MediaFixtures::Get().Path(c.file);
    // An empty path means the fixture could not be made; stopping here keeps that apart from a
    // fault in the reader.
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << c.file;
    EmbeddedPicture cover;
    const MediaPropertySet set = Describe(path, &cover);

    // The fallback "?" differs from the fixture's texts, so a missing tag fails here just as a
    // wrong one does.
    EXPECT_EQ(set.GetText(keys::kSongTitle, "?"), test::kFixtureTitle);
    EXPECT_EQ(set.GetText(keys::kArtist, "?"), test::kFixtureArtist);
    EXPECT_EQ(set.GetText(keys::kAlbum, "?"), test::kFixtureAlbum);
    EXPECT_EQ(set.GetText(keys::kGenre, "?"), test::kFixtureGenre);
    EXPECT_EQ(set.GetNumber(keys::kTrack, -1), test::kFixtureTrack);
    if (c.date != nullptr) {
        EXPECT_EQ(set.GetText(keys::kDate, "?"), c.date);
    } else {
        EXPECT_FALSE(set.Contains(keys::kDate));
    }
    if (c.albumArtistAndComposer) {
        EXPECT_EQ(set.GetText(keys::kAlbumArtist, "?"), test::kFixtureAlbumArtist);
        EXPECT_EQ(set.GetText(keys::kComposer, "?"), test::kFixtureComposer);
    }
    if (c.duration) {
        EXPECT_EQ(set.GetNumber(keys::kDuration, -1), 1);
        EXPECT_GT(set.GetNumber(keys::kBitRate, -1), 0);
    }
    EXPECT_EQ(set.GetNumber(keys::kSampleFreq, -1), c.sampleRate);
    EXPECT_EQ(set.GetNumber(keys::kAudioChannels, -1), 1);
    // For formats without this property, -1 is both the fallback and the expected value, so the
    // key may simply be missing. The profile below works alike with an empty text.
    EXPECT_EQ(set.GetNumber(keys::kBitsPerSample, -1), c.bitsPerSample);
    EXPECT_EQ(set.GetText(keys::kDlnaProfile, ""), c.profile);
    if (c.cover) {
        // The cover ffmpeg put in: a JPEG.
        ASSERT_GT(cover.bytes.size(), 4u);
        // FF D8 FF is how a JPEG file starts. The size was checked first, so three bytes are there
        // to compare.
        EXPECT_EQ(cover.bytes.substr(0, 3), "\xFF\xD8\xFF");
    } else {
        EXPECT_TRUE(cover.bytes.empty());
    }
}

// Each row is one container with the values its stream really has. Opus reports 48000 because it
// always decodes at that rate. The sample size is expected from the lossless formats and from WMA.
// A profile is named for the M4A, WMA and MP3 files only; the WAV file gets none at 8000 Hz.
INSTANTIATE_TEST_SUITE_P(
    Formats, TaggedAudioTest,
    ::testing::Values(
        FormatCase{"tagged.flac", true, test::kFixtureDate, 44100, 16, "", true},
        FormatCase{"tagged.m4a", true, test::kFixtureDate, 44100, -1, "AAC_ISO_320", true},
        FormatCase{"tagged.opus", true, test::kFixtureDate, 48000, -1, "", false},
        FormatCase{"tagged.ogg", true, test::kFixtureDate, 44100, -1, "", false},
        // Ogg FLAC as ffmpeg writes it states no length.
        FormatCase{"tagged.oga", true, test::kFixtureDate, 44100, 16, "", false, false},
        // RIFF INFO holds the year only, and no album artist or composer.
        FormatCase{"tagged.wav", false, "2004-01-01", 8000, 16, "", false},
        FormatCase{"tagged.aiff", true, test::kFixtureDate, 8000, 16, "", false},
        FormatCase{"tagged.wv", true, test::kFixtureDate, 8000, 16, "", false},
        // ffmpeg writes the date of WMA under a name no player reads.
        FormatCase{"tagged.wma", true, nullptr, 44100, 16, "WMABASE", false},
        FormatCase{"tagged.mp3", true, test::kFixtureDate, 44100, -1, "MP3", true}),
    kivo::test::PrintedName());

TEST(AudioReaderTest, UntaggedFilesGiveStreamValuesOnly) {
    for (const char* name : {"plain.flac", "plain.m4a", "plain.opus", "plain.wav"}) {
        const std::string path = MediaFixtures::Get().Path(name);
        ASSERT_FALSE(path.empty()) << name;
        const MediaPropertySet set = Describe(path);
        for (const char* key : {keys::kSongTitle, keys::kArtist, keys::kAlbum, keys::kGenre,
                                keys::kTrack, keys::kDate}) {
            // The keys must be absent, not present with an empty value; the stream's own values
            // are expected all the same.
            EXPECT_FALSE(set.Contains(key)) << name << " " << key;
        }
        EXPECT_EQ(set.GetNumber(keys::kDuration, -1), 1) << name;
        EXPECT_EQ(set.GetNumber(keys::kAudioChannels, -1), 1) << name;

        // The whole extraction then takes the title from the file name.
        const MediaPropertySet whole = CreateMediaPropertySet(path);
        EXPECT_EQ(whole.GetText(keys::kTitle), "plain") << name;
        EXPECT_EQ(whole.GetNumber(keys::kItemClass, -1), 5) << name;
    }
}

TEST(AudioReaderTest, TextsBeyondAsciiArriveAsUtf8) {
    // The two files take different readers, and ID3v2 may store text in other encodings than the
    // UTF-8 of FLAC's comments. Both must end in the same UTF-8 text.
    for (const char* name : {"unicode.flac", "unicode.mp3"}) {
        const std::string path = MediaFixtures::Get().Path(name);
        ASSERT_FALSE(path.empty()) << name;
        const MediaPropertySet set = Describe(path);
        EXPECT_EQ(set.GetText(keys::kSongTitle), test::kFixtureUnicodeTitle) << name;
        EXPECT_EQ(set.GetText(keys::kArtist), test::kFixtureUnicodeArtist) << name;
    }
}

TEST(AudioReaderTest, LongTitlesAreCutToThirtyCharacters) {
    const MediaPropertySet set = Describe(MediaFixtures::Get().Path("long.flac"));
    // The cut falls after exactly 30 characters, even inside a word, and nothing is added to mark
    // it.
    EXPECT_EQ(set.GetText(keys::kSongTitle), "A Title Of Forty-Five Characte");
}

TEST(AudioReaderTest, FilesBrokenOffEarlyAreCataloguedByTheirName) {
    // The start of each tagged file only: whatever the reader makes of it,
    // the extraction ends, and the title comes from the tags if they were
    // whole, else from the name.
    for (const std::string& name : MediaFixtures::Get().Names()) {
        // rfind with position 0 tests for the prefix, so only the shortened fixtures go on.
        if (name.rfind("cut-", 0) != 0) {
            continue;
        }
        const MediaPropertySet set = CreateMediaPropertySet(MediaFixtures::Get().Path(name));
        EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 5) << name;
        // The title comes from the file name for each of these files, whether or not the song
        // title survived.
        EXPECT_EQ(set.GetText(keys::kTitle), "cut-tagged") << name;
        EXPECT_GT(set.GetNumber64(keys::kFileSize, -1), 0) << name;
        // The song title may be lost with the end of the file, but if it is there it must be
        // complete, not a fragment.
        if (set.Contains(keys::kSongTitle)) {
            EXPECT_EQ(set.GetText(keys::kSongTitle), test::kFixtureTitle) << name;
        }
    }
}

TEST(AudioReaderTest, ExtensionsInAnyCaseAndOnlyTheirOwnFormat) {
    const test::TempDir dir;
    const auto upper = dir.path() / "Loud.FLAC";
    std::filesystem::copy_file(MediaFixtures::Get().Path("tagged.flac"), upper);
    // Goes through the whole extraction, since Describe passes the extension on as it is written.
    EXPECT_EQ(CreateMediaPropertySet(upper.string()).GetText(keys::kSongTitle),
              test::kFixtureTitle);

    // An Opus file named .flac is no FLAC file: nothing is read from it.
    const auto wrong = dir.path() / "wrong.flac";
    // The extension alone picks the format to read; the content is not searched for another one.
    // The file is still catalogued, under its name.
    std::filesystem::copy_file(MediaFixtures::Get().Path("tagged.opus"), wrong);
    const MediaPropertySet set = CreateMediaPropertySet(wrong.string());
    EXPECT_FALSE(set.Contains(keys::kSongTitle));
    EXPECT_FALSE(set.Contains(keys::kDuration));
    EXPECT_EQ(set.GetText(keys::kTitle), "wrong");

    EXPECT_TRUE(IsTagLibAudioExtension("OGA"));
    EXPECT_FALSE(IsTagLibAudioExtension("mp3"));  // the MP3 reader's
    EXPECT_FALSE(IsTagLibAudioExtension("mkv"));
}

TEST(AudioReaderTest, ReadsOnSeveralThreadsAtOnce) {
    const std::vector<std::string> names = {"tagged.flac", "tagged.m4a", "tagged.opus",
                                            "tagged.wma"};
    // One counter for each thread, so no lock is needed: separate int elements can be written at
    // the same time, which would not hold for vector<bool>.
    std::vector<int> wrong(names.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < names.size(); ++t) {
        // The index is captured by value, because the loop changes t while earlier threads still
        // run.
        threads.emplace_back([&, t] {
            const std::string path = MediaFixtures::Get().Path(names[t]);
            for (int round = 0; round < 10; ++round) {
                if (Describe(path).GetText(keys::kSongTitle) != test::kFixtureTitle) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Compared only after all threads have been joined, so the counters are final and a failure is
    // reported from the main thread. The slot that is not 0 tells which format went wrong.
    EXPECT_EQ(wrong, std::vector<int>(names.size(), 0));
}

}  // namespace
}  // namespace kivo::metadata
