/*
 * Checks what a walk over a folder leaves in the catalog. Tests put real files into a temporary
 * media folder, share it, run one pass and then look rows up by path; whatever is to be found must
 * therefore be on disk before the pass. A file's row carries its details in Deserialization, one
 * field per line, while a folder's row keeps its item count in the same column. Two tests call
 * IngestFolder themselves, to cut a walk short or to repeat it over a catalog already filled, and
 * the last one checks the name and path helpers without any catalog.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "server/catalog/stored_metadata_line.h"
#include "server/library/ingest.h"
#include "tests/library/library_fixture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/visual_fixtures.h"

namespace kivo::test {
namespace {

using library::IngestFolder;
using library::kUnscannedDate;
using ::testing::HasSubstr;
using ::testing::Not;

class IngestTest : public LibraryFixture {
  protected:
    // Shares the media folder and walks it once, as the first pass does.
    void ShareAndPass(bool interactive = true) {
        // A failed ASSERT returns from this helper only: the pass is then left out, but the
        // calling test goes on to its own checks.
        ASSERT_EQ(Share(Media()), 1);
        Pass(interactive);
    }
};

TEST_F(IngestTest, JpegRowCarriesTheStoredMetadataLine) {
    Write("Holiday.jpg", JpegBytes(640, 480, 51234));
    ShareAndPass();

    auto row = Row(Media("Holiday.jpg"));
    ASSERT_TRUE(row);
    // Compared as one string, so a field added, dropped or moved fails here. Each field ends in a
    // newline: size 51234, extension, width and height follow the leading 0. Numbers without a
    // value are written as -1, texts without one stay empty. 640 by 480 is the largest picture the
    // DLNA profile JPEG_SM admits.
    EXPECT_EQ(row->Deserialization,
              // The last field: the photo is its own thumbnail picture.
              "0\n51234\njpg\n640\n480\n-1\n-1\n-1\n-1\n-1\n-1\n\nJPEG_SM\n-1\n\n\n\n-1\n1\n4\n");
    EXPECT_EQ(row->Class, catalog::kClassImage);
    EXPECT_EQ(row->Title, "Holiday");
    EXPECT_EQ(row->ParentKey, KeyOf(Media()));
    EXPECT_EQ(row->DateT, TimeOf(Media("Holiday.jpg")));
}

TEST_F(IngestTest, TodaysAudioFormatsTakeTheirTagsIntoRowAndLine) {
    struct Case {
        const char* fixture;
        const char* name;  // in the shared folder
        // Empty where no DLNA profile is to be stored, as for FLAC and Opus here.
        const char* profile;
    };
    const Case cases[] = {
        {"tagged.flac", "Someone - Song.flac", ""},
        {"tagged.m4a", "Someone - Song.m4a", "AAC_ISO_320"},
        {"tagged.opus", "Someone - Song.opus", ""},
        {"tagged.mp3", "Someone - Song.mp3", "MP3"},
    };
    for (const Case& c : cases) {
        const std::string from = MediaFixtures::Get().Path(c.fixture);
        // Stops the test with the fixture's name; copy_file would throw on an empty path.
        ASSERT_FALSE(from.empty()) << c.fixture;
        std::filesystem::copy_file(from, Media(c.name));
    }
    // Broken off after 300 bytes: catalogued by its name.
    std::filesystem::copy_file(MediaFixtures::Get().Path("cut-tagged.m4a"),
                               Media("Someone - Broken.m4a"));
    ShareAndPass();

    for (const Case& c : cases) {
        auto row = Row(Media(c.name));
        ASSERT_TRUE(row) << c.name;
        EXPECT_EQ(row->Title, kFixtureTitle) << c.name;
        EXPECT_EQ(row->Creator, kFixtureArtist) << c.name;
        EXPECT_EQ(row->Album, kFixtureAlbum) << c.name;
        EXPECT_EQ(row->Genre, kFixtureGenre) << c.name;
        EXPECT_EQ(row->Class, catalog::kClassAudio) << c.name;
        const auto line = catalog::ParseStoredMetadataLine(row->Deserialization);
        ASSERT_TRUE(line) << row->Deserialization;
        // Whole seconds.
        EXPECT_EQ(line->duration, 1) << c.name;
        EXPECT_EQ(line->track, kFixtureTrack) << c.name;
        EXPECT_EQ(line->date, kFixtureDate) << c.name;
        EXPECT_EQ(line->albumartist, kFixtureAlbumArtist) << c.name;
        EXPECT_EQ(line->composer, kFixtureComposer) << c.name;
        EXPECT_EQ(line->dlnaprofile, c.profile) << c.name;
    }
    // Without usable tags the name is split at " - ": "Someone - Broken.m4a" gives the creator
    // "Someone" and the title "Broken". The extension is dropped, and the class is still audio.
    auto broken = Row(Media("Someone - Broken.m4a"));
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->Title, "Broken");
    EXPECT_EQ(broken->Creator, "Someone");
    EXPECT_EQ(broken->Class, catalog::kClassAudio);
}

// Videos and photos share one table, in which -1 and the empty date mean that the line holds no
// such value.
TEST_F(IngestTest, FilmsAndPhotosTakeTheirStreamValuesIntoTheLine) {
    struct Case {
        const char* fixture;
        const char* name;  // in the shared folder
        int32_t itemClass;
        int32_t width;
        int32_t height;
        int32_t duration;
        int32_t channels;
        int32_t orientation;
        const char* date;
    };
    // The rotated film expects its sides exchanged, kFilmHeight as the width, together with
    // orientation 8; the other two whole films keep their sides and have orientation 1. The photo
    // with an EXIF orientation keeps its sides as well. The cut film has no stream values at all,
    // yet still gets a row as a video.
    const Case cases[] = {
        {"rotated.mp4", "Upright.mp4", catalog::kClassVideo, kFilmHeight, kFilmWidth, kFilmSeconds,
         2, 8, ""},
        {"tagged.mkv", "Film.mkv", catalog::kClassVideo, kFilmWidth, kFilmHeight, kFilmSeconds, 2,
         1, ""},
        {"tagged.ts", "Recording.ts", catalog::kClassVideo, kFilmWidth, kFilmHeight, kFilmSeconds,
         2, 1, ""},
        {"exif.jpg", "Beach.jpg", catalog::kClassImage, kFilmWidth, kFilmHeight, -1, -1,
         kExifOrientation, kExifDateTaken},
        {"exif.heic", "Phone.heic", catalog::kClassImage, kHeicWidth, kHeicHeight, -1, -1, -1,
         kExifDateTaken},
        {"cut-tagged.mp4", "Broken.mp4", catalog::kClassVideo, -1, -1, -1, -1, -1, ""},
    };
    for (const Case& c : cases) {
        const std::string from = VisualFixtures::Get().Path(c.fixture);
        ASSERT_FALSE(from.empty()) << c.fixture;
        std::filesystem::copy_file(from, Media(c.name));
    }
    ShareAndPass();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = Row(Media(c.name));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Class, c.itemClass);
        // Unlike the tagged songs, these take their title from the file name: "Beach.jpg" becomes
        // "Beach".
        EXPECT_EQ(row->Title, std::filesystem::path(c.name).stem().string());
        EXPECT_EQ(row->UpdateTag, 0);
        const auto line = catalog::ParseStoredMetadataLine(row->Deserialization);
        ASSERT_TRUE(line) << row->Deserialization;
        EXPECT_EQ(line->width, c.width);
        EXPECT_EQ(line->height, c.height);
        EXPECT_EQ(line->duration, c.duration);
        EXPECT_EQ(line->audiochannels, c.channels);
        EXPECT_EQ(line->orientation, c.orientation);
        EXPECT_EQ(line->date, c.date);
        // The exact bit rate is left open. It only has to be there when a duration is: photos and
        // the cut film, with duration -1, must not show a positive one.
        EXPECT_EQ(line->bitrate > 0, c.duration > 0) << line->bitrate;
    }
}

// Tags and file name disagree on purpose, so the row tells which of them was used: "Real Title"
// from the tag, not "Song" from the name. The second file has no tag texts and must fall back to
// its name.
TEST_F(IngestTest, Mp3RowTakesTagTextsAndStreamValues) {
    Write("Artist - Song.mp3", Mp3Bytes({"Real Title", "Real Artist", "Real Album"}, 400));
    Write("Band - Untagged.mp3", Mp3Bytes({}, 40));
    ShareAndPass();

    auto tagged = Row(Media("Artist - Song.mp3"));
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->Title, "Real Title");
    EXPECT_EQ(tagged->Creator, "Real Artist");
    EXPECT_EQ(tagged->Album, "Real Album");
    EXPECT_EQ(tagged->Class, catalog::kClassAudio);
    auto line = catalog::ParseStoredMetadataLine(tagged->Deserialization);
    ASSERT_TRUE(line) << tagged->Deserialization;
    EXPECT_EQ(line->filesize,
              static_cast<int64_t>(std::filesystem::file_size(Media("Artist - Song.mp3"))));
    EXPECT_EQ(line->extension, "mp3");
    EXPECT_EQ(line->width, -1);
    EXPECT_EQ(line->bitrate, 128000);
    EXPECT_EQ(line->samplefreq, 44100);
    EXPECT_EQ(line->audiochannels, 2);
    // 400 frames of 1152 samples at 44100 Hz last about 10.4 seconds; the bounds leave room for
    // rounding either way.
    EXPECT_GE(line->duration, 9);
    EXPECT_LE(line->duration, 11);
    EXPECT_EQ(line->colordepth, -1);

    auto untagged = Row(Media("Band - Untagged.mp3"));
    ASSERT_TRUE(untagged);
    EXPECT_EQ(untagged->Title, "Untagged");
    EXPECT_EQ(untagged->Creator, "Band");
    EXPECT_EQ(untagged->Album, "");
}

TEST_F(IngestTest, CountsItemsPerFolderAndNamesSubfolders) {
    Write("a.txt", "a");
    Write("b.png", PngBytes(16, 8, 200));
    Write("c.bin", "c");
    Write("empty.jpg", "");
    MakeDir("Live Shows");
    Write("Live Shows/one.txt", "1");
    Write("Live Shows/two.txt", "2");
    ShareAndPass();

    // a.txt, b.png and c.bin. The subfolder is not an item of its parent, and its two files count
    // only in its own row.
    EXPECT_EQ(CountOf(Media()), "3");
    auto sub = Row(Media("Live Shows"));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->Title, "Live Shows");
    EXPECT_EQ(sub->Class, catalog::kClassFolder);
    EXPECT_EQ(sub->ParentKey, KeyOf(Media()));
    EXPECT_EQ(sub->Deserialization, "2");
    EXPECT_EQ(sub->DateT, TimeOf(Media("Live Shows")));
    // The empty file gets no row and is not counted.
    EXPECT_FALSE(Row(Media("empty.jpg")));
    // The all-media container counts the five items as soon as the pass ends.
    EXPECT_EQ(DeserializationOfKey(1), "5");
    // Rows of media begin above key 13 (see MediaRows); these two lower keys are containers the
    // catalog has beforehand, each with one entry after this pass.
    EXPECT_EQ(DeserializationOfKey(9), "1");
    EXPECT_EQ(DeserializationOfKey(13), "1");
}

TEST_F(IngestTest, DotNamesAreSkippedAndReportedOnlyWhenInteractive) {
    struct Case {
        bool interactive;
        bool reported;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.interactive);
        // The catalog and the shares last for the whole test, so each round takes a new folder to
        // keep the rows of the other out of its checks.
        TempDir folder;
        WriteBytes((folder.path() / ".hidden").string(), "x");
        WriteBytes((folder.path() / ".notes.txt").string(), "notes");
        ASSERT_EQ(Share(folder.str()), 1);

        ::testing::internal::CaptureStderr();
        // Standard error is captured around the pass alone, so messages from sharing the folder
        // don't count.
        Pass(c.interactive);
        const std::string messages = ::testing::internal::GetCapturedStderr();

        const std::string expected =
            "Information: The following file has been ignored because its name is invalid: "
            ".hidden\n";
        if (c.reported) {
            EXPECT_THAT(messages, HasSubstr(expected));
        } else {
            // Stricter than the absence of the expected line: a quiet pass may not mention any
            // ignored file, whatever its name.
            EXPECT_THAT(messages, Not(HasSubstr("ignored")));
        }
        // "." itself is never reported.
        EXPECT_THAT(messages, Not(HasSubstr("invalid: .\n")));
        EXPECT_FALSE(Row((folder.path() / ".hidden").string()));
        EXPECT_TRUE(Row((folder.path() / ".notes.txt").string()));
        // Only .notes.txt counts; its second dot makes the name a valid one.
        EXPECT_EQ(CountOf(folder.str()), "1");
    }
}

TEST_F(IngestTest, NameOutsideTheEightBitFormIsSkippedAndLatinNamesKept) {
    Write("\xD0\x96uk.txt", "cyrillic");  // "Жuk.txt": U+0416 has no 8-bit form
    Write("caf\xC3\xA9.txt", "latin");    // "café.txt"
    Write("plain.txt", "plain");
    ShareAndPass();

    EXPECT_FALSE(Row(Media("\xD0\x96uk.txt")));
    // Nor may the row appear under a name with a substitute character in place of the letter.
    EXPECT_FALSE(Row(Media("?uk.txt")));
    auto latin = Row(Media("caf\xC3\xA9.txt"));
    ASSERT_TRUE(latin);
    // The title comes back as UTF-8, two bytes for the last letter, although the name has an 8-bit
    // form.
    EXPECT_EQ(latin->Title, "caf\xC3\xA9");
    EXPECT_TRUE(Row(Media("plain.txt")));
    EXPECT_EQ(CountOf(Media()), "2");
}

// Needs a temporary folder on a case-sensitive file system; elsewhere the second Write would
// overwrite the first file.
TEST_F(IngestTest, NamesDifferingOnlyInCaseAreTwoItems) {
    Write("Song.txt", "upper");
    Write("song.txt", "lower");
    ShareAndPass();

    EXPECT_TRUE(Row(Media("Song.txt")));
    EXPECT_TRUE(Row(Media("song.txt")));
    EXPECT_EQ(CountOf(Media()), "2");
}

TEST_F(IngestTest, FiveGigabyteSparseFileKeepsItsWholeSize) {
    // Both sizes need more than 32 bits. Cut to 32 bits, 5000000000 would read 705032704, and
    // 4294967296, which is 2^32, would read 0.
    for (const auto& [name, size] :
         {std::pair<std::string, off_t>{"big.avi", 5000000000}, {"exact4g.avi", 4294967296}}) {
        const int fd = ::open(Media(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Growing the file this way leaves a hole, so no gigabytes are written to disk.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    ShareAndPass();

    auto big = Row(Media("big.avi"));
    ASSERT_TRUE(big);
    // The file holds only zeros, so no stream values are found; the size, the extension and the
    // class, which follow from the name and the file's status, are still stored.
    EXPECT_EQ(big->Deserialization,
              "0\n5000000000\navi\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n\n\n-1\n\n\n\n-1\n0\n4\n");
    EXPECT_EQ(big->Class, catalog::kClassVideo);
    // Its low 32 bits are 0, but it is no empty file.
    auto exact = Row(Media("exact4g.avi"));
    ASSERT_TRUE(exact);
    EXPECT_EQ(catalog::ParseStoredMetadataLine(exact->Deserialization)->filesize, 4294967296);
}

// sub/loop leads to the media folder, which contains it; following it would go round through
// sub/loop/sub/loop without end. alias leads to sub, which does not contain it, so it is walked.
TEST_F(IngestTest, LinkBackToAnAncestorIsNotFollowed) {
    MakeDir("sub");
    Write("sub/a.txt", "a");
    std::filesystem::create_directory_symlink(Media(), Media("sub/loop"));
    std::filesystem::create_directory_symlink(Media("sub"), Media("alias"));
    ShareAndPass();

    EXPECT_FALSE(Row(Media("sub/loop")));
    // A link to a folder that is no ancestor is a folder like any other.
    EXPECT_TRUE(Row(Media("alias/a.txt")));
    // alias/loop is missing too: reached through alias, it still leads back to the media folder.
    EXPECT_EQ(MediaRows().size(), 5u);  // media, sub, sub/a.txt, alias, alias/a.txt
}

TEST_F(IngestTest, PathsBeyondTheBufferAreRefusedWhole) {
    // Each level adds 201 bytes; the files at the deepest levels do not fit.
    std::string relative;
    // A file at level n has a path 201 * (n + 1) + 6 bytes longer than the media folder's: 1212
    // more at level 5, 2418 more at level 11.
    for (int level = 0; level < 12; ++level) {
        relative += (level ? "/" : "") + std::string(200, static_cast<char>('a' + level));
        MakeDir(relative);
        Write(relative + "/f.txt", "x");
    }
    ShareAndPass();

    // Each level holds one file, so counting up from -1 ends at the level of the deepest file
    // kept. This relies on files being refused only from some depth downwards.
    int deepestKept = -1;
    for (const catalog::CatalogRow& row : MediaRows()) {
        EXPECT_LT(row.Path.size(), library::kPathBufferSize);
        if (row.Class == catalog::kClassOther)
            ++deepestKept;
    }
    // The exact level depends on the length of the temporary folder's path, so only a range is
    // checked: levels 0 to 5 must be kept and the last one, 11, must not.
    EXPECT_GE(deepestKept, 5);
    EXPECT_LT(deepestKept, 11);
}

TEST_F(IngestTest, AbortedWalkLeavesTheFolderMarkedForTheNextWalk) {
    MakeDir("new");
    Write("new/a.txt", "a");
    Write("new/b.txt", "b");
    // No share is made here, so the parent row the new folder hangs under is inserted by hand.
    const int32_t parent =
        catalog_.InsertRow(13, "media", "", "", "", 1, false, "", Media(), 0, "");

    // Set before the walk begins, so the folder gets its row but none of its files is counted.
    std::atomic<bool> abort{true};
    library::IngestResult cut = IngestFolder(catalog_, abort, parent, "new", Media("new"), false);
    EXPECT_TRUE(cut.aborted);
    auto row = Row(Media("new"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Deserialization, "0");
    // Not the folder's real time: the marker tells that its contents have not been fully read. A
    // real time here would make the folder look finished.
    EXPECT_EQ(row->DateT, kUnscannedDate);

    abort = false;
    // With a name, the key is that of the parent and the folder gets a new row; without one, the
    // key is the folder's own row, which the walk then completes.
    library::IngestResult whole =
        IngestFolder(catalog_, abort, row->Key, std::nullopt, Media("new"), false);
    EXPECT_FALSE(whole.aborted);
    EXPECT_EQ(whole.itemCount, 2);
    EXPECT_EQ(CountOf(Media("new")), "2");
}

TEST_F(IngestTest, KnownEntriesAreCountedNotReadAgain) {
    Write("a.txt", "first");
    ShareAndPass();
    const int32_t folder = KeyOf(Media());
    const int32_t item = KeyOf(Media("a.txt"));
    // Written after the pass, so the second walk meets one known file and one new one.
    Write("b.txt", "second");

    std::atomic<bool> abort{false};
    library::IngestResult again =
        IngestFolder(catalog_, abort, folder, std::nullopt, Media(), false);
    // The count covers the known file as well as the new one. The unchanged key below shows that
    // a.txt kept its row instead of being deleted and inserted again.
    EXPECT_EQ(again.itemCount, 2);
    EXPECT_EQ(KeyOf(Media("a.txt")), item);
    // The media folder, a.txt and b.txt; a second row for a.txt would make it four.
    EXPECT_EQ(MediaRows().size(), 3u);
}

// A name is invalid when its only dot is the leading one, as in ".profile". A further dot makes it
// valid, so ".." passes this rule and has to be kept out of a walk by other means.
TEST(IngestNames, InvalidNameRuleAndJoin) {
    for (const auto& [name, invalid] : {std::pair<const char*, bool>{".", true},
                                        {".profile", true},
                                        {"..", false},
                                        {".notes.txt", false},
                                        {"a.txt", false},
                                        {"noext", false}}) {
        EXPECT_EQ(library::IsInvalidName(name), invalid) << name;
    }
    EXPECT_EQ(library::JoinPath("/music", "a.mp3"), "/music/a.mp3");
    // A folder path that already ends in a slash gets no second one, which covers the root as well
    // as "/music/".
    EXPECT_EQ(library::JoinPath("/", "a.mp3"), "/a.mp3");
    EXPECT_EQ(library::JoinPath("/music/", "a.mp3"), "/music/a.mp3");
}

}  // namespace
}  // namespace kivo::test
