/*
 * Checks the image header reader against pictures assembled byte by byte, so that field offsets,
 * byte orders and cut lengths are explicit. Small builders emit GIF, PNG, BMP, JPEG and TIFF
 * headers, and a case pairs such bytes with a MIME type and the expected width, height and depth.
 * The parameterised test writes the bytes to a temporary directory, runs ReadImageMetadata on the
 * path and compares the filled set. Separate tests cover chained TIFF directories, paths that are
 * not regular files and damaged copies, where an important question is whether reading ends at
 * all.
 */
#include "server/metadata/image_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/param_name.h"
#include "tests/support/temp_dir.h"

namespace kivo::metadata {
namespace {

using namespace std::string_literals;

// Low byte first, so 320 (0x0140) becomes 40 01. The braces build a string of two characters;
// parentheses would select the constructor taking a count and a fill character.
std::string Little16(uint16_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string Big16(uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Little32(uint32_t v) {
    return Little16(v & 0xFFFF) + Little16(v >> 16);
}
std::string Big32(uint32_t v) {
    return Big16(v >> 16) + Big16(v & 0xFFFF);
}

// Gives 13 bytes: signature and version (6), two little-endian sizes (4), the packed byte and two
// zeros. The s suffix matters, because a plain "\0\0" would be appended as an empty C string.
std::string Gif(const std::string& version, uint16_t w, uint16_t h, unsigned char packed) {
    return "GIF" + version + Little16(w) + Little16(h) + static_cast<char>(packed) + "\0\0"s;
}

// Width starts at byte 16 and height at byte 20, after the 8-byte signature, the chunk length and
// "IHDR". A prefix therefore needs 24 bytes to hold both.
std::string Png(uint32_t w, uint32_t h) {
    return "\x89PNG\r\n\x1A\n"s + Big32(13) + "IHDR" + Big32(w) + Big32(h) + "\x08\x02\0\0\0"s;
}

// Produces the 14-byte file header and 40-byte info header without pixels. Casting a negative
// height to unsigned keeps its two's-complement bits, so -480 is stored as FFFFFE20.
std::string Bmp(int32_t w, int32_t h, uint16_t bits) {
    std::string b = "BM" + Little32(70) + Little32(0) + Little32(54);
    b += Little32(40) + Little32(static_cast<uint32_t>(w)) + Little32(static_cast<uint32_t>(h));
    b += Little16(1) + Little16(bits) + Little32(0) + std::string(20, '\0');
    return b;
}

// The big-endian length counts its own two bytes but not the marker, hence payload size plus 2. It
// has 16 bits, so a payload may not exceed 65533 bytes.
std::string Segment(unsigned char marker, const std::string& payload) {
    return "\xFF"s + static_cast<char>(marker) + Big16(static_cast<uint16_t>(payload.size() + 2)) +
           payload;
}

std::string Jfif() {
    return Segment(0xE0, "JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s);  // length field 16
}

// Height comes before width in a frame header, the reverse of the order in the other formats here.
// Both follow the one-byte sample precision.
std::string Sof0(uint16_t h, uint16_t w) {
    return Segment(0xC0,
                   "\x08"s + Big16(h) + Big16(w) + "\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"s);
}

// Each table takes 65 bytes, one id byte and 64 values. Dqt(2) is thus a single segment with two
// tables, while Dqt(1) + Dqt(1) gives two segments of 69 bytes each.
std::string Dqt(int tables) {
    std::string payload;
    for (int t = 0; t < tables; ++t) {
        payload += static_cast<char>(t) + std::string(64, '\x10');
    }
    return Segment(0xDB, payload);
}

const std::string kScan =
    Segment(0xDA, "\x01\x01\x00\x00\x3F\x00"s) + std::string(64, '\x55') + "\xFF\xD9"s;

// SOI, APP0 JFIF, two single-table DQT, SOF0 at byte 158.
std::string ClassicJfif(uint16_t h, uint16_t w) {
    // The frame offset adds up as 2 + 18 + 69 + 69 = 158. Width then occupies bytes 165 and 166,
    // so a reader needs 167 bytes to get the whole size.
    return "\xFF\xD8"s + Jfif() + Dqt(1) + Dqt(1) + Sof0(h, w) + kScan;
}

struct Expect {
    // An empty optional is a demand, not a wildcard: the key must be absent from the set.
    std::optional<int> width, height, depth;
};

struct ImageCase {
    const char* name;
    const char* mimeType;
    std::string bytes;
    Expect expect;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// dumping the raw bytes of the struct.
void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageReaderTest : public ::testing::TestWithParam<ImageCase> {};

void Check(const MediaPropertySet& set, const Expect& e) {
    const auto check = [&](const char* key, const std::optional<int>& value) {
        if (value) {
            // No case expects -9999, so a missing key fails the comparison instead of passing as a
            // real value.
            EXPECT_EQ(set.GetNumber(key, -9999), *value) << key;
        } else {
            EXPECT_FALSE(set.Contains(key)) << key;
        }
    };
    check(keys::kWidth, e.width);
    check(keys::kHeight, e.height);
    check(keys::kColorDepth, e.depth);
}

// The file name carries no extension, so the MIME type of the case is the only format hint given
// besides the bytes themselves.
TEST_P(ImageReaderTest, Reads) {
    const auto& c = GetParam();
    const test::TempDir dir;
    const auto path = dir.WriteFile("picture", c.bytes);
    MediaPropertySet set;
    ReadImageMetadata(set, path.string(), c.mimeType);
    Check(set, c.expect);
}

const Expect kNothing{};

// The low three bits of the packed byte plus one give the expected depth: 0xF7 gives 7 + 1 = 8 and
// 0x80 gives 0 + 1 = 1. The short case drops the last of 13 bytes and must yield nothing, although
// both sizes are still present. For the wide case 40000 - 65536 = -25536.
INSTANTIATE_TEST_SUITE_P(
    Gif, ImageReaderTest,
    ::testing::Values(
        ImageCase{"gif89a", "image/gif", Gif("89a", 320, 200, 0xF7), {320, 200, 8}},
        ImageCase{"gif87a_depth1", "image/gif", Gif("87a", 16, 16, 0x80), {16, 16, 1}},
        ImageCase{"gif_bad_version", "image/gif", Gif("90a", 320, 200, 0xF7), kNothing},
        ImageCase{"gif_bad_signature", "image/gif", "JIF89a" + Gif("89a", 1, 1, 0).substr(6),
                  kNothing},
        ImageCase{"gif_short_second_block", "image/gif", Gif("89a", 320, 200, 0xF7).substr(0, 12),
                  kNothing},
        // Stored as signed 16-bit numbers.
        ImageCase{"gif_wide", "image/gif", Gif("89a", 40000, 1, 0), {-25536, 1, 1}}),
    kivo::test::PrintedName());

// The low-half case stores 0x10280, whose lower 16 bits are 0x0280 = 640. The short case keeps 23
// bytes and so loses the last byte of the height; the width, though complete, must not be reported
// either.
INSTANTIATE_TEST_SUITE_P(
    Png, ImageReaderTest,
    ::testing::Values(
        ImageCase{"png_640x480", "image/png", Png(640, 480), {640, 480, {}}},
        // Only the low half of each 32-bit field is read.
        ImageCase{"png_low_half", "image/png", Png(0x10280, 0x101E0), {640, 480, {}}},
        ImageCase{
            "png_bytes_0_and_4_ignored", "image/png", "xPNGxxxx" + Png(2, 3).substr(8), {2, 3, {}}},
        ImageCase{"png_bad_signature", "image/png", "\x89PNX" + Png(2, 3).substr(4), kNothing},
        ImageCase{"png_short", "image/png", Png(640, 480).substr(0, 23), kNothing}),
    kivo::test::PrintedName());

// A negative height passes through with its sign. The short case ends at 29 bytes, in the middle
// of the bit count at bytes 28 and 29, and must leave out the sizes too.
INSTANTIATE_TEST_SUITE_P(
    Bmp, ImageReaderTest,
    ::testing::Values(ImageCase{"bmp_top_down", "image/bmp", Bmp(640, -480, 24), {640, -480, 24}},
                      ImageCase{"bmp_bottom_up", "image/bmp", Bmp(16, 8, 1), {16, 8, 1}},
                      ImageCase{"bmp_bad_signature", "image/bmp", "MB" + Bmp(1, 1, 8).substr(2),
                                kNothing},
                      ImageCase{"bmp_short", "image/bmp", Bmp(1, 1, 8).substr(0, 29), kNothing}),
    kivo::test::PrintedName());

// The truncated case keeps 166 bytes, one less than the width needs. The case without a frame is
// 274 bytes long, so its empty result comes from the missing frame header and not from a short
// file.
INSTANTIATE_TEST_SUITE_P(
    Jpeg, ImageReaderTest,
    ::testing::Values(
        ImageCase{"jfif_classic_layout", "image/jpeg", ClassicJfif(480, 640), {640, 480, {}}},
        // Real encoders put both tables in one DQT segment and add comments;
        // the frame header is found wherever it stands.
        ImageCase{
            "jfif_one_dqt_and_comment",
            "image/jpeg",
            "\xFF\xD8"s + Jfif() + Segment(0xFE, "made by hand") + Dqt(2) + Sof0(600, 800) + kScan,
            {800, 600, {}}},
        ImageCase{"jfif_progressive",
                  "image/jpeg",
                  "\xFF\xD8"s + Jfif() + Dqt(2) +
                      Segment(0xC2, "\x08"s + Big16(90) + Big16(120) + "\x01\x01\x11\x00"s) + kScan,
                  {120, 90, {}}},
        // Camera photos open with an Exif segment instead of JFIF.
        ImageCase{"exif_instead_of_jfif",
                  "image/jpeg",
                  "\xFF\xD8"s + Segment(0xE1, "Exif\0\0"s + std::string(200, '\0')) + Dqt(1) +
                      Sof0(480, 640) + kScan,
                  {640, 480, {}}},
        ImageCase{"no_start_of_image", "image/jpeg",
                  "\xFF\xD9"s + Segment(0xE1, "Exif\0\0"s + std::string(200, '\0')) + Dqt(1) +
                      Sof0(480, 640) + kScan,
                  kNothing},
        ImageCase{"jfif_shorter_than_167", "image/jpeg", ClassicJfif(480, 640).substr(0, 166),
                  kNothing},
        ImageCase{"jfif_no_frame_before_scan", "image/jpeg",
                  "\xFF\xD8"s + Jfif() + Dqt(1) + Dqt(1) + kScan + std::string(40, '\0'),
                  kNothing}),
    kivo::test::PrintedName());

// ---- TIFF ----

struct TiffEntry {
    // On disk an entry takes 12 bytes, in this order: tag, type, count, value.
    uint16_t tag, type;
    uint32_t count, value;
};

// Writes numbers in one byte order and builds directories at given offsets.
class TiffBuilder {
  public:
    explicit TiffBuilder(bool bigEndian) : big_(bigEndian) {
        bytes_ = (big_ ? "MM" : "II") + U16(42) + U32(0);
    }
    std::string U16(uint16_t v) const { return big_ ? Big16(v) : Little16(v); }
    std::string U32(uint32_t v) const { return big_ ? Big32(v) : Little32(v); }

    // Overwrites the placeholder offset at bytes 4 to 7 with the same number of bytes, so offsets
    // already handed out stay valid.
    void SetFirstDirectory(uint32_t offset) { bytes_.replace(4, 4, U32(offset)); }

    // Appends a directory at the end; returns its offset.
    uint32_t AddDirectory(const std::vector<TiffEntry>& entries, uint32_t next) {
        const auto offset = static_cast<uint32_t>(bytes_.size());
        bytes_ += U16(static_cast<uint16_t>(entries.size()));
        for (const auto& e : entries) {
            bytes_ += U16(e.tag) + U16(e.type) + U32(e.count);
            // A short sits at the start of the four-byte value field, in both byte orders. Written
            // as a big-endian 32-bit number, 640 would be 00 00 02 80 and its first two bytes
            // would read as 0.
            bytes_ += e.type == 3 ? U16(static_cast<uint16_t>(e.value)) + "\0\0"s : U32(e.value);
        }
        bytes_ += U32(next);
        return offset;
    }
    // Relinks an existing directory, which allows links to directories appended later and loops.
    // The argument must be an offset returned by AddDirectory, since the entry count is read back
    // from there.
    void SetNext(uint32_t directory, uint32_t next) {
        // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
        // signed.
        const uint16_t count = big_ ? static_cast<uint16_t>((uint8_t(bytes_[directory]) << 8) |
                                                            uint8_t(bytes_[directory + 1]))
                                    : static_cast<uint16_t>(uint8_t(bytes_[directory]) |
                                                            (uint8_t(bytes_[directory + 1]) << 8));
        // The link follows the two-byte count and the entries: for one entry in a directory at
        // offset 8 it lies at 8 + 2 + 12 = 22.
        bytes_.replace(directory + 2 + 12 * count, 4, U32(next));
    }
    std::string& bytes() { return bytes_; }

  private:
    bool big_;
    std::string bytes_;
};

constexpr uint16_t kShort = 3, kLong = 4;

std::string OnePageTiff(bool big, const std::vector<TiffEntry>& entries) {
    TiffBuilder t(big);
    t.SetFirstDirectory(t.AddDirectory(entries, 0));
    return t.bytes();
}

// For tag 258 a count of 1 makes the value itself the depth; counts of 3 and 4 give 24 and a count
// of 2 gives 8, whatever value is stored. A directory cut inside its second entry yields nothing,
// not even the complete first entry, whereas one lacking only the final link keeps its entries.
// The bytes FF FF are 65535 unsigned or -1 signed, with no entry behind them.
INSTANTIATE_TEST_SUITE_P(
    Tiff, ImageReaderTest,
    ::testing::Values(
        ImageCase{"mm_short_width",
                  "image/tiff",
                  OnePageTiff(true, {{256, kShort, 1, 640}, {257, kShort, 1, 480}}),
                  {640, 480, {}}},
        ImageCase{"ii_long_values_not_narrowed",
                  "image/tiff",
                  OnePageTiff(false, {{256, kLong, 1, 70000}, {257, kLong, 1, 50000}}),
                  {70000, 50000, {}}},
        ImageCase{"bits_count_3",
                  "image/tiff",
                  OnePageTiff(false, {{258, kShort, 3, 1234}}),
                  {{}, {}, 24}},
        ImageCase{"bits_count_1_value_16",
                  "image/tiff",
                  OnePageTiff(true, {{258, kShort, 1, 16}}),
                  {{}, {}, 16}},
        ImageCase{
            "bits_count_2", "image/tiff", OnePageTiff(false, {{258, kShort, 2, 99}}), {{}, {}, 8}},
        ImageCase{
            "bits_count_4", "image/tiff", OnePageTiff(false, {{258, kShort, 4, 99}}), {{}, {}, 24}},
        ImageCase{"bits_zero_adds_nothing", "image/tiff", OnePageTiff(false, {{258, kShort, 1, 0}}),
                  kNothing},
        ImageCase{"photometric_adds_nothing",
                  "image/tiff",
                  OnePageTiff(false, {{262, kShort, 1, 2}, {256, kShort, 1, 5}}),
                  {5, {}, {}}},
        ImageCase{"bad_byte_order", "image/tiff",
                  "XX" + OnePageTiff(false, {{256, kShort, 1, 5}}).substr(2), kNothing},
        ImageCase{"bad_version", "image/tiff",
                  "II\x2B\x00"s + OnePageTiff(false, {{256, kShort, 1, 5}}).substr(4), kNothing},
        ImageCase{"short_header", "image/tiff", "II\x2A\x00\x08\x00"s, kNothing},
        ImageCase{
            "directory_cut_short", "image/tiff",
            OnePageTiff(false, {{256, kShort, 1, 5}, {257, kShort, 1, 6}}).substr(0, 8 + 2 + 20),
            kNothing},
        ImageCase{"negative_entry_count", "image/tiff", "II\x2A\x00\x08\x00\x00\x00\xFF\xFF"s,
                  kNothing},
        ImageCase{"missing_next_offset_keeps_entries",
                  "image/tiff",
                  OnePageTiff(false, {{256, kShort, 1, 5}}).substr(0, 8 + 2 + 12),
                  {5, {}, {}}},
        ImageCase{"first_offset_past_end", "image/tiff", "II\x2A\x00\x00\x10\x00\x00"s, kNothing}),
    kivo::test::PrintedName());

// The bytes are valid pictures, so the empty results show that the exact MIME string selects the
// reader and that content is not sniffed.
INSTANTIATE_TEST_SUITE_P(
    NotImages, ImageReaderTest,
    ::testing::Values(ImageCase{"text", "text/plain", Gif("89a", 1, 1, 0), kNothing},
                      ImageCase{"video_type", "video/x-msvideo", Png(1, 1), kNothing},
                      ImageCase{"mime_is_exact", "IMAGE/PNG", Png(1, 1), kNothing},
                      ImageCase{"empty_mime", "", Png(1, 1), kNothing}),
    kivo::test::PrintedName());

TEST(TiffChainTest, LaterDirectoriesReplaceEarlierOnes) {
    TiffBuilder t(false);
    // Offset where the second directory will land: header 8, count 2, two entries 24, link 4,
    // which makes 38. It has to be known before that directory is appended.
    const uint32_t second = 8 + 2 + 24 + 4;
    const uint32_t first = t.AddDirectory({{256, kShort, 1, 100}, {257, kShort, 1, 50}}, second);
    t.AddDirectory({{256, kShort, 1, 30}, {258, kShort, 1, 8}}, 0);
    t.SetFirstDirectory(first);
    const test::TempDir dir;
    const auto path = dir.WriteFile("pages.tif", t.bytes());
    MediaPropertySet set;
    ReadImageMetadata(set, path.string(), "image/tiff");
    // Width 30 replaces 100, height 50 survives because the second directory has none, and depth 8
    // is added by the second.
    Check(set, {30, 50, 8});
}

TEST(TiffChainTest, LoopingChainEnds) {
    TiffBuilder t(true);
    const uint32_t a = t.AddDirectory({{256, kShort, 1, 1}}, 0);
    const uint32_t b = t.AddDirectory({{256, kShort, 1, 2}}, a);
    t.SetNext(a, b);  // a -> b -> a -> ...
    t.SetFirstDirectory(a);
    const test::TempDir dir;
    const auto path = dir.WriteFile("loop.tif", t.bytes());
    MediaPropertySet set;
    ReadImageMetadata(set, path.string(), "image/tiff");
    // The width 2 shows that the last directory read was b.
    EXPECT_EQ(set.GetNumber(keys::kWidth, -1), 2);
}

// The height is the same on each pass, so the main check is that the call returns.
TEST(TiffChainTest, SelfLoopEnds) {
    TiffBuilder t(false);
    const uint32_t a = t.AddDirectory({{257, kShort, 1, 9}}, 0);
    t.SetNext(a, a);
    t.SetFirstDirectory(a);
    const test::TempDir dir;
    const auto path = dir.WriteFile("self.tif", t.bytes());
    MediaPropertySet set;
    ReadImageMetadata(set, path.string(), "image/tiff");
    EXPECT_EQ(set.GetNumber(keys::kHeight, -1), 9);
}

TEST(TiffChainTest, LongChainStopsAfterTheCap) {
    // 100 distinct directories, each naming its own index as width: the walk
    // stops after kMaxTiffDirectories, so the last width read is the cap's.
    TiffBuilder t(false);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 1; i <= 100; ++i) {
        offsets.push_back(t.AddDirectory({{256, kLong, 1, i}}, 0));
    }
    // Links are set in a second pass, once the offsets are known. The last directory keeps its
    // link of 0, which ends the chain.
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        t.SetNext(offsets[i], offsets[i + 1]);
    }
    t.SetFirstDirectory(offsets.front());
    const test::TempDir dir;
    const auto path = dir.WriteFile("long.tif", t.bytes());
    MediaPropertySet set;
    ReadImageMetadata(set, path.string(), "image/tiff");
    // This needs a cap of at most 100; with a larger one the walk would end at width 100 and the
    // comparison would fail.
    EXPECT_EQ(set.GetNumber(keys::kWidth, -1), static_cast<int>(kMaxTiffDirectories));
}

TEST(ImageReaderFileTest, MissingFileFifoAndDirectoryAddNothing) {
    const test::TempDir dir;
    const std::string fifo = dir.str() + "/pipe.png";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // plain blocking open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir.str() + "/missing.png", fifo, dir.str()}) {
        MediaPropertySet set;
        ReadImageMetadata(set, path, "image/png");
        EXPECT_TRUE(set.Keys().empty()) << path;
    }
}

}  // namespace
}  // namespace kivo::metadata

namespace kivo::metadata {
namespace {

TEST(ImageReaderRobustnessTest, EveryPrefixAndScrambledCopyIsReadSafely) {
    // Cut at every length and with bytes flipped, no reader may read past
    // what it got or loop; the sanitizer builds check the former.
    TiffBuilder tiff(false);
    tiff.SetFirstDirectory(tiff.AddDirectory({{256, kShort, 1, 7}, {258, kShort, 3, 8}}, 0));
    const std::vector<std::pair<const char*, std::string>> samples = {
        {"image/gif", Gif("89a", 320, 200, 0xF7)},
        {"image/png", Png(640, 480)},
        {"image/bmp", Bmp(640, -480, 24)},
        {"image/jpeg", ClassicJfif(480, 640)},
        {"image/tiff", tiff.bytes()},
    };
    const test::TempDir dir;
    // A fixed seed makes the same damaged files on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    int fileNumber = 0;  // fresh names: rewriting one file waits for the disk
    for (const auto& [mime, bytes] : samples) {
        for (std::size_t length = 0; length <= bytes.size(); ++length) {
            std::string copy = bytes.substr(0, length);
            const auto path = dir.WriteFile("cut" + std::to_string(++fileNumber), copy);
            MediaPropertySet set;
            ReadImageMetadata(set, path.string(), mime);
            // Very short prefixes are not scrambled, which also keeps the modulo below from
            // dividing by zero.
            if (length > 10) {
                for (int flips = 0; flips < 4; ++flips) {
                    seed = seed * 1103515245u + 12345u;
                    // Position and new byte come from the upper bits, because the low bits of such
                    // a generator repeat in short cycles.
                    copy[(seed >> 8) % length] = static_cast<char>(seed >> 24);
                }
                const auto scrambled =
                    dir.WriteFile("scrambled" + std::to_string(++fileNumber), copy);
                MediaPropertySet other;
                ReadImageMetadata(other, scrambled.string(), mime);
            }
        }
        MediaPropertySet whole;
        ReadImageMetadata(
            whole, dir.WriteFile("whole" + std::to_string(++fileNumber), bytes).string(), mime);
        // Damaged copies have no expected values. This check on the intact sample shows that the
        // prefixes were cut from input the reader accepts.
        EXPECT_TRUE(whole.Contains(keys::kWidth)) << mime;
    }
}

}  // namespace
}  // namespace kivo::metadata
