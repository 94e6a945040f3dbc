/*
 * Checks the wire form that carries extracted property sets, from single values up to whole
 * frames. Sets are encoded and decoded back, then hand-built payloads with one defect apiece must
 * be refused. The last test joins a greeting and several frames into one stream and feeds it to a
 * FrameBuffer in small pieces, where the greeting has to be taken before frames can be popped.
 */
#include "server/library/extraction_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kivo::library {
namespace {

using metadata::MediaPropertySet;

// Builds one encoded entry by hand, independent of EncodePropertySet: 16-bit key length, key, form
// byte, 32-bit value length, value, with the lengths in host byte order. Key "k" with a two-byte
// value gives 2+1+1+4+2 = 10 bytes.
std::string Value(std::string_view key, uint8_t form, std::string_view bytes) {
    std::string out;
    const auto keyLength = static_cast<uint16_t>(key.size());
    const auto valueLength = static_cast<uint32_t>(bytes.size());
    out.append(reinterpret_cast<const char*>(&keyLength), sizeof keyLength);
    out.append(key);
    out.push_back(static_cast<char>(form));
    out.append(reinterpret_cast<const char*>(&valueLength), sizeof valueLength);
    out.append(bytes);
    return out;
}

TEST(ExtractionWireTest, EveryValueCrossesWhole) {
    MediaPropertySet set;
    set.AddText("title", "Caf\xC3\xA9 - Song");
    set.AddNumber("bitrate", 128000);
    set.AddNumber64("filesize", int64_t{5} << 33);
    // The zero byte in the middle would cut the value short if it were handled as a C string, so
    // its size is passed along.
    const char raw[] = {'a', '\0', 'b'};
    set.Add("raw", raw, sizeof raw);
    set.AddText("a-key-no-reader-knows-today", "passes through");

    const auto back = DecodePropertySet(EncodePropertySet(set));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Keys(), set.Keys());
    EXPECT_EQ(back->GetText("title"), "Caf\xC3\xA9 - Song");
    EXPECT_EQ(back->GetNumber("bitrate", 0), 128000);
    EXPECT_EQ(back->GetNumber64("filesize", 0), int64_t{5} << 33);
    EXPECT_EQ(back->GetText("a-key-no-reader-knows-today"), "passes through");
    std::string rawBack;
    back->ForEachValue(
        [&](std::string_view key, MediaPropertySet::Form form, std::string_view bytes) {
            if (key == "raw") {
                EXPECT_EQ(form, MediaPropertySet::Form::kRaw);
                rawBack = bytes;
            }
        });
    EXPECT_EQ(rawBack, std::string(raw, sizeof raw));

    const auto empty = DecodePropertySet("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->Keys().empty());
}

TEST(ExtractionWireTest, MalformedSetsAreRefused) {
    // The explicit length 2 keeps the trailing zero byte. The cuts below stop inside this 10-byte
    // entry: 5 bytes, for example, leave the form and just one of the four value-length bytes.
    const std::string good = Value("k", 1, std::string("v\0", 2));
    const int32_t number = 7;
    const std::string number32(reinterpret_cast<const char*>(&number), sizeof number);
    struct Case {
        const char* name;
        std::string payload;
    };
    const Case cases[] = {
        {"cut key length", good.substr(0, 1)},
        {"cut key", good.substr(0, 2)},
        {"no form", good.substr(0, 3)},
        {"cut value length", good.substr(0, 5)},
        {"cut value", good.substr(0, good.size() - 1)},
        {"unknown form", Value("k", 9, "v")},
        {"short 32-bit number", Value("k", 2, "abc")},
        {"long 32-bit number", Value("k", 2, "abcde")},
        {"short 64-bit number", Value("k", 3, number32)},
        {"good then garbage", good + "x"},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(DecodePropertySet(c.payload)) << c.name;
    // Two sound entries in a row decode, so the refusals above come from the defects and not from
    // the hand-built layout.
    EXPECT_TRUE(DecodePropertySet(good + Value("n", 2, number32)));
}

TEST(ExtractionWireTest, FramesArriveWholeInAnyPieces) {
    std::string stream(kExtractorHello);
    AppendFrame(stream, "first");
    AppendFrame(stream, "");
    AppendFrame(stream, std::string(70000, 'x'));
    FrameBuffer buffer;
    std::string hello;
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < stream.size(); at += 3) {
        buffer.Append(stream.data() + at, std::min<std::size_t>(3, stream.size() - at));
        // The greeting has no length in front; popping before it is taken would read its bytes as
        // a frame length.
        if (hello.empty() && !buffer.TakeRaw(kExtractorHello.size(), hello))
            continue;
        std::string payload;
        while (buffer.Pop(payload) == FrameBuffer::Next::kFrame)
            frames.push_back(payload);
    }
    EXPECT_EQ(hello, kExtractorHello);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], "first");
    EXPECT_EQ(frames[1], "");
    EXPECT_EQ(frames[2].size(), 70000u);
    EXPECT_EQ(buffer.Buffered(), 0u);

    FrameBuffer tooLarge;
    // Only the four length bytes are appended, so the refusal has to come from the announced size,
    // before a payload arrives.
    const uint32_t huge = kMaxFrameBytes + 1;
    tooLarge.Append(reinterpret_cast<const char*>(&huge), sizeof huge);
    std::string payload;
    EXPECT_EQ(tooLarge.Pop(payload), FrameBuffer::Next::kTooLarge);
}

}  // namespace
}  // namespace kivo::library
