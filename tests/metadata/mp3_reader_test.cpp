#include "server/metadata/mp3_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "server/metadata/metadata_extraction.h"
#include "tests/support/param_name.h"
#include "tests/support/temp_dir.h"

namespace kivo::metadata {
namespace {

using namespace std::string_literals;

// ---- Fixture bytes, written by hand ----

std::string Big32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string SyncSafe32(uint32_t v) {
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
            static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

// ID3v2.3 frame: id, 32-bit size, two flag bytes, then the data (whose first
// byte is the text encoding).
std::string Frame(const std::string& id, const std::string& data) {
    return id + Big32(static_cast<uint32_t>(data.size())) + "\0\0"s + data;
}

std::string Latin1Frame(const std::string& id, const std::string& text) {
    return Frame(id, "\x00"s + text);
}

// An attached picture (APIC): MIME type, picture type (3: front cover), an
// empty description, the bytes.
std::string PictureFrame(const std::string& mime, char type, const std::string& bytes) {
    return Frame("APIC", "\x00"s + mime + "\0"s + type + "\0"s + bytes);
}

std::string TagV23(const std::string& frames) {
    return "ID3\x03\x00\x00"s + SyncSafe32(static_cast<uint32_t>(frames.size())) + frames;
}

std::string TagV1(const std::string& title, const std::string& artist, const std::string& album) {
    std::string tag(128, '\0');
    tag.replace(0, 3, "TAG");
    tag.replace(3, title.size(), title);
    tag.replace(33, artist.size(), artist);
    tag.replace(63, album.size(), album);
    tag[127] = '\xFF';  // no genre
    return tag;
}

// flags: 0x02 unsynchronised, 0x01 data length indicator, 0x40 grouping,
// 0x08 compressed.
std::string FrameV24(const std::string& id, const std::string& data, unsigned char flags = 0) {
    return id + SyncSafe32(static_cast<uint32_t>(data.size())) + "\0"s + static_cast<char>(flags) +
           data;
}

std::string TagV24(const std::string& frames, unsigned char flags = 0) {
    return "ID3\x04\x00"s + static_cast<char>(flags) +
           SyncSafe32(static_cast<uint32_t>(frames.size())) + frames;
}

enum ChannelMode : unsigned char { kStereo = 0, kJointStereo = 1, kDual = 2, kMono = 3 };

// MPEG-1 layer III, 128 kbit/s, 44100 Hz: 417-byte frames.
constexpr std::size_t kFrameBytes = 417;

std::string AudioFrames(ChannelMode mode, int count) {
    std::string frames;
    for (int i = 0; i < count; ++i) {
        std::string frame(kFrameBytes, '\0');
        frame[0] = '\xFF';
        frame[1] = '\xFB';
        frame[2] = '\x90';
        frame[3] = static_cast<char>(mode << 6);
        frames += frame;
    }
    return frames;
}

// 100 frames of 128 kbit/s: 41700 bytes, 2.6 s, so 3 s.
std::string HundredFrames(ChannelMode mode = kJointStereo) {
    return AudioFrames(mode, 100);
}

class Mp3ReaderTest : public ::testing::Test {
  protected:
    MediaPropertySet Read(const std::string& bytes, const std::string& name = "song.mp3") {
        const auto path = dir_.WriteFile(name, bytes);
        MediaPropertySet set;
        ReadMp3Metadata(set, path.string());
        return set;
    }

    test::TempDir dir_;
};

TEST_F(Mp3ReaderTest, Id3v1Only) {
    const auto set = Read(HundredFrames() + TagV1("V1 Title", "V1 Artist", "V1 Album"));
    EXPECT_EQ(set.GetText(keys::kSongTitle, "?"), "V1 Title");
    EXPECT_EQ(set.GetText(keys::kArtist, "?"), "V1 Artist");
    EXPECT_EQ(set.GetText(keys::kAlbum, "?"), "V1 Album");
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), 3);
}

struct FrameCase {
    const char* name;
    std::string frames;
    const char* album;   // nullptr: absent
    const char* artist;  // nullptr: absent
    const char* title;   // nullptr: absent
    int version = 3;     // ID3v2 version of the tag around the frames
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class Mp3FrameChoiceTest : public Mp3ReaderTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Mp3FrameChoiceTest, PicksTheRightFrames) {
    const auto& c = GetParam();
    const auto set = Read((c.version == 4 ? TagV24(c.frames) : TagV23(c.frames)) + HundredFrames());
    const auto expect = [&](const char* key, const char* value) {
        if (value == nullptr) {
            EXPECT_FALSE(set.Contains(key)) << key;
        } else {
            EXPECT_EQ(set.GetText(key, "?"), value) << key;
        }
    };
    expect(keys::kAlbum, c.album);
    expect(keys::kArtist, c.artist);
    expect(keys::kSongTitle, c.title);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mp3FrameChoiceTest,
    ::testing::Values(
        FrameCase{"all_primary",
                  Latin1Frame("TALB", "Album") + Latin1Frame("TPE1", "Artist") +
                      Latin1Frame("TIT2", "Title"),
                  "Album", "Artist", "Title"},
        FrameCase{"originals_only",
                  Latin1Frame("TOAL", "Orig Album") + Latin1Frame("TOPE", "Orig Artist"),
                  "Orig Album", "Orig Artist", nullptr},
        FrameCase{"primary_wins_over_original",
                  Latin1Frame("TOAL", "Orig Album") + Latin1Frame("TALB", "Album") +
                      Latin1Frame("TOPE", "Orig Artist") + Latin1Frame("TPE1", "Artist"),
                  "Album", "Artist", nullptr},
        // An empty TALB still counts as found: TOAL is not consulted.
        FrameCase{"empty_primary_still_wins",
                  Latin1Frame("TALB", "") + Latin1Frame("TOAL", "Orig Album") +
                      Latin1Frame("TPE1", "") + Latin1Frame("TOPE", "Orig Artist"),
                  "", "", nullptr},
        FrameCase{"title_only", Latin1Frame("TIT2", "Only Title"), nullptr, nullptr, "Only Title"},
        FrameCase{"latin1_accents", Latin1Frame("TIT2", "Caf\xE9 \xFC\xDF"), nullptr, nullptr,
                  "Caf\xC3\xA9 \xC3\xBC\xC3\x9F"},
        FrameCase{"utf16_little_endian_bom",
                  Frame("TIT2",
                        "\x01\xFF\xFE"
                        "C\0\xE9\0\x01\x01"s),
                  nullptr, nullptr, "C\xC3\xA9\xC4\x81"},
        FrameCase{"utf16_big_endian_bom", Frame("TPE1", "\x01\xFE\xFF\0C\x20\xAC"s), nullptr,
                  "C\xE2\x82\xAC", nullptr},
        FrameCase{"utf16_surrogate_pair", Frame("TIT2", "\x01\xFF\xFE\x3D\xD8\x00\xDE"s), nullptr,
                  nullptr, "\xF0\x9F\x98\x80"},
        FrameCase{"utf16_with_terminator",
                  Frame("TALB",
                        "\x01\xFF\xFE"
                        "A\0B\0\0\0"s),
                  "AB", nullptr, nullptr},
        // A Unicode frame counts as found, so TOPE is not consulted.
        FrameCase{"utf16_empty_blocks_fallback",
                  Frame("TPE1", "\x01\xFF\xFE"s) + Latin1Frame("TOPE", "Orig"), nullptr, "",
                  nullptr},
        FrameCase{"utf16be_encoding", Frame("TIT2", "\x02\0C\0\xE9\x01\x01"s), nullptr, nullptr,
                  "C\xC3\xA9\xC4\x81"},
        FrameCase{"utf8_encoding",
                  Frame("TIT2",
                        "\x03"
                        "Cr\xC3\xA8me"s),
                  nullptr, nullptr, "Cr\xC3\xA8me"}),
    kivo::test::PrintedName());

// ---- ID3v2.4, the version most taggers write today ----

INSTANTIATE_TEST_SUITE_P(
    Version24, Mp3FrameChoiceTest,
    ::testing::Values(
        FrameCase{"v24_all_encodings",
                  FrameV24("TIT2",
                           "\x03"
                           "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                           "e"s) +
                      FrameV24("TPE1", "\x02\0C\0\xE9\x01\x01"s) +
                      FrameV24("TALB",
                               "\x01\xFF\xFE"
                               "A\0\xE9\0"s),
                  "A\xC3\xA9", "C\xC3\xA9\xC4\x81",
                  "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                  "e",
                  4},
        FrameCase{"v24_latin1_originals",
                  FrameV24("TOAL", "\0Orig \xE9"s) + FrameV24("TOPE", "\0Perf"s), "Orig \xC3\xA9",
                  "Perf", nullptr, 4},
        FrameCase{"v24_first_of_two_frames",
                  FrameV24("TIT2", "\0First"s) + FrameV24("TIT2", "\0Second"s), nullptr, nullptr,
                  "First", 4},
        // Unsynchronised frame: FF 00 stands for FF.
        FrameCase{"v24_unsynchronised",
                  FrameV24("TIT2",
                           "\x01\xFF\x00\xFE"
                           "A\0"s,
                           0x02),
                  nullptr, nullptr, "A", 4},
        FrameCase{"v24_data_length",
                  FrameV24("TIT2",
                           "\0\0\0\x04"
                           "\0Dli"s,
                           0x01),
                  nullptr, nullptr, "Dli", 4},
        // TagLib takes a frame's group byte for its text; such a frame is
        // passed over rather than read as garbage.
        FrameCase{"v24_grouped_is_skipped",
                  FrameV24("TIT2",
                           "\x07"
                           "\0\0\0\x04"
                           "\0Grp"s,
                           0x41) +
                      FrameV24("TPE1", "\0Ok"s),
                  nullptr, "Ok", nullptr, 4},
        FrameCase{"v24_compressed_is_skipped",
                  FrameV24("TIT2", "\0\0\0\x05xxxxx"s, 0x09) + FrameV24("TPE1", "\0Ok"s), nullptr,
                  "Ok", nullptr, 4},
        FrameCase{"v24_padding_ends_frames",
                  FrameV24("TIT2", "\0T"s) + std::string(20, '\0') + FrameV24("TPE1", "\0Late"s),
                  nullptr, nullptr, "T", 4},
        FrameCase{"v24_frame_size_past_tag",
                  FrameV24("TIT2", "\0T"s).substr(0, 4) + SyncSafe32(1000) + "\0\0\0T"s, nullptr,
                  nullptr, nullptr, 4}),
    kivo::test::PrintedName());

TEST_F(Mp3ReaderTest, Version24TagBeforeId3v1FillsTheGapsFromV1) {
    const auto set = Read(TagV24(FrameV24("TIT2",
                                          "\x03"
                                          "V2 Title"s)) +
                          HundredFrames() + TagV1("V1 Title", "V1 Artist", "V1 Album"));
    EXPECT_EQ(set.GetText(keys::kSongTitle), "V2 Title");
    EXPECT_EQ(set.GetText(keys::kArtist), "V1 Artist");
    EXPECT_EQ(set.GetText(keys::kAlbum), "V1 Album");
    EXPECT_EQ(set.GetNumber(keys::kBitRate, -1), 128000);
}

TEST_F(Mp3ReaderTest, Version24ExtendedHeaderIsSkipped) {
    // With padding behind the frames, as taggers write it: TagLib reads the
    // frames of a tag with an extended header four bytes short, so the last
    // frame of a tag without padding would be lost.
    const std::string extended = SyncSafe32(6) + "\x01\x00"s;
    const auto set =
        Read(TagV24(extended + FrameV24("TIT2", "\0Ext"s) + std::string(64, '\0'), 0x40) +
             HundredFrames());
    EXPECT_EQ(set.GetText(keys::kSongTitle, "?"), "Ext");
}

TEST_F(Mp3ReaderTest, LongTitleIsCutToThirtyCharacters) {
    const std::string title45 = "123456789012345678901234567890123456789012345";
    const auto set = Read(TagV23(Latin1Frame("TIT2", title45)) + HundredFrames());
    EXPECT_EQ(set.GetText(keys::kSongTitle), title45.substr(0, 30));
}

TEST_F(Mp3ReaderTest, CutNeverSplitsACharacter) {
    // 29 ASCII characters then accents: the 30th character is two bytes in
    // UTF-8 and is kept whole; the 31st is dropped.
    const std::string latin1 = std::string(29, 'x') + "\xE9\xE9\xE9";
    const auto set = Read(TagV23(Latin1Frame("TIT2", latin1)) + HundredFrames());
    EXPECT_EQ(set.GetText(keys::kSongTitle), std::string(29, 'x') + "\xC3\xA9");

    std::string utf16 = "\x01\xFF\xFE"s;
    for (int i = 0; i < 40; ++i) {
        utf16 += "\xAC\x20"s;  // U+20AC, three bytes in UTF-8
    }
    const auto euro = Read(TagV23(Frame("TALB", utf16)) + HundredFrames(), "euro.mp3");
    std::string expected;
    for (int i = 0; i < 30; ++i) {
        expected += "\xE2\x82\xAC";
    }
    EXPECT_EQ(euro.GetText(keys::kAlbum), expected);
}

struct StreamCase {
    const char* name;
    std::string audio;
    int bitrate;
    int duration;
    int sampleFreq;
    int channels;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

std::string WithXing(ChannelMode mode) {
    // The Xing block follows the side information: 32 bytes for two
    // channels, 17 for one. It claims 1000 frames of 200000 bytes in all,
    // an average far below the first frame's 128 kbit/s.
    std::string audio = HundredFrames(mode);
    const std::size_t at = 4 + (mode == kMono ? 17 : 32);
    audio.replace(at, 16, "Xing" + Big32(3) + Big32(1000) + Big32(200000));
    return audio;
}

class Mp3StreamTest : public Mp3ReaderTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Mp3StreamTest, HeaderSummary) {
    const auto& c = GetParam();
    const auto set = Read(TagV23(Latin1Frame("TIT2", "t")) + c.audio);
    EXPECT_EQ(set.GetNumber(keys::kBitRate, -1), c.bitrate);
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), c.duration);
    EXPECT_EQ(set.GetNumber(keys::kSampleFreq, -1), c.sampleFreq);
    EXPECT_EQ(set.GetNumber(keys::kAudioChannels, -1), c.channels);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mp3StreamTest,
    ::testing::Values(StreamCase{"joint_stereo", HundredFrames(kJointStereo), 128000, 3, 44100, 2},
                      StreamCase{"stereo", HundredFrames(kStereo), 128000, 3, 44100, 2},
                      StreamCase{"dual_channel", HundredFrames(kDual), 128000, 3, 44100, 2},
                      StreamCase{"mono", HundredFrames(kMono), 128000, 3, 44100, 1},
                      // The first frame's bit rate, the Xing average for the
                      // time: 41700 bytes at about 61 kbit/s are 5 s, not 3.
                      StreamCase{"xing", WithXing(kJointStereo), 128000, 5, 44100, 2},
                      StreamCase{"xing_mono", WithXing(kMono), 128000, 5, 44100, 1},
                      // Zero bytes before the first frame are passed over.
                      StreamCase{"leading_zeros", std::string(64, '\0') + HundredFrames(), 128000,
                                 3, 44100, 2},
                      StreamCase{"shorter_than_a_frame", AudioFrames(kStereo, 1).substr(0, 100),
                                 128000, 0, 44100, 2}),
    kivo::test::PrintedName());

