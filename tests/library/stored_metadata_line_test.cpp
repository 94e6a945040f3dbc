/*
 * Checks the text form of a file's stored metadata, where each field ends in a line feed and its
 * position alone tells which field it is. Values pass from a MediaPropertySet through
 * StoredMetadataLineFrom into a StoredMetadataLine, FormatStoredMetadataLine turns that into text,
 * and ParseStoredMetadataLine reads it back or yields nothing. The writer puts out twenty fields,
 * while the reader also takes shorter lines from twelve fields up and longer ones. So a field must
 * keep its place, and a new one can only go at the end. The tests share no state.
 */
#include "server/library/stored_metadata_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/metadata/media_property_set.h"

namespace kivo::library {
namespace {

namespace keys = metadata::keys;

// An absent number is written as -1, an absent extension as "<>" and other absent texts as empty
// lines; thumbnail falls back to 0, and the closing 4 is the readers' revision.
TEST(StoredMetadataLine, AbsentKeysTakeTheirDefaults) {
    metadata::MediaPropertySet empty;
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(empty)),
              "0\n-1\n<>\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n\n"
              "\n-1\n\n\n\n-1\n0\n4\n");
}

TEST(StoredMetadataLine, Mp3ValuesLandInTheirFields) {
    metadata::MediaPropertySet set;
    set.AddNumber64(keys::kFileSize, 4000000);
    set.AddText(keys::kExtension, "mp3");
    set.AddNumber(keys::kDuration, 245);
    set.AddNumber(keys::kBitRate, 128000);
    set.AddNumber(keys::kSampleFreq, 44100);
    set.AddNumber(keys::kAudioChannels, 2);
    set.AddText(keys::kDlnaProfile, "MP3");
    set.AddNumber(keys::kTrack, 7);
    set.AddText(keys::kDate, "1971");
    set.AddText(keys::kAlbumArtist, "Various");
    set.AddText(keys::kComposer, "Bach");
    // Keys not set still take up a line: the two -1 before 245 are width and height, which keeps
    // the duration in sixth place.
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(set)),
              "0\n4000000\nmp3\n-1\n-1\n245\n128000\n-1\n-1\n44100\n2\n\n"
              "MP3\n7\n1971\nVarious\nBach\n-1\n0\n4\n");
}

TEST(StoredMetadataLine, SizesBeyondThirtyTwoBitsStayWhole) {
    metadata::MediaPropertySet set;
    set.AddNumber64(keys::kFileSize, 5000000000);
    // Thirteen characters are "0", a line feed, the ten digits and a line feed. Cut to 32 bits,
    // the size would read 705032704.
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(set)).substr(0, 13),
              "0\n5000000000\n");
}

// A line feed and a carriage return each turn into one "?". Kept as they are, the two line feeds
// here would make 22 lines and shift the fields after them.
TEST(StoredMetadataLine, LineBreaksInTextsCannotAddLines) {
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
TEST(StoredMetadataLine, ALineLongerThanItsBufferIsWrittenWholeAndReadsBack) {
    StoredMetadataLine line;
    line.extension = std::string(255, 'e');
    line.albumartist = std::string(1000, 'a');
    line.composer = std::string(1000, 'c');
    // Orientation is written after the long texts, so reading 6 back shows that the end of the
    // line survived.
    line.orientation = 6;
    const std::string text = FormatStoredMetadataLine(line);
    EXPECT_GT(text.size(), kStoredMetadataLineBufferSize);
    const auto parsed = ParseStoredMetadataLine(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->extension, line.extension);
    EXPECT_EQ(parsed->composer, line.composer);
    EXPECT_EQ(parsed->orientation, 6);
    EXPECT_EQ(parsed->thumbnail, 0);
}

TEST(StoredMetadataLine, ParsesWhatItFormatsAndRejectsOtherText) {
    StoredMetadataLine line;
    line.filesize = 51234;
    line.extension = "jpg";
    line.width = 640;
    line.height = 480;
    const auto parsed = ParseStoredMetadataLine(FormatStoredMetadataLine(line));
    // Must stop the test on failure, since the checks below dereference the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->filesize, 51234);
    EXPECT_EQ(parsed->extension, "jpg");
    EXPECT_EQ(parsed->width, 640);
    EXPECT_EQ(parsed->height, 480);
    EXPECT_EQ(parsed->duration, -1);
    EXPECT_EQ(parsed->protection, "");

    // Too few lines, a bad number in any numeric field or an unended last field rejects the whole
    // text; no partly filled result comes back.
    for (const char* bad : {"", "3", "0\n1\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n",  // eleven lines
                            "0\nx\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n\n",
                            // a later numeric field that is no number
                            "0\n1\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n\nJPEG_SM\nseven\n",
                            // no line feed after the last field
                            "0\n1\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n\nJPEG_SM"}) {
        EXPECT_FALSE(ParseStoredMetadataLine(bad)) << bad;
    }
}

TEST(StoredMetadataLine, LinesOfEveryAgeRead) {
    struct Case {
        const char* name;
        std::string text;
        const char* profile;
        int32_t track;
        const char* composer;
        int32_t thumbnail;
        int32_t readers;  // the revision of the readers that wrote it
    };
    const std::string old12 = "0\n51234\njpg\n640\n480\n-1\n-1\n-1\n-1\n-1\n-1\n\n";
    // Adds fields thirteen to seventeen: profile, track, date, album artist and composer.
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
    // Without a twentieth field the count decides the revision: 12 or 13 fields give 1, 17 or 18
    // give 2, and 19 give 3. From twenty on, the written number counts, even one above the current
    // 4.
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

TEST(StoredMetadataLine, ParsesEveryFieldItFormats) {
    StoredMetadataLine line;
    line.filesize = 9;
    line.extension = "flac";
    // An empty text in mid-line must keep its own line, or the track would be read as the profile.
    line.dlnaprofile = "";
    line.track = 12;
    line.date = "2004-05-06";
    // Bytes above 0x7F must come back unchanged; only line breaks are replaced.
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

}  // namespace
}  // namespace kivo::library
