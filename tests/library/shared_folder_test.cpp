// What may become a shared folder and what RemoveSharedFolder may remove:
// paths the 8-bit form cannot name would have the server walk another folder
// (often the parent), ";" would break the shared-folder list, and a row
// inside a share is no shared folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/shared_folder_path.h"
#include "server/library/rescan.h"
#include "server/library/shared_folder_access.h"
#include "tests/library/library_fixture.h"

namespace kivo::test {
namespace {

class SharedFolderTest : public LibraryFixture {};

TEST_F(SharedFolderTest, PathsTheEightBitFormCannotNameOrHoldingTheSeparatorAreRefused) {
    // Every refused folder exists and holds a file, and so does its parent:
    // a path cut down to its parent would catalogue the parent's file.
    Write("parent.txt", "p");
    struct Case {
        const char* what;
        std::string name;
    };
    const Case cases[] = {
        {"Cyrillic", "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE"},               // Фото
        {"CJK with a blank", "\xE4\xB8\xAD\xE6\x96\x87 \xE5\x90\x8D"},  // 中文 名
        {"Latin-1 byte that is no UTF-8", "caf\xE9"},                   // raw byte E9
        {"list separator", "a;b"},
    };
    for (const Case& c : cases) {
        MakeDir(c.name);
        Write(c.name + "/inside.txt", "i");
        EXPECT_EQ(Share(Media(c.name)), 0) << c.what;
        EXPECT_TRUE(library::SharedFolderRefusal(Media(c.name)).has_value()) << c.what;
    }
    EXPECT_EQ(Share(std::string(common::kMaxFolderPathBytes + 1, 'a')), 0);
    EXPECT_EQ(Share(""), 0);
    EXPECT_TRUE(startedPasses_.empty());
    EXPECT_EQ(library::GetSharedFolders(&catalog_), std::nullopt);
    Pass();
    EXPECT_TRUE(MediaRows().empty());

    // A Latin-1 name in UTF-8 survives the round trip and is shared.
    MakeDir("caf\xC3\xA9");
    EXPECT_EQ(Share(Media("caf\xC3\xA9")), 1);
}

TEST_F(SharedFolderTest, AStoredShareTheEightBitFormCannotNameIsDroppedNotWalked) {
    // A catalog from before the refusal may hold such a share.
    Write("parent.txt", "p");
    const std::string name = "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE";  // Фото
    MakeDir(name);
    Write(name + "/inside.txt", "i");
    ASSERT_NE(
        catalog_.InsertRow(catalog::kSharedFoldersKey, name, "", "", "", catalog::kClassFolder,
                           false, "", Media(name), 0, library::kUnscannedDateText),
        0);
    Pass();
    EXPECT_TRUE(MediaRows().empty());
    EXPECT_EQ(library::GetSharedFolders(&catalog_), std::nullopt);
}

TEST_F(SharedFolderTest, RemovingASubfolderOfAShareRemovesNothing) {
    MakeDir("sub/deeper");
    Write("sub/deeper/x.txt", "x");
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    const std::size_t rows = MediaRows().size();
    startedPasses_.clear();

    for (const char* inside : {"sub", "sub/deeper", "sub/deeper/x.txt"})
        EXPECT_EQ(library::RemoveSharedFolder(state_, &catalog_, Media(inside), actions_), 0)
            << inside;
    EXPECT_TRUE(startedPasses_.empty());
    Pass(false);
    EXPECT_EQ(MediaRows().size(), rows);
    EXPECT_EQ(Row(Media("sub/deeper"))->UpdateTag, 0);

    // The share itself is removed as before.
    EXPECT_EQ(library::RemoveSharedFolder(state_, &catalog_, Media(), actions_), 1);
    Pass(false);
    EXPECT_TRUE(MediaRows().empty());
}

TEST_F(SharedFolderTest, LinksAreCataloguedOnlyWhenTheirTargetLiesInsideAShare) {
    namespace fs = std::filesystem;
    TempDir outside;  // a place no share covers, standing for /etc
    outside.WriteFile("passwd", "root:x:0:0");
    outside.WriteFile("private/notes.txt", "n");
    TempDir other;  // a second shared folder
    other.WriteFile("b.txt", "b");
    MakeDir("real");
    Write("real/a.txt", "a");
    MakeDir("links");
    struct Case {
        const char* name;
        fs::path target;
        bool directory;
        bool catalogued;
    };
    const Case cases[] = {
        {"links/passwd", outside.path() / "passwd", false, false},
        {"links/private", outside.path() / "private", true, false},
        {"links/root", "/", true, false},
        {"links/a.txt", Media("real/a.txt"), false, true},
        {"links/real", Media("real"), true, true},
        {"links/b.txt", other.path() / "b.txt", false, true},  // inside the other share
    };
    for (const Case& c : cases) {
        if (c.directory)
            fs::create_directory_symlink(c.target, Media(c.name));
        else
            fs::create_symlink(c.target, Media(c.name));
    }
    ASSERT_EQ(Share(other.str()), 1);
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    for (const Case& c : cases)
        EXPECT_EQ(Row(Media(c.name)).has_value(), c.catalogued) << c.name;
    EXPECT_TRUE(Row(Media("links/real/a.txt")));
    EXPECT_FALSE(Row(Media("links/private/notes.txt")));
    EXPECT_EQ(CountOf(Media("links")), "2");  // the two files; "real" is a folder
}

TEST_F(SharedFolderTest, ALinkPointedOutsideAfterThePassLeavesTheCatalog) {
    namespace fs = std::filesystem;
    TempDir outside;
    outside.WriteFile("secret.txt", "s");
    outside.WriteFile("dir/deep.txt", "d");
    MakeDir("real");
    Write("real/a.txt", "a");
    fs::create_symlink(Media("real/a.txt"), Media("file"));
    fs::create_directory_symlink(Media("real"), Media("folder"));
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    ASSERT_TRUE(Row(Media("file")));
    ASSERT_TRUE(Row(Media("folder/a.txt")));

    // Both links now lead outside; the folder holding them changed.
    fs::remove(Media("file"));
    fs::create_symlink(outside.path() / "secret.txt", Media("file"));
    fs::remove(Media("folder"));
    fs::create_directory_symlink(outside.path() / "dir", Media("folder"));
    TouchLater(Media());
    Pass();
    EXPECT_FALSE(Row(Media("file")));
    EXPECT_FALSE(Row(Media("folder")));
    EXPECT_FALSE(Row(Media("folder/a.txt")));
    EXPECT_FALSE(Row(Media("folder/deep.txt")));
    EXPECT_TRUE(Row(Media("real/a.txt")));
}

}  // namespace
}  // namespace kivo::test
