// What may become a shared folder and what RemoveSharedFolder may remove:
// paths the 8-bit form cannot name would have the server walk another folder
// (often the parent), ";" would break the shared-folder list, and a row
// inside a share is no shared folder.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kivo::test
