#include "server/library/stored_metadata_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/metadata/media_property_set.h"

namespace kivo::library {
namespace {

namespace keys = metadata::keys;

TEST(StoredMetadataLine, AbsentKeysTakeTheirDefaults) {
    metadata::MediaPropertySet empty;
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(empty)),
              "0\n-1\n<>\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n\n");
}

TEST(StoredMetadataLine, Mp3ValuesLandInTheirFields) {
    metadata::MediaPropertySet set;
    set.AddNumber64(keys::kFileSize, 4000000);
    set.AddText(keys::kExtension, "mp3");
    set.AddNumber(keys::kDuration, 245);
    set.AddNumber(keys::kBitRate, 128000);
    set.AddNumber(keys::kSampleFreq, 44100);
    set.AddNumber(keys::kAudioChannels, 2);
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(set)),
              "0\n4000000\nmp3\n-1\n-1\n245\n128000\n-1\n-1\n44100\n2\n\n");
}

TEST(StoredMetadataLine, SizesBeyondThirtyTwoBitsStayWhole) {
    metadata::MediaPropertySet set;
    set.AddNumber64(keys::kFileSize, 5000000000);
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(set)).substr(0, 13),
              "0\n5000000000\n");
}

TEST(StoredMetadataLine, LineBreaksInTextsCannotAddLines) {
    StoredMetadataLine line;
    line.extension = "a\nb\rc";
    const std::string text = FormatStoredMetadataLine(line);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
    EXPECT_EQ(ParseStoredMetadataLine(text)->extension, "a?b?c");
}

TEST(StoredMetadataLine, ParsesWhatItFormatsAndRejectsOtherText) {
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
    EXPECT_EQ(parsed->duration, -1);
    EXPECT_EQ(parsed->protection, "");

    for (const char* bad : {"", "3", "0\n1\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n",  // eleven lines
                            "0\n1\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n\nextra\n",
                            "0\nx\njpg\n1\n1\n1\n1\n1\n1\n1\n1\n\n"}) {
        EXPECT_FALSE(ParseStoredMetadataLine(bad)) << bad;
    }
}

}  // namespace
}  // namespace kivo::library
