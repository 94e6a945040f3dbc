/*
 * Feeds texts of one field a line to three functions: the writer, the strict parser, which gives
 * an empty result for a text it refuses, and the lenient reader, which always gives a value. The
 * first tests go through the writer and back, so both must agree on field order and on the line
 * feed that ends a field. Later ones use handwritten texts of several lengths, because rows
 * written with fewer fields must still read. The table at the end compares whole structs from the
 * lenient reader, defaults included.
 */
#include "server/catalog/stored_metadata_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::catalog {
namespace {

// A text field that kept its line feed would push the fields after it down a line, so the writer
// puts a question mark for each CR and LF. The count of line feeds must equal the number of
// fields, which also shows that the last field is ended by one.
TEST(StoredMetadataLineTest, LineBreaksInTextsCannotAddLines) {
    StoredMetadataLine line;
    line.extension = "a\nb\rc";
    line.composer = "two\nlines";
    const std::string text = FormatStoredMetadataLine(line);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              static_cast<std::ptrdiff_t>(kStoredMetadataFields));
    EXPECT_EQ(ParseStoredMetadataLine(text)->extension, "a?b?c");
    EXPECT_EQ(ParseStoredMetadataLine(text)->composer, "two?lines");
}

// Texts together longer than the line's buffer: a line cut at the buffer lost
// its last fields and its last line feed, so the row's values no longer read.
TEST(StoredMetadataLineTest, ALineLongerThanItsBufferIsWrittenWholeAndReadsBack) {
    StoredMetadataLine line;
    line.extension = std::string(255, 'e');
    line.albumartist = std::string(1000, 'a');
    line.composer = std::string(1000, 'c');
    line.orientation = 6;
    const std::string text = FormatStoredMetadataLine(line);
    // Guards the test itself: the three texts make 2255 bytes, and if the buffer constant grew
    // past the whole line, the checks below would no longer exercise the long path. Lengthen the
    // texts then.
    EXPECT_GT(text.size(), kStoredMetadataLineBufferSize);
    const auto parsed = ParseStoredMetadataLine(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->extension, line.extension);
    EXPECT_EQ(parsed->composer, line.composer);
    // Orientation and thumbnail stand after the long texts, so they are the first values a cut
    // would lose. Thumbnail was never set and reads back as its default, 0.
    EXPECT_EQ(parsed->orientation, 6);
    EXPECT_EQ(parsed->thumbnail, 0);
}

TEST(StoredMetadataLineTest, ParsesWhatItFormatsAndRejectsOtherText) {
    StoredMetadataLine line;
    line.filesize = 51234;
    line.extension = "jpg";
    line.width = 640;
    line.height = 480;
    const auto parsed = ParseStoredMetadataLine(FormatStoredMetadataLine(line));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->filesize, 51234);
    EXPECT_EQ(parsed->extension, "jpg");
    EXPECT_EQ(parsed->width, 640);
    EXPECT_EQ(parsed->height, 480);
    // Fields left unset are written too, as -1 or an empty line, so they come back as defaults and
    // the places of the others don't move.
    EXPECT_EQ(parsed->duration, -1);
    EXPECT_EQ(parsed->protection, "");

    // The strict parser needs at least twelve fields, a number in each numeric place and a line
    // feed after the last field. The second long text fails on its size "x", the third on "seven"
    // where the track number belongs, although its first twelve fields are good.
    for (const char* bad : {"", "3", "0\n1\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n",  // eleven lines
                            "0\nx\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n\n",
                            // a later numeric field that is no number
                            "0\n1\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n\nJPEG_SM\nseven\n",
                            // no line feed after the last field
                            "0\n1\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n\nJPEG_SM"}) {
        EXPECT_FALSE(ParseStoredMetadataLine(bad)) << bad;
    }
}

