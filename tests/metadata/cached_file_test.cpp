/*
 * Checks that TagLib reaches the same result through a TagLibStream over a CachedFile as it does
 * through its own file stream. Small builders make the bytes of tags and audio frames, View writes
 * down what TagLib found, and ExpectSameAsPathParse compares the two views of one file. The files
 * are cut at many lengths, stretched across cache blocks or filled with seeded noise. Other tests
 * call the stream and the cache directly for seeks, block edges and the end of the file, and some
 * send a file through the whole extraction.
 */
#include "server/metadata/cached_file.h"

#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "server/metadata/metadata_extraction.h"
#include "server/metadata/taglib_stream.h"
#include "server/metadata/taglib_support.h"
#include "tests/support/temp_dir.h"

namespace kivo::metadata::detail {
namespace {

using namespace std::string_literals;

// Writes the highest byte first, each cast keeping the low eight bits: 5000 becomes 00 00 13 88.
std::string Big32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// Puts seven bits in each byte, as ID3v2 wants for a tag's size, so that no byte of it can look
// like the FF of a frame sync. 200 becomes 00 00 01 48, that is 1 times 128 plus 72. Values from 2
// to the 28th up would lose their top bits.
std::string SyncSafe32(uint32_t v) {
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
            static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

std::string TextFrame(const std::string& id, const std::string& text) {
    // The stated size counts the encoding byte as well as the text, so Title gives 6. Of the three
    // zero bytes two are the frame's flags and the third is the encoding, Latin-1.
    return id + Big32(static_cast<uint32_t>(text.size() + 1)) + "\0\0\0"s + text;
}

std::string TagV23(const std::string& frames, std::size_t padding = 0) {
    // The size takes in the padding but not the ten bytes of the header. The s suffix matters:
    // without it the literal would end at its first zero byte.
    return "ID3\x03\x00\x00"s + SyncSafe32(static_cast<uint32_t>(frames.size() + padding)) +
           frames + std::string(padding, '\0');
}

// An ID3v1 tag is exactly 128 bytes at the end of a file. The title field starts at byte 3 and has
// room for 30 characters, so a longer title would run into the artist.
std::string TagV1(const std::string& title) {
    std::string tag(128, '\0');
    tag.replace(0, 3, "TAG");
    tag.replace(3, title.size(), title);
    tag[127] = '\x0C';
    return tag;
}

std::string Lyrics3v2(const std::string& title, const std::string& artist) {
    // Each field is a three-letter name, its length in five digits and the text, so Lyric Title is
    // written as ETT00011Lyric Title.
    const std::string fields =
        "IND00002"
        "10"
        "ETT" +
        std::string(5 - std::to_string(title.size()).size(), '0') + std::to_string(title.size()) +
        title + "EAR" + std::string(5 - std::to_string(artist.size()).size(), '0') +
        std::to_string(artist.size()) + artist;
    const std::string body = "LYRICSBEGIN" + fields;
    // The six digits count everything from LYRICSBEGIN up to themselves, and neither themselves
    // nor the closing LYRICS200. For the title Only Lyrics and the artist X they read 000049. A
    // reader coming from the end of the file uses them to find the start.
    const std::string size = std::to_string(body.size());
    return body + std::string(6 - size.size(), '0') + size + "LYRICS200";
}

// MPEG-1 layer III frames of 417 bytes; `header2` picks the rate and
// frequency, `header3` the channel mode.
std::string Frames(int count, char header2 = '\x90', char header3 = '\x40') {
    std::string frames;
    for (int i = 0; i < count; ++i) {
        // 144 times 128000 divided by 44100 is 417.96, cut to 417: the length of an unpadded frame
        // with the default header bytes.
        std::string frame(417, '\0');
        frame[0] = '\xFF';
        frame[1] = '\xFB';
        frame[2] = header2;
        frame[3] = header3;
        frames += frame;
    }
    return frames;
}

std::string WithXing(std::string audio) {
    // Offset 36 skips the four header bytes and the 32 bytes of side information in an MPEG-1
    // stereo frame. The flags value 3 says that a frame count and a byte count follow. With 5000
    // frames of 1152 samples at 44100 Hz the stated length is about 130 seconds, far more than the
    // frames really there. The audio must hold at least 36 bytes, or replace throws.
    audio.replace(36, 16, "Xing" + Big32(3) + Big32(5000) + Big32(900000));
    return audio;
}

// Everything TagLib makes of an MP3 file: which tags it found, their
// fields, where the first and last audio frames stand, and the audio
// properties it works out from them.
std::string View(TagLib::MPEG::File& file) {
    std::string out = file.isValid() ? "valid" : "invalid";
    // Nothing more is asked of an invalid file, so two invalid ones compare equal.
    if (!file.isValid()) {
        return out;
    }
    out += file.hasID3v1Tag() ? " v1" : "";
    out += file.hasID3v2Tag() ? " v2" : "";
    out += file.hasAPETag() ? " ape" : "";
    out += " first " + std::to_string(file.firstFrameOffset());
    out += " last " + std::to_string(file.lastFrameOffset());
    out += "\n" + file.properties().toString().to8Bit(true);
    if (const auto* audio = file.audioProperties()) {
        out += " length " + std::to_string(audio->lengthInMilliseconds()) + " rate " +
               std::to_string(audio->bitrate()) + " freq " + std::to_string(audio->sampleRate()) +
               " channels " + std::to_string(audio->channels());
    }
    return out;
}

// The readers give TagLib a stream over the cached file instead of letting
// it open the path; whatever the file holds, even cut anywhere, the outcome
// must be the one TagLib reaches reading the file itself.
void ExpectSameAsPathParse(const std::string& path, const std::string& what) {
    detail::QuietTagLib();
    // Each stream is declared before the File that reads from it, and the cache before its stream.
    // They are destroyed in reverse order, which is needed because TagLib does not take over a
    // stream passed by pointer.
    TagLib::FileStream own(path.c_str(), true);
    TagLib::MPEG::File byPath(&own, TagLib::ID3v2::FrameFactory::instance(), true);
    CachedFile cached(path);
    TagLibStream stream(cached, path);
    TagLib::MPEG::File byCache(&stream, TagLib::ID3v2::FrameFactory::instance(), true);
    EXPECT_EQ(View(byPath), View(byCache)) << what;
    EXPECT_TRUE(stream.readOnly());
}

TEST(TagLibStreamTest, SameOutcomeAsTheLibraryReadingThePath) {
    const std::string cover(70000, '\x77');
    // The cases vary what stands before and after the audio. In v2_large the artist frame comes
    // after a picture of 70000 bytes, so it is found only if the large frame is stepped over
    // exactly.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"text", "just some words\n"},
        {"v2_audio", TagV23(TextFrame("TIT2", "Title") + TextFrame("TPE1", "Artist")) + Frames(20)},
        {"v2_padding", TagV23(TextFrame("TALB", "Album"), 5000) + Frames(10, '\x50', '\xC0')},
        {"v2_large", TagV23(TextFrame("TIT2", "Big") + "APIC"s + Big32(cover.size()) + "\0\0"s +
                            cover + TextFrame("TPE1", "After")) +
                         Frames(5)},
        {"two_v2_tags",
         TagV23(TextFrame("TIT2", "One")) + TagV23(TextFrame("TPE1", "Two")) + Frames(3)},
        {"both_ends", TagV23(TextFrame("TIT2", "Front")) + Frames(30) + TagV1("Back")},
        {"lyrics_and_v1", Frames(12) + Lyrics3v2("Lyric Title", "Lyric Artist") + TagV1("V1")},
        {"lyrics_only", Frames(12) + Lyrics3v2("Only Lyrics", "X")},
        {"xing", WithXing(Frames(40))},
        {"zeros_then_audio", std::string(3000, '\0') + Frames(8)},
        {"junk_then_audio", "junk junk junk" + Frames(8)},
        {"half_frame", Frames(1).substr(0, 200)},
    };
    test::TempDir dir;
    int n = 0;
    for (const auto& [name, bytes] : files) {
        // Every tenth prefix, and the whole file.
        const std::size_t step = bytes.size() / 10 + 1;
        // The lengths run from 0 up to the whole size, which min makes sure is not overshot. The
        // text case has 16 bytes, so its step is 2 and it gives nine files. Without the 1 added to
        // the step, a file of fewer than ten bytes would never get past length 0.
        for (std::size_t length = 0;; length = std::min(length + step, bytes.size())) {
            const auto path =
                dir.WriteFile("f" + std::to_string(++n) + ".mp3", bytes.substr(0, length));
            ExpectSameAsPathParse(path.string(), name + " cut at " + std::to_string(length));
            if (length == bytes.size()) {
                break;
            }
        }
    }
}

TEST(TagLibStreamTest, SameOutcomeForLongAudioAcrossBlocks) {
    test::TempDir dir;
    int n = 0;
    // These lengths bring the trailing tags close to block edges. With the first one, 25 bytes of
    // leading tag and 54 of lyrics put the ID3v1 tag from 121 bytes before kBlockSize to 7 bytes
    // after it.
    for (const std::size_t audioBytes : {CachedFile::kBlockSize - 200, CachedFile::kBlockSize + 7,
                                         3 * CachedFile::kBlockSize + 100, std::size_t{4000000}}) {
        for (const bool xing : {false, true}) {
            std::string audio = xing ? WithXing(Frames(3)) : Frames(3);
            // Only the first three frames, 1251 bytes, are real and the rest is zeros, so a search
            // for the last frame from the end has a long way to go back.
            audio.resize(audioBytes, '\0');
            const std::string bytes =
                TagV23(TextFrame("TIT2", "Long")) + audio + Lyrics3v2("L", "A") + TagV1("Long v1");
            const auto path = dir.WriteFile("long" + std::to_string(++n) + ".mp3", bytes);
            ExpectSameAsPathParse(path.string(),
                                  std::to_string(audioBytes) + (xing ? " xing" : ""));
        }
    }
}

TEST(TagLibStreamTest, SeeksAndReadsAsAFileStreamDoes) {
    test::TempDir dir;
    const std::string bytes = "0123456789";
    const auto path = dir.WriteFile("ten.bin", bytes);
    CachedFile cached(path.string());
    TagLibStream stream(cached, path.string());
    EXPECT_EQ(stream.length(), 10);
    stream.seek(-3, TagLib::IOStream::End);
    EXPECT_EQ(stream.tell(), 7);
    // Asking for more than is left gives just the three bytes up to the end, and the position
    // moves by what was read, not by what was asked.
    EXPECT_EQ(stream.readBlock(100), TagLib::ByteVector("789"));
    EXPECT_EQ(stream.tell(), 10);
    stream.seek(5, TagLib::IOStream::Current);  // past the end: allowed, reads nothing
    EXPECT_EQ(stream.tell(), 15);
    EXPECT_TRUE(stream.readBlock(4).isEmpty());
    // 15 less 20 would be -5, so the position stays where it was.
    stream.seek(-20, TagLib::IOStream::Current);  // before the start: ignored
    EXPECT_EQ(stream.tell(), 15);
    stream.seek(2);
    // None of the four writing calls may have an effect: the read after them still starts at 2 and
    // finds the old bytes, and the length is still 10.
    stream.writeBlock("xx");
    stream.insert("yy", 0, 0);
    stream.removeBlock(0, 4);
    stream.truncate(1);
    EXPECT_EQ(stream.readBlock(3), TagLib::ByteVector("234"));
    EXPECT_EQ(stream.length(), 10);
}

TEST(CachedFileTest, LongSearchForTheFirstFrameKeepsFewBlocks) {
    // Three megabytes of zeros before the first frame: the reader walks
    // through them all, the cache must not keep them all.
    test::TempDir dir;
    const std::string bytes =
        TagV23(TextFrame("TIT2", "Far")) + std::string(3000000, '\0') + Frames(4) + TagV1("v1");
    const auto path = dir.WriteFile("far.mp3", bytes);
    const MediaPropertySet set = CreateMediaPropertySet(path.string());
    // The rate comes from the header of the first real frame, so the search did get through the
    // zeros.
    EXPECT_EQ(set.GetNumber(keys::kBitRate, -1), 128000);
    EXPECT_EQ(set.GetText(keys::kSongTitle), "Far");

    CachedFile file(path.string());
    // Touches every block once, in order. A cache that dropped nothing would hold the whole file
    // of some three megabytes by the end.
    for (uint64_t at = 0; at < file.size(); at += CachedFile::kBlockSize) {
        ASSERT_FALSE(file.BytesAt(at).empty());
    }
    EXPECT_LE(file.CachedBytes(), CachedFile::kMaxBlocks * CachedFile::kBlockSize);
}

// A random ID3v2 tag: frames with random flags (compression among
// them, over sound or broken zlib data), stated sizes that sometimes run
// past the tag, sometimes whole-tag unsynchronisation or an extended header.
std::string RandomTag(std::mt19937& random) {
    // Gives a number from 0 to n - 1; n must not be 0.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Mostly v2.3, the kind old taggers wrote with compressed frames.
    const char version = std::vector<char>{2, 3, 3, 3, 4}[pick(5)];
    const bool v22 = version == 2;
    // ID3v2.2 names its frames with three letters, the later versions with four.
    const std::vector<std::string> ids =
        v22 ? std::vector<std::string>{"TT2", "TP1", "TAL", "PIC", "XYZ"}
            : std::vector<std::string>{"TIT2", "TPE1", "TALB", "APIC", "PRIV", "XYZW"};
    std::string frames;
    for (std::size_t f = 0, count = pick(5); f < count; ++f) {
        const std::string text = "\0Text "s + std::to_string(random());
        std::string data;
        switch (pick(4)) {
            case 0:
                data = text;
                break;
            case 1: {  // sound zlib data behind its inflated size
                uLongf length = compressBound(text.size());
                std::string zlib(length, '\0');
                compress(reinterpret_cast<Bytef*>(zlib.data()), &length,
                         reinterpret_cast<const Bytef*>(text.data()), text.size());
                zlib.resize(length);
                // The inflated size in front is one too small, right or one too large, with equal
                // chance. The text has at least seven bytes, so taking one away cannot wrap.
                data = Big32(static_cast<uint32_t>(text.size() + pick(3) - 1)) + zlib;
                break;
            }
            // Two of the four picks land here, so about half of the frames are noise of 0 to 39
            // bytes.
            default:
                data.resize(pick(40));
                for (auto& b : data) {
                    b = static_cast<char>(random());
                }
        }
        const std::string& id = ids[pick(ids.size())];
        // One frame in eight may claim up to 99 bytes more than it has, which can reach into the
        // next frame or past the tag.
        const uint32_t size = static_cast<uint32_t>(data.size() + (pick(8) == 0 ? pick(100) : 0));
        if (v22) {
            // A v2.2 frame has a three-byte size and no flags, so the top byte is dropped.
            frames += id + Big32(size).substr(1) + data;
        } else {
            // A third of the frames get random flags; the others get none or only 0x80, which
            // marks compression in v2.3. The choice ignores how the data was made, so plain text
            // may also be called compressed.
            const char flags2 = static_cast<char>(pick(3) == 0 ? random() : pick(2) * 0x80);
            frames +=
                id + Big32(size) + static_cast<char>(pick(4) == 0 ? random() : 0) + flags2 + data;
        }
    }
    // Half of the tags have no flag, a quarter claim unsynchronisation with 0x80 and a quarter an
    // extended header with 0x40.
    const unsigned char tagFlags = std::vector<unsigned char>{0, 0, 0x80, 0x40}[pick(4)];
    if (tagFlags == 0x40) {
        // In v2.3 the extended header's size leaves out its own four bytes, so 6 fits the six
        // zeros that follow. One in six states some number below 300 instead.
        frames =
            Big32(static_cast<uint32_t>(pick(6) == 0 ? pick(300) : 6)) + "\0\0\0\0\0\0"s + frames;
    }
    return "ID3"s + version + '\0' + static_cast<char>(tagFlags) +
           SyncSafe32(static_cast<uint32_t>(frames.size() + pick(20))) + frames;
}

TEST(TagLibStreamTest, RandomBytesWithSyncMarks) {
    // Noise with frame sync bytes, trailing-tag signatures and leading
    // ID3v2 tags tries the parse's odd corners (false syncs, cut tags,
    // compressed frames over sound or broken zlib data) on both sides alike;
    // the whole reader must get through every such file (the sanitizer
    // builds check how).
    std::mt19937 random(20261215);
    test::TempDir dir;
    const std::vector<std::string> marks = {"\xFF\xFB\x90\x40"s, "TAG"s,      "LYRICSBEGIN"s,
                                            "LYRICS200"s,        "\xFF\xE3"s, "\xFF\xFA\x50"s};
    // The generator's seed is fixed, so the file number in a failure message leads back to the
    // same bytes when the test is run again.
    for (int i = 0; i < 160; ++i) {
        std::string bytes(std::uniform_int_distribution<std::size_t>(0, 3000)(random), '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random() % 4 == 0 ? 0 : random());
        }
        // An empty file is passed by, since a position modulo 0 is undefined. The marks may
        // overwrite one another.
        for (int m = 0; m < 6 && !bytes.empty(); ++m) {
            const std::string& mark = marks[random() % marks.size()];
            const std::size_t at = random() % bytes.size();
            // A mark that does not fit is cut off at the end, so the length stays as drawn.
            bytes.replace(at, std::min(mark.size(), bytes.size() - at), mark);
        }
        // Two files in three begin with a random tag, and one in eight of those has a second tag
        // in front of it.
        if (i % 3 != 0) {
            for (int tags = 1 + (random() % 8 == 0 ? 1 : 0); tags > 0; --tags) {
                bytes = RandomTag(random) + bytes;
            }
        }
        const auto path = dir.WriteFile("r" + std::to_string(i) + ".mp3", bytes);
        ExpectSameAsPathParse(path.string(), "random file " + std::to_string(i));
        const MediaPropertySet set = CreateMediaPropertySet(path.string());
        EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), 5);
    }
}

