#include "server/metadata/media_type_table.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::metadata {
namespace {

struct Row {
    const char* extension;
    const char* mimeType;
    const char* protocolInfo;
    uint32_t classCode;
};

class MediaTypeLookupTest : public ::testing::TestWithParam<Row> {};

TEST_P(MediaTypeLookupTest, AnswersAllThreeLookups) {
    const Row& r = GetParam();
    EXPECT_EQ(MediaTypeTable::LookupMimeType(r.extension), r.mimeType);
    EXPECT_EQ(MediaTypeTable::LookupProtocolInfo(r.extension), r.protocolInfo);
    EXPECT_EQ(MediaTypeTable::LookupClassCode(r.extension), r.classCode);
}

INSTANTIATE_TEST_SUITE_P(
    OddAndEverydayRows, MediaTypeLookupTest,
    ::testing::Values(
        // An audio MIME type on a video class, kept as players know it.
        Row{".avi", "audio/avi", "http-get:*:audio/avi:*", 0x3000001},
        // No MIME type and no protocolInfo at all.
        Row{".dvr-ms", "", "", 0x3000001}, Row{"dvr-ms", "", "", 0x3000001},
        Row{".mp4", "video/MP4V-ES", "http-get:*:video/MP4V-ES:*", 0x3000001},
        Row{".mpeg2", "video/mpeg2", "http-get:*:video/mpeg2:*", 0x3000001},
        Row{".m3u", "audio/x-mpegurl", "http-get:*:audio/x-mpegurl:*", 0x7000002},
        Row{".asx", "audio/x-ms-asx", "http-get:*:audio/x-ms-asx:*", 0x7000002},
        Row{".txt", "text/plain", "http-get:*:text/plain:*", 0x1},
        Row{".jpeg", "image/jpeg", "http-get:*:image/jpeg:*", 0x1000001},
        Row{".tif", "image/tiff", "http-get:*:image/tiff:*", 0x1000001},
        // Case-insensitive, dot optional.
        Row{".MP3", "audio/mpeg", "http-get:*:audio/mpeg:*", 0x2000001},
        Row{"mp3", "audio/mpeg", "http-get:*:audio/mpeg:*", 0x2000001},
        Row{".JpG", "image/jpeg", "http-get:*:image/jpeg:*", 0x1000001},
        // Not in the table.
        Row{".tiff", "application/octet-stream", "http-get:*:application/octet-stream:*", 1},
        Row{".exe", "application/octet-stream", "http-get:*:application/octet-stream:*", 1},
        Row{"", "application/octet-stream", "http-get:*:application/octet-stream:*", 1},
        Row{".", "application/octet-stream", "http-get:*:application/octet-stream:*", 1}));

TEST(MediaTypeTableTest, KeyIsCutToNineCharactersIncludingTheDot) {
    // No row is longer than seven characters, so a long extension matches
    // nothing however it is cut.
    EXPECT_FALSE(MediaTypeTable::FindMediaType(".mpeg2xxxxxxxx"));
    EXPECT_FALSE(MediaTypeTable::FindMediaType(".dvr-ms-extra"));
    EXPECT_EQ(MediaTypeTable::FindMediaType("dvr-ms"), MediaTypeTable::FindMediaType(".dvr-ms"));
}

TEST(MediaTypeTableTest, FirstRowWinsAndRowsKeepTheirOrder) {
    const auto rows = MediaTypeTable::Rows();
    ASSERT_EQ(rows.size(), 21u);
    EXPECT_EQ(rows.front().extension, ".avi");
    EXPECT_EQ(rows.back().extension, ".dvr-ms");
    EXPECT_EQ(MediaTypeTable::FindMediaType(".avi"), 0u);
    EXPECT_EQ(MediaTypeTable::FindMediaType(".jpg"), 14u);
    EXPECT_EQ(MediaTypeTable::FindMediaType(".jpeg"), 15u);
}

TEST(MediaTypeTableTest, ClassCodeLayout) {
    EXPECT_EQ(MakeUpnpClassCode(kUpnpKindItem, 3), kClassCodeVideoItem);
    EXPECT_EQ(MakeUpnpClassCode(kUpnpKindContainer, 7), kClassCodePlaylistContainer);
    EXPECT_EQ(MakeUpnpClassCode(kUpnpKindItem, 2, 1), 0x02010001u);
    EXPECT_EQ(UpnpClassKind(0x0C000002), kUpnpKindContainer);
    EXPECT_EQ(UpnpClassFirstRefinement(0x0C000002), 12u);
    EXPECT_EQ(UpnpClassSecondRefinement(0x02010001), 1u);
}

}  // namespace
}  // namespace kivo::metadata