TEST(StoredMetadataLineTest, LinesOfEveryAgeRead) {
    struct Case {
        const char* name;
        std::string text;
        const char* profile;
        int32_t track;
        const char* composer;
        int32_t thumbnail;
        // Taken from the twentieth field when the text has one, otherwise worked out from the
        // count: 12 or 13 fields give 1, 17 or 18 give 2, and 19 give 3.
        int32_t readers;  // the revision of the readers that wrote it
    };
    // Twelve fields: a leading 0, size, extension, width, height, six numbers left at -1, and an
    // empty protection. The final empty line counts as a field, so dropping its line feed would
    // leave eleven and the text would be refused.
    const std::string old12 = "0\n51234\njpg\n640\n480\n-1\n-1\n-1\n-1\n-1\n-1\n\n";
    // Adds profile, track, date, album artist and composer, in that order. The cases below append
    // orientation, thumbnail and revision to it.
    const std::string old17 = old12 + "JPEG_SM\n3\n2001\nAA\nCC\n";
    const Case cases[] = {
        // Written before the later fields existed: they take their defaults,
        // and their number tells the readers' revision.
        {"twelve_fields", old12, "", -1, "", 0, 1},
        {"profile_only", old12 + "JPEG_SM\n", "JPEG_SM", -1, "", 0, 1},
        {"seventeen_fields", old17, "JPEG_SM", 3, "CC", 0, 2},
        {"eighteen_fields", old17 + "6\n", "JPEG_SM", 3, "CC", 0, 2},
        {"nineteen_fields", old17 + "6\n1\n", "JPEG_SM", 3, "CC", 1, 3},
        {"all_fields", old17 + "6\n1\n4\n", "JPEG_SM", 3, "CC", 1, 4},
        {"a_later_revision", old17 + "6\n1\n9\n", "JPEG_SM", 3, "CC", 1, 9},
        // Fields a later version may add are passed over.
        {"future_fields", old17 + "6\n1\n5\nnew\n42\n", "JPEG_SM", 3, "CC", 1, 5},
    };
    for (const Case& c : cases) {
        const auto line = ParseStoredMetadataLine(c.text);
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(line->width, 640) << c.name;
        EXPECT_EQ(line->dlnaprofile, c.profile) << c.name;
        EXPECT_EQ(line->track, c.track) << c.name;
        EXPECT_EQ(line->composer, c.composer) << c.name;
        EXPECT_EQ(line->thumbnail, c.thumbnail) << c.name;
        EXPECT_EQ(line->readers, c.readers) << c.name;
    }
    // The revision is a number like the other numeric fields.
    EXPECT_FALSE(ParseStoredMetadataLine(old17 + "6\n1\nfour\n"));
}

TEST(StoredMetadataLineTest, ParsesEveryFieldItFormats) {
    StoredMetadataLine line;
    line.filesize = 9;
    line.extension = "flac";
    // An empty text in the middle still takes a line. If the writer left it out, the track number
    // would be read as the profile and the later fields would each be one place off.
    line.dlnaprofile = "";
    line.track = 12;
    line.date = "2004-05-06";
    line.albumartist = "Caf\xC3\xA9 Trio";
    line.composer = "Satie";
    line.orientation = 8;
    line.thumbnail = 1;
    const auto parsed = ParseStoredMetadataLine(FormatStoredMetadataLine(line));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->track, 12);
    EXPECT_EQ(parsed->date, "2004-05-06");
    EXPECT_EQ(parsed->albumartist, "Caf\xC3\xA9 Trio");
    EXPECT_EQ(parsed->composer, "Satie");
    EXPECT_EQ(parsed->orientation, 8);
    EXPECT_EQ(parsed->thumbnail, 1);
}

// ---- The lenient reading ----

struct LineCase {
    // The text as stored, which may be cut short or hold fields that are not numbers.
    std::string Line;
    // Holds the field values only; the test body fills in the count and the revision before it
    // compares.
    StoredMetadataLine Expected;
    // A last field without its line feed counts, so "0\n77\nwav" holds 3, while a line feed at the
    // end opens no further one. Lines past the revision are not counted: the last case has 21
    // lines and expects 20.
    std::size_t Fields;  // how many fields the text holds
    int32_t Readers;     // the revision its readers had
};

// Takes the first twelve fields in the order of the line, without the leading 0, so a case can be
// checked against its text from left to right. Later fields keep their defaults.
StoredMetadataLine Meta(int64_t size, std::string ext, int32_t w, int32_t h, int32_t duration,
                        int32_t bitrate, int32_t depth, int32_t bits, int32_t freq,
                        int32_t channels, std::string protection) {
    StoredMetadataLine meta;
    meta.filesize = size;
    meta.extension = std::move(ext);
    meta.width = w;
    meta.height = h;
    meta.duration = duration;
    meta.bitrate = bitrate;
    meta.colordepth = depth;
    meta.bitspersample = bits;
    meta.samplefreq = freq;
    meta.audiochannels = channels;
    meta.protection = std::move(protection);
    return meta;
}

// Lays the seven later fields, profile to thumbnail, over the result of Meta, again in the order
// of the line.
StoredMetadataLine WithLater(StoredMetadataLine meta, std::string profile, int32_t track,
                             std::string date, std::string albumArtist, std::string composer,
                             int32_t orientation, int32_t thumbnail) {
    meta.dlnaprofile = std::move(profile);
    meta.track = track;
    meta.date = std::move(date);
    meta.albumartist = std::move(albumArtist);
    meta.composer = std::move(composer);
    meta.orientation = orientation;
    meta.thumbnail = thumbnail;
    return meta;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. It labels a case by its text alone.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << contentdirectory::CaseLabel(c.Line);
}

