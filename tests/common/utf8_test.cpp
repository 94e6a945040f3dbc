/*
 * Holds the UTF-8 functions to exact byte strings: walking a text, reading Latin-1, repairing
 * ill-formed text and cutting to a number of characters. The walk hands characters and ill-formed
 * parts to callbacks, and Walk turns those calls into one line of text, so that a table row can
 * state the whole result. The other functions return strings, which are compared as they are. The
 * tests share no state.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::common {
namespace {

// The walk as text: "U+XXXX" per character, "!bytes" per ill-formed part.
std::string Walk(std::string_view text, IllFormedParts parts) {
    std::string out;
    ForEachUtf8Character(
        text, parts,
        [&](char32_t codePoint, std::string_view bytes) {
            char name[16];
            // %04X pads to four digits but does not cut longer numbers: the longest entry,
            // "U+10FFFF/4 ", takes 11 characters and a closing NUL, which fits in name.
            std::snprintf(name, sizeof name, "U+%04X/%zu ", static_cast<unsigned>(codePoint),
                          bytes.size());
            out += name;
        },
        [&](std::string_view bytes) { out += "!" + std::to_string(bytes.size()) + " "; });
    return out;
}

// Ill-formed input first: each row gives the walk by byte and by maximal part.
struct WalkCase {
    const char* what;
    // A literal converted to std::string ends at its first NUL, so a text that holds one must be
    // built with its length, as the row of lowest characters does with 10.
    std::string text;
    std::string eachByte;
    std::string eachMaximalPart;
};

TEST(Utf8WalkTest, FindsWellFormedCharactersAndGroupsTheRestAsAsked) {
    // The two ways differ only where a sequence starts well and is then cut: E2 82 gives "!1 !1 "
    // or "!2 ". E0 80 is no such start, because the byte after E0 must be A0 or higher, so both
    // ways give single bytes.
    const WalkCase cases[] = {
        {"lone continuation", "\x80", "!1 ", "!1 "},
        {"C0 and C1 never lead", "\xC0\xAF", "!1 !1 ", "!1 !1 "},
        {"F5..FF never lead", "\xF5\x80\xFF", "!1 !1 !1 ", "!1 !1 !1 "},
        {"overlong three-byte", "\xE0\x80\xAF", "!1 !1 !1 ", "!1 !1 !1 "},
        {"surrogate", "\xED\xA0\x80", "!1 !1 !1 ", "!1 !1 !1 "},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "!1 !1 !1 !1 ", "!1 !1 !1 !1 "},
        {"two-byte cut by the end", "\xC3", "!1 ", "!1 "},
        {"three-byte cut by the end", "\xE2\x82", "!1 !1 ", "!2 "},
        {"four-byte cut by the end", "\xF0\x9F\x98", "!1 !1 !1 ", "!3 "},
        {"cut by a plain byte",
         "\xE2\x82"
         "a",
         "!1 !1 U+0061/1 ", "!2 U+0061/1 "},
        {"cut, then well formed", "\xF0\x9F\xC3\xA9", "!1 !1 U+00E9/2 ", "!2 U+00E9/2 "},
        {"highest of each length", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
         "U+007F/1 U+07FF/2 U+FFFF/3 U+10FFFF/4 ", "U+007F/1 U+07FF/2 U+FFFF/3 U+10FFFF/4 "},
        {"lowest of each length", std::string("\0\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 10),
         "U+0000/1 U+0080/2 U+0800/3 U+10000/4 ", "U+0000/1 U+0080/2 U+0800/3 U+10000/4 "},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", "U+D7FF/3 U+E000/3 ",
         "U+D7FF/3 U+E000/3 "},
    };
    for (const WalkCase& c : cases) {
        EXPECT_EQ(Walk(c.text, IllFormedParts::kEachByte), c.eachByte) << c.what;
        EXPECT_EQ(Walk(c.text, IllFormedParts::kEachMaximalPart), c.eachMaximalPart) << c.what;
    }
}

TEST(Utf8WalkTest, ACallbackThatReturnsFalseEndsTheWalk) {
    std::vector<char32_t> seen;
    // A hex escape runs on through the hex digits that follow it, so the literal is split to keep
    // c and d out of \xFF.
    ForEachUtf8Character(
        "ab\xFF"
        "cd",
        IllFormedParts::kEachByte,
        [&](char32_t c, std::string_view) {
            seen.push_back(c);
            // The false comes after the push, so 'c' is still seen and 'd' is not. The true from
            // the other callback carries the walk past FF.
            return c != 'c';
        },
        [&](std::string_view) { return true; });
    EXPECT_EQ(seen, (std::vector<char32_t>{'a', 'b', 'c'}));
}

TEST(Utf8Test, EveryLatin1ByteBecomesItsCharacter) {
    std::string every;
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    const std::string utf8 = Latin1ToUtf8(every);
    // The 128 ASCII bytes stay single and the 128 above them take two bytes, 384 in all.
    EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
    EXPECT_EQ(Latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(Latin1ToUtf8("\xFF"), "\xC3\xBF");
    EXPECT_EQ(ReadIllFormedAsLatin1(utf8), utf8);
    // Holds because the bytes ascend: no lead byte is followed by a continuation byte, so nothing
    // above 7F reads as well formed.
    EXPECT_EQ(ReadIllFormedAsLatin1(every), utf8);
}

struct RuleCase {
    const char* what;
    std::string text;
    std::string replaced;  // ReplaceIllFormedUtf8
    std::string latin1;    // ReadIllFormedAsLatin1
};

TEST(Utf8Test, IllFormedBytesAreReplacedOrReadAsLatin1ByteByByte) {
    const std::string fffd = "\xEF\xBF\xBD";
    const RuleCase cases[] = {
        {"8-bit text", "caf\xE9", "caf" + fffd, "caf\xC3\xA9"},
        {"overlong", "\xC0\xAF", fffd + fffd, "\xC3\x80\xC2\xAF"},
        {"cut by the end", "a\xE2\x82", "a" + fffd + fffd, "a\xC3\xA2\xC2\x82"},
        {"well formed kept", "\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const RuleCase& c : cases) {
        EXPECT_EQ(ReplaceIllFormedUtf8(c.text), c.replaced) << c.what;
        EXPECT_EQ(ReadIllFormedAsLatin1(c.text), c.latin1) << c.what;
    }
}

struct CutCase {
    std::string text;
    // Counts characters, not bytes: a max of 3 keeps "a", the euro sign and the clef, 1 + 3 + 4 =
    // 8 bytes.
    std::size_t max;
    std::string cut;
};

TEST(CutToUtf8CharactersTest, CountsCharactersAndKeepsSequencesWhole) {
    const std::string e = "\xC3\xA9";             // é, two bytes
    const std::string euro = "\xE2\x82\xAC";      // €, three bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes
    const CutCase cases[] = {
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"", 5, ""},
        {e + e + e, 2, e + e},
        {e + e, 1, e},
        {"a" + euro + clef + "b", 3, "a" + euro + clef},
        {"a" + clef, 1, "a"},
        {"\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80"},
        // 8-bit text: each byte that starts no UTF-8 sequence is one character.
        {"\xE9t\xE9\xE9", 3, "\xE9t\xE9"},
        {"\xFF\xFEx", 2, "\xFF\xFE"},
        // A broken sequence counts byte by byte, and is never read past.
        {"\xE2\x82x", 2, "\xE2\x82"},
        {"a\xE2\x82", 3, "a\xE2\x82"},
    };
    for (const CutCase& c : cases)
        EXPECT_EQ(CutToUtf8Characters(c.text, c.max), c.cut) << c.text << " / " << c.max;
}

}  // namespace
}  // namespace kivo::common
