/*
 * Turns metadata property sets into stored catalog lines and compares the text exactly, so a
 * moved, missing or reformatted field fails here.
 */
#include "server/library/property_line.h"

#include <gtest/gtest.h>

namespace kivo::library {
namespace {

namespace keys = metadata::keys;
using catalog::FormatStoredMetadataLine;

TEST(PropertyLineTest, AbsentKeysTakeTheirDefaults) {
    metadata::MediaPropertySet empty;
    // An absent number becomes -1, absent text an empty field, but an absent extension becomes <>.
    // The closing 4 is written even for an empty set.
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(empty)),
              "0\n-1\n<>\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n\n"
              "\n-1\n\n\n\n-1\n0\n4\n");
}

TEST(PropertyLineTest, Mp3ValuesLandInTheirFields) {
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
    // Fields go by position, so unset ones still hold their places, as the two -1 between 128000
    // and 44100 do.
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(set)),
              "0\n4000000\nmp3\n-1\n-1\n245\n128000\n-1\n-1\n44100\n2\n\n"
              "MP3\n7\n1971\nVarious\nBach\n-1\n0\n4\n");
}

TEST(PropertyLineTest, SizesBeyondThirtyTwoBitsStayWhole) {
    metadata::MediaPropertySet set;
    // Cut to 32 bits, this would come out as 705032704.
    set.AddNumber64(keys::kFileSize, 5000000000);
    // Thirteen characters cover the leading 0, the ten digits and both newlines.
    EXPECT_EQ(FormatStoredMetadataLine(StoredMetadataLineFrom(set)).substr(0, 13),
              "0\n5000000000\n");
}

}  // namespace
}  // namespace kivo::library
