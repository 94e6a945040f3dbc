// The catalog's list of items older readers described, and rows rewritten
// in place: the tables a catalog of any age gets at its first open, the
// triggers that note an older program's rows whoever writes them, and a
// rewrite that keeps the object id while players learn of the change.

#include "server/catalog/read_again.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "tests/support/catalog_file.h"
#include "tests/support/temp_dir.h"

namespace kivo::catalog {
namespace {

// Stored lines of three ages: before the revision field, and with it.
const std::string kSeventeenFields = "0\n10\nmp4\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n-1\n\n\n-1\n\n\n\n";
const std::string kNineteenFields = kSeventeenFields + "-1\n0\n";
const std::string kTwentyFields = kNineteenFields + "4\n";

class ReadAgainTest : public ::testing::Test {
  protected:
    void SetUp() override { test::CreateCatalog(dir_.str()); }
    std::string Directory() const { return dir_.str() + "/"; }
    std::string File() const { return Directory() + CatalogStore::kFileName; }

    // An item row as another program (an older server, the sqlite3 shell)
    // writes it.
    void InsertAsAnotherProgram(int key, int cls, const std::string& line) {
        test::ExecuteSqlOn(File(), "INSERT INTO MediaItems VALUES (" + std::to_string(key) +
                                       ", 13, 'Title', '', '', '', " + std::to_string(cls) +
                                       ", 0, '" + line + "', '/m/" + std::to_string(key) +
                                       ".mp4', 0, NULL, 0);");
    }

    test::TempDir dir_;
};

TEST_F(ReadAgainTest, ACatalogOfAnyAgeGetsTheListAtItsFirstOpenAndItsRevisionKept) {
    {
        CatalogStore store;
        ASSERT_TRUE(store.Open(Directory()));
        EXPECT_EQ(store.ReadersRevision(), 0);
        EXPECT_TRUE(store.KeysToReadAgain(0, 10).empty());
        EXPECT_TRUE(store.SetReadersRevision(4));
        EXPECT_TRUE(store.SetReadersRevision(3));
        EXPECT_EQ(store.ReadersRevision(), 3);
    }
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    EXPECT_EQ(store.ReadersRevision(), 3);
}

TEST_F(ReadAgainTest, RowsAnotherProgramWritesWithOlderLinesAreNotedWhoeverWritesThem) {
    {
        CatalogStore store;
        ASSERT_TRUE(store.Open(Directory()));
    }
    struct Case {
        int key;
        int cls;
        std::string line;
        bool noted;
    };
    const Case cases[] = {
        {100, kClassVideo, kSeventeenFields, true},
        {101, kClassImage, kNineteenFields, true},
        {102, kClassAudio, kTwentyFields, false},
        {103, kClassOther, "", true},
        // Folders keep child counts there, not stored lines.
        {104, kClassFolder, "3", false},
    };
    for (const Case& c : cases)
        InsertAsAnotherProgram(c.key, c.cls, c.line);
    // An older server rewriting a row it knows (its file changed).
    test::ExecuteSqlOn(File(), "UPDATE MediaItems SET Deserialization = '" + kNineteenFields +
                                   "' WHERE Key = 102;");
    // ... and deleting one: the list keeps the key until the store looks.
    test::ExecuteSqlOn(File(), "DELETE FROM MediaItems WHERE Key = 103;");

    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    EXPECT_EQ(store.KeysToReadAgain(0, 10), (std::vector<int32_t>{100, 101, 102, 103}));
    EXPECT_EQ(store.KeysToReadAgain(100, 2), (std::vector<int32_t>{101, 102}));
    EXPECT_TRUE(store.ForgetReadAgain(103));
    const int32_t more[] = {104, 100};
    EXPECT_TRUE(store.NoteToReadAgain(more));
    EXPECT_EQ(store.KeysToReadAgain(0, 10), (std::vector<int32_t>{100, 101, 102, 104}));
    // The store's own rows carry the revision field.
    EXPECT_GT(
        store.InsertRow(13, "New", "", "", "", kClassVideo, false, kTwentyFields, "/m/new", 0, ""),
        0);
    EXPECT_EQ(store.KeysToReadAgain(0, 10), (std::vector<int32_t>{100, 101, 102, 104}));
}

TEST_F(ReadAgainTest, ARewrittenRowKeepsItsKeyAndPlayersLearnOfIt) {
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    const int32_t folder =
        store.InsertRow(13, "Films", "", "", "", kClassFolder, false, "0", "/m", 0, "");
    const int32_t film = store.InsertRow(folder, "holiday", "", "", "", kClassOther, false,
                                         kSeventeenFields, "/m/holiday.mkv", 0, "");
    ASSERT_GT(film, 0);
    ASSERT_EQ(store.KeysToReadAgain(0, 10), std::vector<int32_t>{film});
    std::vector<int32_t> told;
    store.SetItemRemovalListener(
        [&](std::span<const int32_t> keys) { told.insert(told.end(), keys.begin(), keys.end()); });
    store.TakeChanges();

    const std::string longGenre(80, 'g');
    ASSERT_TRUE(store.RewriteItemRow(film, "Holiday 2019", "Ann", longGenre, "Trips", kClassVideo,
                                     kTwentyFields, "2019-07-14 18:30:05"));
    auto rows = store.SelectByKey(film);
    ASSERT_TRUE(rows);
    const CatalogRow& row = rows->Row();
    EXPECT_EQ(row.ParentKey, folder);
    EXPECT_EQ(row.Path, "/m/holiday.mkv");
    EXPECT_EQ(row.Title, "Holiday 2019");
    EXPECT_EQ(row.Genre, longGenre.substr(0, kMaxCreatorCharacters));
    EXPECT_EQ(row.Class, kClassVideo);
    EXPECT_EQ(row.Deserialization, kTwentyFields);
    EXPECT_EQ(FormatCatalogDate(row.DateT), "2019-07-14 18:30:05");
    rows.reset();
    EXPECT_TRUE(store.KeysToReadAgain(0, 10).empty());
    EXPECT_EQ(told, std::vector<int32_t>{film});
    const CatalogChanges changes = store.TakeChanges();
    EXPECT_EQ(changes.Parents, std::set<int32_t>{folder});
    EXPECT_EQ(changes.ItemClasses, (std::set<int32_t>{kClassVideo, kClassOther}));
    EXPECT_TRUE(changes.Values.count({kClassVideo, GroupField::Creator, "Ann"}));

    // Only item rows that exist are rewritten.
    EXPECT_FALSE(store.RewriteItemRow(folder, "x", "", "", "", kClassVideo, kTwentyFields, ""));
    EXPECT_FALSE(store.RewriteItemRow(999999, "x", "", "", "", kClassVideo, kTwentyFields, ""));
    EXPECT_EQ(told.size(), 1u);
    store.SetItemRemovalListener({});
}

}  // namespace
}  // namespace kivo::catalog