class ReadStoredMetadataLineTest : public testing::TestWithParam<LineCase> {};

// Equality covers the whole struct, so a value that lands in the wrong field fails even where the
// case expects just a default there.
TEST_P(ReadStoredMetadataLineTest, ReadsTheFields) {
    StoredMetadataLine expected = GetParam().Expected;
    expected.fields = GetParam().Fields;
    expected.readers = GetParam().Readers;
    EXPECT_EQ(ReadStoredMetadataLine(GetParam().Line), expected);
}

// Several of these texts are refused by the strict parser, such as "0\n77\nwav\n12" with four
// fields and no final line feed; here the 12 is still taken as the width. A bad field costs only
// itself: after "wide" for the width, the 3 is still read as the height.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadStoredMetadataLineTest,
    testing::Values(
        LineCase{"0\n51234\njpg\n640\n480\n-1\n-1\n24\n-1\n-1\n-1\n\n",
                 Meta(51234, "jpg", 640, 480, -1, -1, 24, -1, -1, -1, ""), 12, 1},
        LineCase{"0\n4000000\nmp3\n-1\n-1\n245\n128000\n-1\n-1\n44100\n2\n\n",
                 Meta(4000000, "mp3", -1, -1, 245, 128000, -1, -1, 44100, 2, ""), 12, 1},
        // Sizes are 64-bit.
        LineCase{"0\n5000000000\nmkv\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n-1\nDRM\n",
                 Meta(5000000000, "mkv", -1, -1, -1, -1, -1, -1, -1, -1, "DRM"), 12, 1},
        // Empty or cut short: the defaults (size 0, texts empty, numbers -1).
        LineCase{"", Meta(0, "", -1, -1, -1, -1, -1, -1, -1, -1, ""), 0, 1},
        LineCase{"0\n77\nwav", Meta(77, "wav", -1, -1, -1, -1, -1, -1, -1, -1, ""), 3, 1},
        LineCase{"0\n77\nwav\n12", Meta(77, "wav", 12, -1, -1, -1, -1, -1, -1, -1, ""), 4, 1},
        // A field that is not a number keeps its default.
        LineCase{"0\nlots\nogg\nwide\n3\n", Meta(0, "ogg", -1, 3, -1, -1, -1, -1, -1, -1, ""), 5,
                 1},
        LineCase{"0\n-1\n<>\n", Meta(-1, "<>", -1, -1, -1, -1, -1, -1, -1, -1, ""), 3, 1},
        // The fields of today's readers, after the first twelve.
        LineCase{"0\n9\nflac\n-1\n-1\n61\n900000\n-1\n16\n44100\n2\n\n"
                 "\n4\n1999-03-02\nVarious\nRavel\n-1\n1\n",
                 WithLater(Meta(9, "flac", -1, -1, 61, 900000, -1, 16, 44100, 2, ""), "", 4,
                           "1999-03-02", "Various", "Ravel", -1, 1),
                 19, 3},
        LineCase{"0\n9\njpg\n640\n480\n-1\n-1\n24\n-1\n-1\n-1\n\nJPEG_SM\n"
                 "-1\n2020-01-02T03:04:05\n\n\n6\n0\n",
                 WithLater(Meta(9, "jpg", 640, 480, -1, -1, 24, -1, -1, -1, ""), "JPEG_SM", -1,
                           "2020-01-02T03:04:05", "", "", 6, 0),
                 19, 3},
        // The cover of the folder.
        LineCase{"0\n9\nflac\n-1\n-1\n61\n900000\n-1\n16\n44100\n2\n\n"
                 "\n-1\n\n\n\n-1\n2\n",
                 WithLater(Meta(9, "flac", -1, -1, 61, 900000, -1, 16, 44100, 2, ""), "", -1, "",
                           "", "", -1, 2),
                 19, 3},
        // A later field that is cut short keeps its default.
        LineCase{
            "0\n9\nmp3\n-1\n-1\n3\n1\n-1\n-1\n1\n1\n\nMP3\ntr",
            WithLater(Meta(9, "mp3", -1, -1, 3, 1, -1, -1, 1, 1, ""), "MP3", -1, "", "", "", -1, 0),
            14, 1},
        // The revision field, and what a later version adds after it.
        LineCase{"0\n9\nflac\n-1\n-1\n61\n900000\n-1\n16\n44100\n2\n\n"
                 "\n-1\n\n\n\n-1\n2\n4\nnew\n",
                 WithLater(Meta(9, "flac", -1, -1, 61, 900000, -1, 16, 44100, 2, ""), "", -1, "",
                           "", "", -1, 2),
                 20, 4}),
    kivo::test::PrintedName());

}  // namespace
}  // namespace kivo::catalog