// ---- Files the reader takes in pieces: the leading tag, the first frames
// and the trailing tags are fetched in blocks, the length of the audio
// between them comes from the file's real size ----

TEST_F(Mp3ReaderTest, LargeTagSpanningSeveralBlocks) {
    // A 300 kB private frame (a cover picture would do the same) before the
    // text frames pushes them and the audio well past the first block.
    const std::string blob(300000, '\x5A');
    const auto set = Read(TagV23(Frame("PRIV", "owner\0"s + blob) + Latin1Frame("TIT2", "Late") +
                                 Latin1Frame("TPE1", "After Blob")) +
                          HundredFrames(kMono));
    EXPECT_EQ(set.GetText(keys::kSongTitle, "?"), "Late");
    EXPECT_EQ(set.GetText(keys::kArtist, "?"), "After Blob");
    EXPECT_EQ(set.GetNumber(keys::kBitRate, -1), 128000);
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), 3);
    EXPECT_EQ(set.GetNumber(keys::kAudioChannels, -1), 1);
}

TEST_F(Mp3ReaderTest, PaddedTagIsPassedOver) {
    // The declared size covers 70000 bytes of padding after the frames.
    const std::string frames = Latin1Frame("TIT2", "Padded") + std::string(70000, '\0');
    const auto set = Read(TagV23(frames) + HundredFrames(kStereo));
    EXPECT_EQ(set.GetText(keys::kSongTitle, "?"), "Padded");
    EXPECT_EQ(set.GetNumber(keys::kBitRate, -1), 128000);
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), 3);
    EXPECT_EQ(set.GetNumber(keys::kAudioChannels, -1), 2);
}

