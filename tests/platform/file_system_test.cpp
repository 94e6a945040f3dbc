/*
 * Exercises the file layer that presents UTF-8 names on disk to callers as Latin-1 strings. The
 * conversion tests fix the byte mapping in both directions, and the fixture tests then apply it to
 * real files: names are written to a temporary folder as UTF-8 and looked up through listing, stat
 * and open as 8-bit text. A character beyond U+00FF is listed as a question mark, and that name
 * can't be used to reach the file again. The last test covers the descriptor owner that the open
 * and stat tests rely on.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "tests/support/temp_dir.h"

namespace kivo::platform {
namespace {

TEST(Latin1Test, EveryByteRoundTrips) {
    std::string every;
    // The counter is an int because a char can't hold 256, so the loop would never end.
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    const std::string utf8 = Latin1ToUtf8(every);
    // Bytes 0 to 127 stay single and 128 to 255 take two bytes each, so 256 bytes grow to 384.
    EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
    EXPECT_EQ(Latin1ToUtf8("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(Latin1ToUtf8("\xff"), "\xc3\xbf");
    EXPECT_EQ(Utf8ToLatin1(utf8), every);
}

TEST(Latin1Test, WhatHasNoEightBitFormBecomesQuestionMarks) {
    struct Case {
        const char* what;
        std::string utf8;
        std::string latin1;
    } cases[] = {
        {"plain", "abc", "abc"},
        {"embedded NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"U+00E9", "caf\xc3\xa9", "caf\xe9"},
        {"U+0100, first beyond", "\xc4\x80", "?"},
        {"euro sign", "1\xe2\x82\xac", "1?"},
        {"four-byte emoji", "x\xf0\x9f\x98\x80y", "x?y"},
        {"lone continuation", "a\x80z", "a?z"},
        {"overlong slash", "\xc0\xaf", "??"},
        {"overlong NUL", "\xc1\x80", "??"},
        {"overlong three-byte", "\xe0\x80\xaf", "???"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"F8..FF", "\xf8\xfc\xfe\xff", "????"},
        {"two-byte cut by the end", "ab\xc3", "ab?"},
        {"three-byte cut by the end", "\xe2\x82", "?"},
        {"four-byte cut by the end", "\xf0\x9f\x98", "?"},
        {"cut by a plain byte",
         "\xc3"
         "a",
         "?a"},
        {"cut three-byte then valid", "\xe2\x82\xc3\xa9", "?\xe9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToLatin1(c.utf8), c.latin1) << c.what;
}

class FileSystemTest : public ::testing::Test {
  protected:
    test::TempDir temp_;

    // Indexes a listing by name and fails the test if a name occurs twice. A failed listing is
    // recorded too, but the caller still gets a map, an empty one.
    std::map<std::string, FileInfo> List(const std::string& path8) {
        std::map<std::string, FileInfo> byName;
        auto entries = ListDirectory(path8);
        EXPECT_TRUE(entries.has_value());
        if (!entries)
            return byName;
        for (const auto& e : *entries) {
            EXPECT_TRUE(byName.emplace(e.name, e.info).second) << "listed twice: " << e.name;
        }
        return byName;
    }
};

TEST_F(FileSystemTest, ListingGivesEightBitNamesAndInfo) {
    temp_.WriteFile("caf\xc3\xa9.mp3", "12345");
    temp_.WriteFile("\xe2\x82\xac.jpg", "x");
    temp_.WriteFile("plain.txt", "");
    std::filesystem::create_directory(temp_.path() / "sub");
    std::filesystem::create_symlink(temp_.path() / "caf\xc3\xa9.mp3", temp_.path() / "link.mp3");
    std::filesystem::create_symlink(temp_.path() / "gone", temp_.path() / "dangling");

    auto byName = List(temp_.str());
    std::vector<std::string> names;
    for (const auto& [name, info] : byName)
        names.push_back(name);
    // The map iterates in byte order, so "?" (0x3F) sorts after "." (0x2E) and before the letters.
    // This comparison is also what proves that the names are there, since operator[] below would
    // quietly add an empty entry for an absent one.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "?.jpg", "caf\xe9.mp3", "dangling",
                                               "link.mp3", "plain.txt", "sub"}));
    EXPECT_TRUE(byName["."].isDirectory);
    EXPECT_TRUE(byName[".."].isDirectory);
    EXPECT_TRUE(byName["sub"].isDirectory);
    EXPECT_EQ(byName["sub"].size, 0u);
    EXPECT_FALSE(byName["caf\xe9.mp3"].isDirectory);
    EXPECT_EQ(byName["caf\xe9.mp3"].size, 5u);
    EXPECT_EQ(byName["link.mp3"].size, 5u);  // a link is followed
    EXPECT_FALSE(byName["dangling"].isDirectory);
    EXPECT_EQ(byName["dangling"].size, 0u);

    struct stat st {};
    ASSERT_EQ(stat((temp_.str() + "/plain.txt").c_str(), &st), 0);
    EXPECT_EQ(byName["plain.txt"].lastWriteTime, st.st_mtime);

    // The "?" name leads nowhere, as a lookup of an unwritable name should.
    EXPECT_FALSE(StatFile(temp_.str() + "/?.jpg").has_value());
    EXPECT_TRUE(StatFile(temp_.str() + "/caf\xe9.mp3").has_value());
}

TEST_F(FileSystemTest, ListingAFolderWithAnEightBitName) {
    std::filesystem::create_directory(temp_.path() / "M\xc3\xbasica");
    temp_.WriteFile("M\xc3\xbasica/\xc3\x80 la carte.mp3", "abc");
    auto byName = List(temp_.str() + "/M\xfasica");
    // The two dot entries count as well, so one file makes three.
    EXPECT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName["\xc0 la carte.mp3"].size, 3u);
}

TEST_F(FileSystemTest, ListingWhatIsNoFolderFails) {
    temp_.WriteFile("file", "x");
    EXPECT_FALSE(ListDirectory(temp_.str() + "/missing").has_value());
    EXPECT_FALSE(ListDirectory(temp_.str() + "/file").has_value());
}

TEST_F(FileSystemTest, StatGivesTheWholeSizeOfAHugeFile) {
    const std::string path = temp_.str() + "/huge.avi";
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Closes the descriptor at the end of the block, also when the assertion below leaves the
        // test early.
        UniqueFd owner(fd);
        // Extends the file without writing data. The size is above 4294967296, so a 32-bit field
        // would show 705032704 instead.
        ASSERT_EQ(ftruncate(fd, 5000000000LL), 0);
    }
    // The first entry leaves the access time alone, the second sets the modification time. This
    // has to follow ftruncate, which would update that time itself.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    auto info = StatFile(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->size, 5000000000ULL);
    EXPECT_FALSE(info->isDirectory);
    EXPECT_EQ(info->lastWriteTime, 1700000000);

    auto dir = StatFile(temp_.str());
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->isDirectory);
    EXPECT_FALSE(StatFile(temp_.str() + "/missing").has_value());
}

TEST_F(FileSystemTest, OpenForReadingTakesEightBitNames) {
    temp_.WriteFile("\xc3\xa9t\xc3\xa9.mp3", "summer");
    UniqueFd fd(OpenForReading(temp_.str() + "/\xe9t\xe9.mp3"));
    ASSERT_TRUE(fd.valid());
    char buffer[16] = {};
    EXPECT_EQ(read(fd.get(), buffer, sizeof buffer), 6);
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Taken as Latin-1, the bytes C3 A9 turn into C3 83 C2 A9 on the way to the disk, which names
    // no file here.
    EXPECT_EQ(OpenForReading(temp_.str() + "/\xc3\xa9t\xc3\xa9.mp3"),
              -1);  // UTF-8 bytes are no 8-bit name
}

TEST(UniqueFdTest, ResetAndMoveCloseExactlyOnce) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]);
    {
        UniqueFd writeEnd(pipeFds[1]);
        UniqueFd moved(std::move(writeEnd));
        // The source must give up its descriptor, or both destructors would close the same number.
        EXPECT_FALSE(writeEnd.valid());
        EXPECT_TRUE(moved.valid());
        // A reset that closed the old descriptor without comparing would leave the object holding
        // a dead number.
        moved.reset(moved.get());  // same descriptor: stays open
        EXPECT_EQ(fcntl(pipeFds[1], F_GETFD), 0);
        moved.reset();
        // F_GETFD fails on a closed descriptor, which makes it a probe for whether the close
        // happened.
        EXPECT_EQ(fcntl(pipeFds[1], F_GETFD), -1);
    }
    EXPECT_TRUE(readEnd.valid());
}

}  // namespace
}  // namespace kivo::platform