TEST(CachedFileTest, ReadsAcrossBlocksAndStopsAtTheEnd) {
    test::TempDir dir;
    std::string bytes(2 * CachedFile::kBlockSize + 10, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The quotient keeps the pattern from repeating every 256 bytes, so that bytes taken from
        // a wrong offset are likely to show.
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    const auto path = dir.WriteFile("blocks.bin", bytes);
    CachedFile file(path.string());
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(file.size(), bytes.size());
    std::string out(300, '\0');
    // This read takes 100 bytes from the first block and 200 from the second.
    EXPECT_EQ(file.ReadAt(CachedFile::kBlockSize - 100, out.data(), out.size()), 300u);
    EXPECT_EQ(out, bytes.substr(CachedFile::kBlockSize - 100, 300));
    // Of the 300 bytes asked for only four are left, and the count returned says so; what follows
    // them in the buffer is not looked at.
    EXPECT_EQ(file.ReadAt(bytes.size() - 4, out.data(), out.size()), 4u);
    EXPECT_EQ(out.substr(0, 4), bytes.substr(bytes.size() - 4));
    EXPECT_EQ(file.ReadAt(bytes.size(), out.data(), 1), 0u);
    EXPECT_TRUE(file.BytesAt(bytes.size() + 5).empty());

    // A file that cannot be opened is still an object that can be asked: it is not valid and reads
    // give 0 bytes.
    CachedFile missing(dir.str() + "/missing.bin");
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.ReadAt(0, out.data(), 1), 0u);
}

}  // namespace
}  // namespace kivo::metadata::detail