TEST_F(Mp3ReaderTest, TheCoverIsTheFirstFrontCoverOrElseTheFirstPictureWithBytes) {
    const struct {
        const char* what;
        std::string frames;
        std::string bytes;
        std::string mime;
    } cases[] = {
        {"a front cover after another picture",
         PictureFrame("image/png", 0, "AAAA") + PictureFrame("image/jpeg", 3, "BBBB"), "BBBB",
         "image/jpeg"},
        {"the first of two front covers",
         PictureFrame("image/png", 3, "AAAA") + PictureFrame("image/jpeg", 3, "BBBB"), "AAAA",
         "image/png"},
        {"an empty picture is passed over",
         PictureFrame("image/png", 3, "") + PictureFrame("image/jpeg", 0, "CCCC"), "CCCC",
         "image/jpeg"},
        {"no picture at all", Latin1Frame("TIT2", "Title"), "", ""},
    };
    for (const auto& c : cases) {
        const auto path = dir_.WriteFile("cover.mp3", TagV23(c.frames) + HundredFrames());
        MediaPropertySet set;
        EmbeddedPicture cover;
        ReadMp3Metadata(set, path.string(), &cover);
        EXPECT_EQ(cover.bytes, c.bytes) << c.what;
        EXPECT_EQ(cover.mimeType, c.mime) << c.what;
    }
}

