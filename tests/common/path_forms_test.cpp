/*
 * Checks the two conversions between the catalog's UTF-8 paths and a file system form with one
 * byte a character, where the byte is the code point. Two tables of cases run through one function
 * each, then both functions are joined in a round trip. Characters above 0xFF have no byte in the
 * file system form and are dropped, so only the way from bytes to UTF-8 and back keeps everything.
 */
#include "common/path_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include "tests/support/param_name.h"

namespace kivo::common {
namespace {

using namespace std::string_literals;

struct Case {
    const char* name;
    std::string input;
    // Limit on the output in bytes, with one kept for a terminator: 4 leaves room for "abc", and
    // both 1 and 0 give an empty result.
    std::size_t size;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ToFileSystemFormTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToFileSystemFormTest, Converts) {
    const Case& c = GetParam();
    EXPECT_EQ(ToFileSystemForm(c.input, c.size), c.expected);
}

// For C3 A9 the low bits join as 3 * 64 + 0x29 = 0xE9, one byte; C5 81 gives 0x141, which is too
// large and is dropped. By the same sum 81 80 gives 1 * 64 + 0 = 0x40. The NUL case needs the s
// suffix, since a plain literal would already end at the NUL before the function saw it.
INSTANTIATE_TEST_SUITE_P(
    Table, ToFileSystemFormTest,
    ::testing::Values(Case{"ascii", "Music/a b.mp3", kUnlimitedPathSize, "Music/a b.mp3"},
                      Case{"two_byte_latin1", "caf\xC3\xA9", kUnlimitedPathSize, "caf\xE9"},
                      Case{"two_byte_low_range", "\xC2\xA0\xC3\xBF", kUnlimitedPathSize,
                           "\xA0\xFF"},
                      Case{"two_byte_above_ff_dropped", "a\xC5\x81z", kUnlimitedPathSize, "az"},
                      Case{"three_byte_dropped", "a\xE2\x82\xACz", kUnlimitedPathSize, "az"},
                      Case{"four_byte_dropped", "\xF0\x9F\x98\x80x", kUnlimitedPathSize, "x"},
                      // A bare continuation byte as lead keeps the old arithmetic.
                      Case{"continuation_as_lead", "\x81\x80", kUnlimitedPathSize, "\x40"},
                      Case{"two_byte_cut_short", "ab\xC3", kUnlimitedPathSize, "ab"},
                      Case{"three_byte_cut_short", "ab\xE2\x82", kUnlimitedPathSize, "ab"},
                      Case{"four_byte_cut_short", "ab\xF0\x9F\x98", kUnlimitedPathSize, "ab"},
                      Case{"f8_to_ff_skipped", "\xF8\xFF\xFEz", kUnlimitedPathSize, "z"},
                      Case{"stops_at_nul", "a\0\xC3\xA9"s, kUnlimitedPathSize, "a"},
                      Case{"size_counts_terminator", "abcdef", 4, "abc"},
                      Case{"size_one_gives_empty", "abc", 1, ""},
                      Case{"size_zero_gives_empty", "abc", 0, ""},
                      Case{"two_byte_fits_as_one", "\xC3\xA9\xC3\xA9", 2, "\xE9"},
                      Case{"empty", "", kUnlimitedPathSize, ""}),
    kivo::test::PrintedName());

// A separate suite over the same Case type, so both tables can use the prefix Table and share case
// names such as "ascii".
class ToCatalogFormTest : public ::testing::TestWithParam<Case> {};

TEST_P(ToCatalogFormTest, Converts) {
    const Case& c = GetParam();
    EXPECT_EQ(ToCatalogForm(c.input, c.size), c.expected);
}

// A byte from 0x80 up becomes two, so "a\xE9" needs 1 + 2 + 1 = 4 with the terminator. At size 3
// the whole character is left out rather than split, which would leave malformed UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, ToCatalogFormTest,
    ::testing::Values(Case{"ascii", "Music/a.mp3", kUnlimitedPathSize, "Music/a.mp3"},
                      Case{"e_acute", "\xE9", kUnlimitedPathSize, "\xC3\xA9"},
                      Case{"high_bytes", "\x80\xFF", kUnlimitedPathSize, "\xC2\x80\xC3\xBF"},
                      Case{"stops_at_nul", "a\0b"s, kUnlimitedPathSize, "a"},
                      Case{"never_half_a_character", "a\xE9", 3, "a"},
                      Case{"exact_fit", "a\xE9", 4, "a\xC3\xA9"},
                      // Stops at the first character that does not fit, even
                      // when a later, shorter one would.
                      Case{"stops_at_first_misfit", "\xE9z", 2, ""},
                      Case{"size_zero", "abc", 0, ""}),
    kivo::test::PrintedName());

TEST(PathFormsTest, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    // Starts at 1 because a NUL ends the conversion. The counter is an int, as an unsigned char
    // could never reach 256 and the loop would not end.
    for (int c = 1; c < 256; ++c) {
        all.push_back(static_cast<char>(c));
    }
    EXPECT_EQ(ToFileSystemForm(ToCatalogForm(all)), all);
}

TEST(PathFormsTest, NeverReadsPastTheEndOfTheView) {
    // The byte after the view completes the sequence; it must not be used.
    const std::string buffer = "ab\xC3\xA9";
    // The view ends after C3. Reading on into the buffer would find A9 and give "ab\xE9".
    EXPECT_EQ(ToFileSystemForm(std::string_view(buffer).substr(0, 3)), "ab");
    const std::string longer =
        "x\xE2\x82\xAC"
        "y";
    // Here the view holds a three-byte lead with neither of its continuation bytes; the lead is
    // dropped and the x before it stays.
    EXPECT_EQ(ToFileSystemForm(std::string_view(longer).substr(0, 2)), "x");
}

}  // namespace
}  // namespace kivo::common
