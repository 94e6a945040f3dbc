/*
 * Checks the conversions between byte strings and UTF-16: DecodeUtf8 and EncodeUtf8 translate the
 * encoding and put U+FFFD in place of malformed input, while WidenBytes and NarrowCharacters map
 * one byte to one character.
 */
#include "common/bstr_text.h"

#include <gtest/gtest.h>

namespace kivo::common {
namespace {

struct DecodeCase {
    const char* name;
    std::string input;
    std::u16string expected;
};

TEST(BstrText, DecodeUtf8HandlesEveryByteWithoutOverRead) {
    // Each byte that belongs to no valid sequence gives its own U+FFFD, so the cut-short E2 82
    // gives two and the encoded surrogate three.
    const DecodeCase cases[] = {
        {"cut-short two-byte at end", "a\xC3", u"a\uFFFD"},
        {"cut-short three-byte at end", "\xE2\x82", u"\uFFFD\uFFFD"},
        {"bytes F8..FF",
         "\xF8\xFF"
         "b",
         u"\uFFFD\uFFFDb"},
        {"stray continuation", "\x80x", u"\uFFFDx"},
        {"continuation missing mid-text", "\xC3x", u"\uFFFDx"},
        {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
        {"empty", "", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeUtf8(c.input), c.expected) << c.name;
    }
}

TEST(BstrText, DecodeUtf8StopsAtTheLimitWithoutSplittingAPair) {
    EXPECT_EQ(DecodeUtf8("abcdef", 4), u"abcd");
    // The limit counts UTF-16 units. After the a one unit is left, but the character needs two, so
    // it is dropped whole.
    EXPECT_EQ(DecodeUtf8("a\xF0\x9F\x8E\xB5", 2), u"a");
    EXPECT_EQ(DecodeUtf8(std::string(300, 'x'), 259).size(), 259u);
}

TEST(BstrText, EncodeUtf8NeverEmitsInvalidUtf8) {
    EXPECT_EQ(EncodeUtf8(u"caf\u00E9"), "caf\xC3\xA9");
    EXPECT_EQ(EncodeUtf8(u"\U0001F3B5"), "\xF0\x9F\x8E\xB5");
    EXPECT_EQ(EncodeUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

TEST(BstrText, BytesCrossOneCharacterEach) {
    EXPECT_EQ(WidenBytes("\xC3\xA9"), u"\u00C3\u00A9");
    EXPECT_EQ(NarrowCharacters(u"\u00C3\u00A9"), "\xC3\xA9");
    EXPECT_EQ(NarrowCharacters(u"ab\u0100cd"), "ab");  // cut at the first character above U+00FF
    EXPECT_EQ(NarrowCharacters(u"abcdef", 3), "abc");
    EXPECT_EQ(WidenBytes("abcdef", 2), u"ab");
}

}  // namespace
}  // namespace kivo::common