TEST_F(Mp3ReaderTest, TagsAtBothEndsOfALongFile) {
    // ID3v2 at the start, ID3v1 at the end of 2,000,000 bytes of audio; the
    // v2 frames come first, the v1 fields fill what v2 lacks.
    std::string audio = AudioFrames(kJointStereo, 1);
    audio.resize(2000000, '\0');
    const auto set = Read(TagV23(Latin1Frame("TIT2", "Front Title")) + audio +
                          TagV1("Back Title", "Back Artist", "Back Album"));
    EXPECT_EQ(set.GetText(keys::kSongTitle, "?"), "Front Title");
    EXPECT_EQ(set.GetText(keys::kArtist, "?"), "Back Artist");
    EXPECT_EQ(set.GetText(keys::kAlbum, "?"), "Back Album");
    // 2,000,000 bytes at 16,000 bytes a second.
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), 125);
}

struct LongAudioCase {
    const char* name;
    std::size_t audioBytes;
    bool xing;
    int duration;
};

void PrintTo(const LongAudioCase& c, std::ostream* os) {
    *os << c.name;
}

class Mp3LongAudioTest : public Mp3ReaderTest,
                         public ::testing::WithParamInterface<LongAudioCase> {};

TEST_P(Mp3LongAudioTest, PlayTimeComesFromTheWholeAudio) {
    // Only the first frames are real; the play time must still count every
    // byte between the tags, which no block read at either end holds.
    const auto& c = GetParam();
    std::string audio = c.xing ? WithXing(kJointStereo) : HundredFrames();
    audio.resize(c.audioBytes, '\0');
    const auto set = Read(TagV23(Latin1Frame("TIT2", "t")) + audio + TagV1("v1", "", ""));
    EXPECT_EQ(set.GetNumber(keys::kBitRate, -1), 128000);
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), c.duration);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Mp3LongAudioTest,
    ::testing::Values(
        // 16,000 bytes a second at 128 kbit/s.
        LongAudioCase{"cbr_5_mb", 5000000, false, 313},
        LongAudioCase{"cbr_just_past_a_block", 65536 + 1000, false, 4},
        // The Xing average, 200,000 bytes over 1000 frames, is about 61 kbit/s.
        LongAudioCase{"xing_5_mb", 5000000, true, 656}),
    kivo::test::PrintedName());

