/*
 * Checks what a MediaPropertySet gives back after text, numbers or raw bytes are added under a
 * key. Each test fills its own set in memory and reads it through getters whose second argument is
 * returned when the key is absent. Some values are read through a getter of another type, because
 * both getters work on the same stored value.
 */
#include "server/metadata/media_property_set.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::metadata {
namespace {

TEST(MediaPropertySetTest, AbsentKeysGiveTheirDefaults) {
    const MediaPropertySet set;
    EXPECT_EQ(set.GetText("title", "<>"), "<>");
    EXPECT_EQ(set.GetNumber("width", -1), -1);
    EXPECT_EQ(set.GetNumber64("filesize", -1), -1);
    EXPECT_FALSE(set.Contains("width"));
}

TEST(MediaPropertySetTest, KeysAreExactAndCaseSensitive) {
    MediaPropertySet set;
    set.AddNumber("width", 640);
    EXPECT_EQ(set.GetNumber("Width", -1), -1);
    EXPECT_EQ(set.GetNumber("width ", -1), -1);
    EXPECT_EQ(set.GetNumber("width", -1), 640);
}

TEST(MediaPropertySetTest, LastValueAddedUnderAKeyWins) {
    MediaPropertySet set;
    set.AddNumber("width", 1);
    set.AddText("width", "now text");
    set.AddNumber("width", 3);
    EXPECT_EQ(set.GetNumber("width", -1), 3);
}

TEST(MediaPropertySetTest, EveryValueStaysReadablePastOneKilobyte) {
    // Four names of 255 characters plus numbers overflow a 1024-byte area.
    MediaPropertySet set;
    const std::string longName(255, 'n');
    for (const char* key : {"filename", "filenamewe", "creator", "title"}) {
        set.AddText(key, longName);
    }
    for (int i = 0; i < 300; ++i) {
        set.AddNumber("n" + std::to_string(i), i);
        set.AddNumber("width", i);  // replaced values must not pile up either
    }
    set.AddText("album", "still here");
    for (const char* key : {"filename", "filenamewe", "creator", "title"}) {
        EXPECT_EQ(set.GetText(key), longName) << key;
    }
    EXPECT_EQ(set.GetNumber("n299", -1), 299);
    EXPECT_EQ(set.GetNumber("width", -1), 299);
    EXPECT_EQ(set.GetText("album"), "still here");
}

TEST(MediaPropertySetTest, SixtyFourBitNumbersKeepTheWholeValue) {
    MediaPropertySet set;
    // 5,000,000,000 less 4,294,967,296 (2 to the 32nd) leaves the 705,032,704 expected from the
    // 32-bit getter.
    set.AddNumber64("filesize", 5'000'000'000);
    EXPECT_EQ(set.GetNumber64("filesize", -1), 5'000'000'000);
    // The 32-bit getter sees the low half, as it always did.
    EXPECT_EQ(set.GetNumber("filesize", -1), 705'032'704);

    set.AddNumber("height", -480);
    // Widening must keep the sign: zero-extended, the same 32 bits would read as 4,294,966,816.
    EXPECT_EQ(set.GetNumber64("height", 0), -480);
}

TEST(MediaPropertySetTest, TextEndsAtItsNulAndRawBytesReadAsNumbers) {
    MediaPropertySet set;
    // The explicit length keeps the bytes behind the NUL; without it the argument itself would
    // already end at "ab".
    set.AddText("title", std::string("ab\0cd", 5));
    EXPECT_EQ(set.GetText("title"), "ab");

    // Low byte first, with the missing high bytes taken as zero: 0x12 * 256 + 0x34 = 4660.
    const unsigned char bytes[2] = {0x34, 0x12};
    set.Add("short", bytes, sizeof bytes);
    EXPECT_EQ(set.GetNumber("short", -1), 0x1234);
    // A value of no bytes still counts as present, so neither default, -1 or "x", is returned.
    set.Add("empty", nullptr, 0);
    EXPECT_TRUE(set.Contains("empty"));
    EXPECT_EQ(set.GetNumber("empty", -1), 0);
    EXPECT_EQ(set.GetText("empty", "x"), "");
}

}  // namespace
}  // namespace kivo::metadata
