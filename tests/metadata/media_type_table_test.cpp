/*
 * Pins the table that maps file extensions to a MIME type, a protocolInfo string and a numeric
 * class code. Most checks are rows run through one parameterised test, which asks the three
 * lookups for the same extension and so catches answers that disagree. The rows cover ordinary
 * entries, entries without a type and extensions that fall back to a default. The remaining tests
 * fix the row order, the shortening of long keys and the bit layout of the class codes.
 */
#include "server/metadata/media_type_table.h"

#include <gtest/gtest.h>

#include <string>
#include "tests/support/param_name.h"

namespace kivo::metadata {
namespace {

// One expected answer set. The extension is passed to the lookups as written, with or without its
// dot and in mixed case, so its spelling is part of the test.
struct Row {
    const char* extension;
    const char* mimeType;
    const char* protocolInfo;
    uint32_t classCode;
};

// Shows the extension in test output; without it GoogleTest would dump the struct as bytes, here
// mostly pointers.
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.extension;
}

class MediaTypeLookupTest : public ::testing::TestWithParam<Row> {};

// The three lookups are called independently, so a row passes only if each of them normalises the
// extension in the same way.
TEST_P(MediaTypeLookupTest, AnswersAllThreeLookups) {
    const Row& r = GetParam();
    EXPECT_EQ(MediaTypeTable::LookupMimeType(r.extension), r.mimeType);
    EXPECT_EQ(MediaTypeTable::LookupProtocolInfo(r.extension), r.protocolInfo);
    EXPECT_EQ(MediaTypeTable::LookupClassCode(r.extension), r.classCode);
}

// In rows with a type, protocolInfo is the MIME type set between "http-get:*:" and ":*". The
// dvr-ms rows expect empty strings and a video class: a known extension without a type must not
// turn into the octet-stream default. The top byte of the code tells the media apart, with 1 for
// images, 2 for audio, 3 for video and 7 for playlists.
INSTANTIATE_TEST_SUITE_P(
    OddAndEverydayRows, MediaTypeLookupTest,
    ::testing::Values(
        // Two rows that once named the wrong type: an AVI film is no audio,
        // and an MP4 file is a container, not a bare MPEG-4 video stream.
        Row{".avi", "video/x-msvideo", "http-get:*:video/x-msvideo:*", 0x3000001},
        // No MIME type and no protocolInfo at all.
        Row{".dvr-ms", "", "", 0x3000001}, Row{"dvr-ms", "", "", 0x3000001},
        Row{".mp4", "video/mp4", "http-get:*:video/mp4:*", 0x3000001},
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
        Row{".AVI", "video/x-msvideo", "http-get:*:video/x-msvideo:*", 0x3000001}),
    kivo::test::PrintedName());

// Today's formats, each with the type and class players sort it by.
INSTANTIATE_TEST_SUITE_P(
    TodaysFormats, MediaTypeLookupTest,
    ::testing::Values(
        Row{".flac", "audio/flac", "http-get:*:audio/flac:*", 0x2000001},
        Row{".M4A", "audio/mp4", "http-get:*:audio/mp4:*", 0x2000001},
        Row{".aac", "audio/aac", "http-get:*:audio/aac:*", 0x2000001},
        Row{"opus", "audio/ogg", "http-get:*:audio/ogg:*", 0x2000001},
        Row{".oga", "audio/ogg", "http-get:*:audio/ogg:*", 0x2000001},
        Row{".mka", "audio/x-matroska", "http-get:*:audio/x-matroska:*", 0x2000001},
        Row{".ape", "audio/x-ape", "http-get:*:audio/x-ape:*", 0x2000001},
        Row{".wv", "audio/x-wavpack", "http-get:*:audio/x-wavpack:*", 0x2000001},
        Row{".aiff", "audio/x-aiff", "http-get:*:audio/x-aiff:*", 0x2000001},
        Row{".AIF", "audio/x-aiff", "http-get:*:audio/x-aiff:*", 0x2000001},
        Row{".dsf", "audio/x-dsf", "http-get:*:audio/x-dsf:*", 0x2000001},
        Row{".MKV", "video/x-matroska", "http-get:*:video/x-matroska:*", 0x3000001},
        Row{".webm", "video/webm", "http-get:*:video/webm:*", 0x3000001},
        Row{".m4v", "video/mp4", "http-get:*:video/mp4:*", 0x3000001},
        Row{".ts", "video/mpeg", "http-get:*:video/mpeg:*", 0x3000001},
        Row{".m2ts", "video/vnd.dlna.mpeg-tts", "http-get:*:video/vnd.dlna.mpeg-tts:*", 0x3000001},
        Row{".MTS", "video/vnd.dlna.mpeg-tts", "http-get:*:video/vnd.dlna.mpeg-tts:*", 0x3000001},
        Row{".mpg", "video/mpeg", "http-get:*:video/mpeg:*", 0x3000001},
        Row{".mpeg", "video/mpeg", "http-get:*:video/mpeg:*", 0x3000001},
        Row{".VOB", "video/mpeg", "http-get:*:video/mpeg:*", 0x3000001},
        Row{".3gp", "video/3gpp", "http-get:*:video/3gpp:*", 0x3000001},
        Row{".ogv", "video/ogg", "http-get:*:video/ogg:*", 0x3000001},
        Row{".flv", "video/x-flv", "http-get:*:video/x-flv:*", 0x3000001},
        Row{".jpe", "image/jpeg", "http-get:*:image/jpeg:*", 0x1000001},
        Row{".WebP", "image/webp", "http-get:*:image/webp:*", 0x1000001},
        Row{".heic", "image/heic", "http-get:*:image/heic:*", 0x1000001},
        Row{".HEIF", "image/heif", "http-get:*:image/heif:*", 0x1000001},
        Row{".avif", "image/avif", "http-get:*:image/avif:*", 0x1000001},
        Row{".pls", "audio/x-scpls", "http-get:*:audio/x-scpls:*", 0x7000002},
        Row{".xspf", "application/xspf+xml", "http-get:*:application/xspf+xml:*", 0x7000002},
        Row{".cue", "application/x-cue", "http-get:*:application/x-cue:*", 0x7000002},
        Row{".srt", "application/x-subrip", "http-get:*:application/x-subrip:*", 0x1},
        Row{".ass", "text/x-ssa", "http-get:*:text/x-ssa:*", 0x1}),
    kivo::test::PrintedName());

// An unknown extension gets application/octet-stream and the plain item code 1. That code is also
// what .txt has, so the class alone does not reveal a miss. The table holds .tif but not .tiff,
// which therefore belongs here, as do an empty extension and a lone dot.
INSTANTIATE_TEST_SUITE_P(
    NotInTheTable, MediaTypeLookupTest,
    ::testing::Values(
        Row{".tiff", "application/octet-stream", "http-get:*:application/octet-stream:*", 1},
        Row{".exe", "application/octet-stream", "http-get:*:application/octet-stream:*", 1},
        Row{"", "application/octet-stream", "http-get:*:application/octet-stream:*", 1},
        Row{".", "application/octet-stream", "http-get:*:application/octet-stream:*", 1}),
    kivo::test::PrintedName());

TEST(MediaTypeTableTest, KeyIsCutToNineCharactersIncludingTheDot) {
    // No row is longer than seven characters, so a long extension matches
    // nothing however it is cut.
    EXPECT_FALSE(MediaTypeTable::FindMediaType(".mpeg2xxxxxxxx"));
    // Nine characters of this key are ".dvr-ms-e", which equals no row. A cut at seven would leave
    // ".dvr-ms" and wrongly find one.
    EXPECT_FALSE(MediaTypeTable::FindMediaType(".dvr-ms-extra"));
    // The missing dot is supplied before the comparison, so both spellings lead to the same row.
    EXPECT_EQ(MediaTypeTable::FindMediaType("dvr-ms"), MediaTypeTable::FindMediaType(".dvr-ms"));
}

// Positions are part of the contract: a row inserted among the first 21 would shift the later ones
// and break the indexes checked here. New formats belong after them.
TEST(MediaTypeTableTest, FirstRowWinsAndRowsKeepTheirOrder) {
    // The 21 rows catalogs were written with stay in place; today's formats
    // follow them.
    const auto rows = MediaTypeTable::Rows();
    // An assertion that stops the test, because rows[21] below needs at least 22 rows.
    ASSERT_GT(rows.size(), 21u);
    EXPECT_EQ(rows.front().extension, ".avi");
    EXPECT_EQ(rows[20].extension, ".dvr-ms");
    EXPECT_EQ(rows[21].extension, ".flac");
    EXPECT_EQ(MediaTypeTable::FindMediaType(".avi"), 0u);
    EXPECT_EQ(MediaTypeTable::FindMediaType(".jpg"), 14u);
    EXPECT_EQ(MediaTypeTable::FindMediaType(".jpeg"), 15u);
}

// The first refinement fills the top byte, the second the byte below it, and the kind sits at the
// low end. Item, 2 and 1 therefore give 0x02000000 + 0x00010000 + 1 = 0x02010001, and leaving out
// the second refinement leaves its byte zero. The reading functions are checked on 0x0C000002,
// where the top byte 0x0C is 12.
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