TEST_F(Mp3ReaderTest, TrailingTagAcrossABlockBoundary) {
    // The ID3v1 tag starts 60 bytes before a 64 KiB boundary.
    std::string audio = HundredFrames();
    audio.resize(2 * 65536 - 60 - 10 - 12, '\0');  // minus the v2 tag below
    const auto set =
        Read(TagV23(Latin1Frame("TPE1", "x")) + audio + TagV1("Straddling", "", "Album"));
    EXPECT_EQ(set.GetText(keys::kSongTitle, "?"), "Straddling");
    EXPECT_EQ(set.GetText(keys::kAlbum, "?"), "Album");
    EXPECT_EQ(set.GetText(keys::kArtist, "?"), "x");
}

TEST_F(Mp3ReaderTest, TextFileNamedMp3AddsNothing) {
    const auto set = Read("These are just some notes, not music at all.\n");
    EXPECT_TRUE(set.Keys().empty());
}

TEST_F(Mp3ReaderTest, TagWithoutAudioGivesTextsOnly) {
    const auto set = Read(TagV23(Latin1Frame("TIT2", "Lonely Tag")));
    EXPECT_EQ(set.Keys(), std::vector<std::string>{"songtitle"});
}

TEST_F(Mp3ReaderTest, MissingFileAddsNothing) {
    MediaPropertySet set;
    ReadMp3Metadata(set, dir_.str() + "/missing.mp3");
    EXPECT_TRUE(set.Keys().empty());
}

