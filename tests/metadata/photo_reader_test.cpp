/*
 * Checks how photo files and their EXIF blocks become media properties. The first tests hand text
 * and raw blocks straight to ExifDateText and AddExifValues; the later ones run
 * CreateMediaPropertySet over picture fixtures on disk and compare the set that comes back. In
 * both halves a value the input does not hold has to be absent from the set, not filled in. A
 * photo that is cut, or whose content belongs to another extension, still has to come back with
 * the photo item class and a title made from its file name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "server/metadata/exif_reader.h"
#include "server/metadata/metadata_extraction.h"
#include "tests/support/temp_dir.h"
#include "tests/support/visual_fixtures.h"

namespace kivo::metadata {
namespace {

using test::VisualFixtures;

// Reads the file in binary mode, so that no byte is changed on the way; the empty braces are the
// end-of-stream iterator. A file that cannot be opened gives an empty string, not an error.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A refused date comes back as empty text. Date and time are judged apart: a month 13 or a day 32
// loses everything, an hour 24 loses just the time. Second 60 passes, as a leap second may have
// it, and dashes in place of the colons are refused.
TEST(ExifDateTextTest, TheCameraFormBecomesTheDidlForm) {
    struct Case {
        const char* exif;
        const char* date;
    };
    for (const Case& c : {
             // Refused first: blanks and zeros for "not set", bad numbers.
             Case{"", ""},
             Case{"    :  :     :  :  ", ""},
             Case{"0000:00:00 00:00:00", ""},
             Case{"2019:13:01 10:00:00", ""},
             Case{"2019:00:10 10:00:00", ""},
             Case{"2019:07:32 10:00:00", ""},
             Case{"2019-07-14 18:30:05", ""},
             Case{"19:07:14", ""},
             Case{"2019:07:14 18:30:05", "2019-07-14T18:30:05"},
             Case{"1999:12:31 23:59:60", "1999-12-31T23:59:60"},
             // A date with a time that is none keeps the date.
             Case{"2019:07:14 24:00:00", "2019-07-14"},
             Case{"2019:07:14   :  :  ", "2019-07-14"},
             Case{"2019:07:14", "2019-07-14"},
         }) {
        EXPECT_EQ(ExifDateText(c.exif), c.date) << "'" << c.exif << "'";
    }
}

TEST(ExifReaderTest, ADateIsNeverMadeUpForABlockWithoutOne) {
    MediaPropertySet set;
    // The blank date must not take the orientation down with it: the two values of one block are
    // kept or dropped independently.
    AddExifValues(set, test::MakeExifBlock("    :  :     :  :  ", 3), true);
    EXPECT_FALSE(set.Contains(keys::kDate));
    EXPECT_EQ(set.GetNumber(keys::kOrientation, -1), 3);

    MediaPropertySet withoutTurn;
    // The reverse case: orientation 0 lies outside the EXIF range of 1 to 8, so no key is stored
    // for it while the date is kept.
    AddExifValues(withoutTurn, test::MakeExifBlock("2001:02:03 04:05:06", 0), true);
    EXPECT_EQ(withoutTurn.GetText(keys::kDate), "2001-02-03T04:05:06");
    EXPECT_FALSE(withoutTurn.Contains(keys::kOrientation));

    // Not an EXIF block at all, or a damaged one.
    for (const std::string& block :
         {std::string(), std::string("Exif\0\0", 6), std::string("XMP data"),
          test::MakeExifBlock("2001:02:03 04:05:06", 6).substr(0, 20)}) {
        // A fresh set for each block keeps the checks independent. The second block is built with
        // an explicit length of 6, because its two closing zero bytes would otherwise end the
        // string early.
        MediaPropertySet none;
        AddExifValues(none, block, true);
        EXPECT_FALSE(none.Contains(keys::kDate));
        EXPECT_FALSE(none.Contains(keys::kOrientation));
    }
}

TEST(PhotoReaderTest, AJpegPhotoGivesItsDateTakenAndItsTurn) {
    const MediaPropertySet set = CreateMediaPropertySet(VisualFixtures::Get().Path("exif.jpg"));
    EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 4);
    EXPECT_EQ(set.GetText(keys::kDate), test::kExifDateTaken);
    EXPECT_EQ(set.GetNumber(keys::kOrientation, -1), test::kExifOrientation);
    // The size stays the stored picture's: the turn is the player's to make.
    EXPECT_EQ(set.GetNumber(keys::kWidth, -1), test::kFilmWidth);
    EXPECT_EQ(set.GetNumber(keys::kHeight, -1), test::kFilmHeight);
    EXPECT_EQ(set.GetText(keys::kDlnaProfile), "JPEG_SM");

    // The counterpart without EXIF: the size is still read, and both EXIF keys are missing
    // altogether instead of holding an empty text or a 0.
    const MediaPropertySet plain = CreateMediaPropertySet(VisualFixtures::Get().Path("plain.jpg"));
    EXPECT_EQ(plain.GetNumber(keys::kWidth, -1), test::kFilmWidth);
    EXPECT_FALSE(plain.Contains(keys::kDate));
    EXPECT_FALSE(plain.Contains(keys::kOrientation));
}

TEST(PhotoReaderTest, TodaysPhotoFormatsGiveTheirSize) {
    struct Case {
        const char* file;
        int width;
        int height;
        const char* date;
    };
    for (const Case& c : {
             Case{"tagged.webp", test::kFilmWidth, test::kFilmHeight, ""},
             Case{"tagged.avif", test::kFilmWidth, test::kFilmHeight, ""},
             Case{"plain.heic", test::kHeicWidth, test::kHeicHeight, ""},
             Case{"exif.heic", test::kHeicWidth, test::kHeicHeight, test::kExifDateTaken},
         }) {
        SCOPED_TRACE(c.file);
        const std::string path = VisualFixtures::Get().Path(c.file);
        // An empty path means the fixture could not be made. The assertion ends the whole test, so
        // the formats after it in the list are not tried either.
        ASSERT_FALSE(path.empty()) << "could not make " << c.file;
        const MediaPropertySet set = CreateMediaPropertySet(path);
        EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 4);
        EXPECT_EQ(set.GetNumber(keys::kWidth, -1), c.width);
        EXPECT_EQ(set.GetNumber(keys::kHeight, -1), c.height);
        // For the cases without a date this compares with empty text, which is what GetText has to
        // give for them.
        EXPECT_EQ(set.GetText(keys::kDate), c.date);
        // libheif shows the picture turned as the file asks: nothing is left
        // for a thumbnail maker to turn.
        EXPECT_FALSE(set.Contains(keys::kOrientation));
    }
}

TEST(PhotoReaderTest, PhotosBrokenOffOrMisnamedAreCataloguedByTheirName) {
    const test::TempDir dir;
    // Puts a fixture's bytes under a new name in the temporary directory. The stream is a
    // temporary, closed at the end of its statement, so the file is complete before its path is
    // returned.
    const auto copy = [&](const std::string& fixture, const std::string& name) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << Bytes(VisualFixtures::Get().Path(fixture));
        return path.string();
    };
    // Each kind under the others' names, and the cut copies.
    std::vector<std::string> paths = {copy("exif.heic", "heic.webp"), copy("tagged.webp", "w.avif"),
                                      copy("tagged.mp4", "film.heic"),
                                      copy("plain.jpg", "jpeg.heif")};
    for (const char* cut : {"cut-exif.jpg", "cut-exif.heic", "cut-tagged.webp", "cut-tagged.avif"})
        paths.push_back(VisualFixtures::Get().Path(cut));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        const MediaPropertySet set = CreateMediaPropertySet(path);
        // Even "film.heic", which holds an MP4, counts as a photo: the extension decides the
        // class, not the content.
        EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 4);
        // The title is the name without its last extension, so "heic.webp" gives "heic" and
        // "cut-exif.jpg" gives "cut-exif".
        EXPECT_EQ(set.GetText(keys::kTitle), std::filesystem::path(path).stem().string());
        // Whatever a whole header still told, never a made-up value.
        if (set.Contains(keys::kDate)) {
            EXPECT_EQ(set.GetText(keys::kDate), test::kExifDateTaken);
        }
        if (set.Contains(keys::kWidth)) {
            EXPECT_GT(set.GetNumber(keys::kWidth, -1), 0);
        }
    }
}

}  // namespace
}  // namespace kivo::metadata
