#include "server/net/text_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kivo::net {
namespace {

struct SignedCase {
    const char* text;
    bool ok;
    int32_t value;
};

TEST(NetParseInt32Test, ReadsWholeTextsOnly) {
    const SignedCase cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-17", true, -17},
        {"+5", true, 5},
        {"  7", true, 7},
        {"", true, 0},  // nothing to convert reads as 0
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"12a", false, 0},
        {"7 ", false, 0},
        {"-", false, 0},
        {"0x10", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // 123 is no row's value, so finding it after a refused text shows that the output was left
        // alone.
        int32_t value = 123;
        EXPECT_EQ(NetParseInt32(c.text, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 123) << c.text;
    }
}

TEST(NetParseUInt32Test, RefusesSignsAndOverflow) {
    uint32_t value = 0;
    EXPECT_TRUE(NetParseUInt32("4294967295", value));
    EXPECT_EQ(value, 4294967295u);
    EXPECT_FALSE(NetParseUInt32("4294967296", value));
    EXPECT_FALSE(NetParseUInt32("-1", value));
    // A minus is refused even behind a blank and before zero, where no value would be lost.
    EXPECT_FALSE(NetParseUInt32(" -0", value));
    EXPECT_TRUE(NetParseUInt32("+5", value));
    EXPECT_EQ(value, 5u);
}

TEST(NetXmlTest, EscapesAndUnescapesTheFiveEntities) {
    EXPECT_EQ(NetXmlEscape(R"(a"b'c<d>e&f)"), "a&quot;b&apos;c&lt;d&gt;e&amp;f");
    EXPECT_EQ(NetXmlUnescape("a&quot;b&apos;c&lt;d&gt;e&amp;f"), R"(a"b'c<d>e&f)");
    // Only the five: other references and a bare "&" stay as they are.
    EXPECT_EQ(NetXmlUnescape("&#65;&nbsp;& &amp"), "&#65;&nbsp;& &amp");
    // One level per call: a double escape keeps one level.
    EXPECT_EQ(NetXmlUnescape("&amp;lt;"), "&lt;");
    std::string inPlace = "x &lt;y&gt;";
    NetXmlUnescapeInPlace(inPlace);
    EXPECT_EQ(inPlace, "x <y>");
}

TEST(NetXmlTest, UnescapesTheFiveEntitiesOnly) {
    EXPECT_EQ(NetXmlUnescape("a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;"),
              "a & b <c> \"d\" 'e'");
    EXPECT_EQ(NetXmlUnescape("&amp;amp; &nbsp; & &#38;"), "&amp; &nbsp; & &#38;");
}

// The comparisons fold ASCII letters alone, as the catalog's NOCASE does: a
// Latin-1 or UTF-8 byte is never taken for another, whatever the locale.
TEST(NetIgnoreCaseTest, FoldsAsciiLettersOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"close", "CLOSE", true},
        {"Keep-Alive", "keep-alive", true},
        {"close", "closed", false},
        {"@[`{", "@[`{", true},
        {"@", "`", false},  // one off the letters on each side
        {"[", "{", false},
        {"\xC9t\xE9", "\xE9T\xC9", false},  // Latin-1 letters stay as they are
        {"\xC3\x89", "\xC3\xA9", false},    // and so do UTF-8 ones
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetEqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(NetStartsWithIgnoreCase(std::string(c.a) + "-more", c.b), c.equal)
            << c.a << " / " << c.b;
    }
    EXPECT_TRUE(NetStartsWithIgnoreCase("MAN: \"ssdp:discover\"", "man"));
    EXPECT_FALSE(NetStartsWithIgnoreCase("MA", "man"));
}

TEST(NetTrimBlanksTest, CutsSpacesAndTabsAtBothEnds) {
    EXPECT_EQ(NetTrimBlanks(""), "");
    EXPECT_EQ(NetTrimBlanks(" \t "), "");
    EXPECT_EQ(NetTrimBlanks("\t bytes=0-1 \t"), "bytes=0-1");
    EXPECT_EQ(NetTrimBlanks("a b"), "a b");
    // Line ends and other white space belong to the value.
    EXPECT_EQ(NetTrimBlanks("\r\nx\v"), "\r\nx\v");
}

TEST(NetHttpEscapeTest, KeepsTheUrlSafeSet) {
    EXPECT_EQ(NetHttpEscape("/notify/a b?x=1;y@z:$+-_.*"), "/notify/a%20b?x=1;y@z:$+-_.*");
    EXPECT_EQ(NetHttpEscape("%#&\xe9"), "%25%23%26%E9");
    // Lower-case hex is read too, while "%zz" and a lone "%" at the end stay as they are because
    // no two hex digits follow.
    EXPECT_EQ(NetHttpUnescape("a%20b%e9%zz%"), "a b\xe9%zz%");
}

}  // namespace
}  // namespace kivo::net