TEST_F(Mp3ReaderTest, FifoIsNotOpened) {
    const std::string path = dir_.str() + "/pipe.mp3";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    MediaPropertySet set;
    ReadMp3Metadata(set, path);  // would block forever if it opened the FIFO
    EXPECT_TRUE(set.Keys().empty());
}

TEST_F(Mp3ReaderTest, WholeExtractionPrefersTagTextsYetKeepsNameValues) {
    const auto path =
        dir_.WriteFile("Artist - Song.mp3", TagV23(Latin1Frame("TIT2", "Real Title") +
                                                   Latin1Frame("TPE1", "Real Artist") +
                                                   Latin1Frame("TALB", "An Album")) +
                                                HundredFrames());
    const MediaPropertySet set = CreateMediaPropertySet(path.string());
    EXPECT_EQ(set.GetText(keys::kSongTitle), "Real Title");
    EXPECT_EQ(set.GetText(keys::kArtist), "Real Artist");
    EXPECT_EQ(set.GetText(keys::kAlbum), "An Album");
    EXPECT_EQ(set.GetText(keys::kCreator), "Artist");
    EXPECT_EQ(set.GetText(keys::kTitle), "Song");
    EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 5);
    EXPECT_FALSE(set.Contains(keys::kWidth));
}

// ---- Frames flagged as compressed, encrypted or grouped, sound and broken:
// read where they can be, passed over where not, never bringing the reader
// down ----

// ID3v2.3 frame with the flags of its second flag byte (0x80 compressed,
// 0x40 encrypted, 0x20 grouped); `data` holds what follows the header.
std::string FlaggedFrame(const std::string& id, const std::string& data, unsigned char flags) {
    return id + Big32(static_cast<uint32_t>(data.size())) + "\0"s + static_cast<char>(flags) + data;
}

std::string Deflated(const std::string& text) {
    uLongf length = compressBound(text.size());
    std::string out(length, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &length,
             reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(length);
    return out;
}

// A compressed TIT2 frame stating `stated` inflated bytes over `zlib`.
std::string CompressedTitle(uint32_t stated, const std::string& zlib, unsigned char extra = 0) {
    std::string after = Big32(stated);
    if (extra & 0x40) {
        after += "\x01"s;  // encryption method
    }
    if (extra & 0x20) {
        after += "\x02"s;  // group
    }
    return FlaggedFrame("TIT2", after + zlib, static_cast<unsigned char>(0x80 | extra));
}

const std::string kGoodTitle = "\x00Packed Title"s;

struct UnsafeTagCase {
    const char* name;
    std::string tag;
    const char* title = "V1 Title";  // a frame that cannot be read leaves ID3v1's
    const char* artist = "Tag Artist";
};

void PrintTo(const UnsafeTagCase& c, std::ostream* os) {
    *os << c.name;
}

class Mp3UnsafeTagTest : public Mp3ReaderTest,
                         public ::testing::WithParamInterface<UnsafeTagCase> {};

TEST_P(Mp3UnsafeTagTest, TagIsReadAsFarAsItCanBe) {
    // Reading the file must not bring the process down; a frame that cannot
    // be read leaves its place to ID3v1, and the summary comes from the
    // audio behind every leading tag, as with a good tag.
    const auto set =
        Read(GetParam().tag + HundredFrames(kMono) + TagV1("V1 Title", "V1 Artist", "V1 Album"));
    EXPECT_EQ(set.GetText(keys::kSongTitle, "?"), GetParam().title);
    EXPECT_EQ(set.GetText(keys::kArtist, "?"), GetParam().artist);
    EXPECT_EQ(set.GetText(keys::kAlbum, "?"), "V1 Album");
    EXPECT_EQ(set.GetNumber(keys::kBitRate, -1), 128000);
    EXPECT_EQ(set.GetNumber(keys::kDuration, -1), 3);
    EXPECT_EQ(set.GetNumber(keys::kAudioChannels, -1), 1);
}

const std::string kArtistFrame = Latin1Frame("TPE1", "Tag Artist");
const uint32_t kGoodSize = static_cast<uint32_t>(kGoodTitle.size());

INSTANTIATE_TEST_SUITE_P(
    Table, Mp3UnsafeTagTest,
    ::testing::Values(
        // Sound zlib data inflates, whatever size the frame states.
        UnsafeTagCase{"sound_compressed_frame",
                      TagV23(CompressedTitle(kGoodSize, Deflated(kGoodTitle)) + kArtistFrame),
                      "Packed Title"},
        UnsafeTagCase{"not_zlib",
                      TagV23(CompressedTitle(40, "this is no zlib data") + kArtistFrame)},
        UnsafeTagCase{"stated_too_large",
                      TagV23(CompressedTitle(kGoodSize + 50, Deflated(kGoodTitle)) + kArtistFrame),
                      "Packed Title"},
        UnsafeTagCase{"stated_too_small",
                      TagV23(CompressedTitle(kGoodSize - 5, Deflated(kGoodTitle)) + kArtistFrame),
                      "Packed Title"},
        UnsafeTagCase{"stated_zero", TagV23(CompressedTitle(0, Deflated(kGoodTitle))),
                      "Packed Title", "V1 Artist"},
        UnsafeTagCase{"stated_huge",
                      TagV23(CompressedTitle(0xFFFFFFF0u, Deflated(kGoodTitle)) + kArtistFrame),
                      "Packed Title"},
        UnsafeTagCase{"no_room_for_size", TagV23(FlaggedFrame("TIT2", "\x00\x01"s, 0x80)),
                      "V1 Title", "V1 Artist"},
        UnsafeTagCase{"encrypted_zlib",
                      TagV23(CompressedTitle(kGoodSize, "\x13\x37garbled bytes", 0x40)), "V1 Title",
                      "V1 Artist"},
        UnsafeTagCase{"grouped_bad_zlib",
                      TagV23(kArtistFrame + CompressedTitle(kGoodSize, "\x78\x9C\x01", 0x20))},
        UnsafeTagCase{
            "runs_past_the_tag",
            TagV23(kArtistFrame + CompressedTitle(kGoodSize, Deflated(kGoodTitle)))
                .substr(0, 10 + kArtistFrame.size() + 16)
                .replace(6, 4, SyncSafe32(static_cast<uint32_t>(kArtistFrame.size() + 16)))},
        // Whole-tag unsynchronisation and an extended header shift the
        // frames; the bad frame is still found behind them.
        UnsafeTagCase{"unsynchronised",
                      "ID3\x03\x00\x80"s +
                          SyncSafe32(static_cast<uint32_t>(
                              CompressedTitle(kGoodSize + 9, "\xFF\x00garbage"s).size())) +
                          CompressedTitle(kGoodSize + 9, "\xFF\x00garbage"s),
                      "V1 Title", "V1 Artist"},
        UnsafeTagCase{
            "extended_header",
            "ID3\x03\x00\x40"s +
                SyncSafe32(static_cast<uint32_t>(10 + CompressedTitle(30, "not zlib").size())) +
                Big32(6) + "\0\0\0\0\0\0"s + CompressedTitle(30, "not zlib"),
            "V1 Title", "V1 Artist"},
        UnsafeTagCase{"extended_header_too_long",
                      "ID3\x03\x00\x40"s + SyncSafe32(10) + Big32(1000) + "\0\0\0\0\0\0"s,
                      "V1 Title", "V1 Artist"},
        // Only the first of two leading tags is read; the audio starts
        // behind both.
        UnsafeTagCase{"after_a_v24_tag",
                      TagV24(FrameV24("TPE2", "\x00x"s)) + TagV23(CompressedTitle(99, "not zlib")),
                      "V1 Title", "V1 Artist"},
        UnsafeTagCase{
            "second_tag",
            TagV23(Latin1Frame("TIT2", "First")) + TagV23(CompressedTitle(99, "not zlib")), "First",
            "V1 Artist"}),
    kivo::test::PrintedName());

TEST_F(Mp3ReaderTest, EveryPrefixOfTaggedFilesIsReadSafely) {
    // Cut anywhere, a tag must give texts or nothing, never a read past the
    // end; the sanitizer builds check the latter.
    const std::vector<std::string> files = {
        TagV24(FrameV24("TIT2",
                        "\x01\xFF\xFE"
                        "A\0B\0"s,
                        0x03) +
               FrameV24("TALB", "\x03Al"s)) +
            AudioFrames(kStereo, 2),
        TagV23(Frame("TIT2",
                     "\x01\xFF\xFE"
                     "A\0B\0"s) +
               Latin1Frame("TPE1", "Artist")) +
            AudioFrames(kMono, 2),
    };
    int fileNumber = 0;  // fresh names: rewriting one file waits for the disk
    for (const auto& file : files) {
        for (std::size_t length = 0; length <= file.size(); length += (length < 120 ? 1 : 37)) {
            const auto set =
                Read(file.substr(0, length), "cut" + std::to_string(++fileNumber) + ".mp3");
            for (const auto& key : set.Keys()) {
                EXPECT_LE(set.GetText(key).size(), 4 * kMaxTagTextCharacters) << key;
            }
        }
    }
}

TEST_F(Mp3ReaderTest, ReadsOnSeveralThreadsAtOnce) {
    // The library describes files on helper threads; the reader must cope.
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        const std::string title = "Title " + std::to_string(i);
        paths.push_back(dir_.WriteFile("t" + std::to_string(i) + ".mp3",
                                       TagV23(Latin1Frame("TIT2", title)) +
                                           HundredFrames(i % 2 ? kMono : kStereo))
                            .string());
    }
    std::vector<int> wrong(paths.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < paths.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                MediaPropertySet set;
                ReadMp3Metadata(set, paths[t]);
                if (set.GetText(keys::kSongTitle) != "Title " + std::to_string(t) ||
                    set.GetNumber(keys::kAudioChannels, -1) != (t % 2 ? 1 : 2)) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(paths.size(), 0));
}

}  // namespace
}  // namespace kivo::metadata
