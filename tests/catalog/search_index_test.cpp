// The full-text index of the catalog: made when a catalog without it is
// opened (the delivered one, or one written before it existed, rows and
// all), kept current by its triggers whoever writes the rows, and usable
// by the statements the store runs; the query functions a store defines.

#include "server/catalog/search_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "tests/support/catalog_file.h"
#include "tests/support/temp_dir.h"

namespace kivo::catalog {
namespace {

namespace fs = std::filesystem;

// A second connection to the file, as another program (the sqlite3 shell)
// has it: no functions of ours.
class PlainConnection {
  public:
    // Opens the file at once. A failed open is recorded with EXPECT, since gtest's ASSERT macros
    // return from the function and so cannot stand in a constructor.
    explicit PlainConnection(const fs::path& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        // Waits up to 5000 ms for a lock held by a store on the same file, instead of failing at
        // once with SQLITE_BUSY. Some tests keep both connections open together.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~PlainConnection() { sqlite3_close(db_); }

    // Runs statements; the error text, empty when they ran.
    std::string Exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
            return "";
        // SQLite allocates the message, so it is copied before sqlite3_free releases it. The
        // fallback text keeps a failure without a message from looking like success, which callers
        // recognise by the empty string.
        std::string text = message != nullptr ? message : "error";
        sqlite3_free(message);
        return text;
    }

    // The first column of every row as text.
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        // If the statement does not compile, it stays null and the test is marked failed.
        // sqlite3_step then gives no row, so the result is an empty vector.
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The pointer is valid only until the next step or finalize, hence the copy into the
            // vector. An SQL NULL becomes "" and cannot be told from an empty text.
            const auto* text = sqlite3_column_text(statement, 0);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        sqlite3_finalize(statement);
        return values;
    }

  private:
    sqlite3* db_ = nullptr;
};

class SearchIndexTest : public ::testing::Test {
  protected:
    // Only the catalog file is made here. No store is opened, so that each test decides what the
    // file looks like before its first open.
    void SetUp() override { test::CreateCatalog(dir_.str()); }

    fs::path File() const { return dir_.path() / CatalogStore::kFileName; }
    std::string Directory() const { return dir_.str() + "/"; }

    // Adds an audio row under container 13 and gives back its key. The path is built from the
    // title, so rows of one test should have different titles to get different paths.
    int32_t Add(CatalogStore& store, const std::string& title, const std::string& creator = "",
                const std::string& album = "") {
        return store.InsertRow(13, title, creator, "", album, kClassAudio, false, "0\n1\nmp3\n",
                               "/m/" + title, 0, "2024-05-01 10:00:00");
    }

    // The keys the index finds for an FTS5 query, through the store.
    static std::vector<int32_t> Found(CatalogStore& store, const std::string& match) {
        // The rowid of SearchText is the key of the row in MediaItems, which is what joins the two
        // here. The match is bound as a value, so its double quotes need no SQL escaping. A null
        // result gives an empty list, the same as a query that finds nothing.
        std::vector<int32_t> keys;
        const std::vector<QueryValue> values{match};
        auto rows = store.RunRowQuery(
            "SELECT * FROM MediaItems WHERE Key IN (SELECT rowid FROM SearchText WHERE SearchText "
            "MATCH ?) ORDER BY Key;",
            values);
        for (; rows && !rows->AtEnd(); rows->MoveNext())
            keys.push_back(rows->Row().Key);
        return keys;
    }

    test::TempDir dir_;
};

TEST_F(SearchIndexTest, TheDeliveredCatalogHasNoneAndGetsItAtItsFirstOpen) {
    {
        PlainConnection plain(File());
        EXPECT_EQ(plain.Column("SELECT name FROM sqlite_master WHERE name = 'SearchText';").size(),
                  0u);
        EXPECT_EQ(plain.Column("PRAGMA user_version;"), std::vector<std::string>{"0"});
    }
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    EXPECT_TRUE(store.HasSearchIndex());
    const int32_t love = Add(store, "Love Song", "Artist 07");
    Add(store, "Other", "Someone");
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(Found(store, "Title : \"love\""), std::vector<int32_t>{love});
    EXPECT_EQ(Found(store, "Creator : \"TIST 0\""), std::vector<int32_t>{love});
    store.Close();

    PlainConnection plain(File());
    EXPECT_EQ(plain.Column("PRAGMA user_version;"),
              std::vector<std::string>{std::to_string(kSearchIndexRevision)});
    EXPECT_EQ(plain.Column("SELECT count(*) FROM sqlite_master WHERE name IN ('SearchText', "
                           "'SearchAdded', 'SearchRemoved', 'SearchPieces', 'SearchPiecesAdded', "
                           "'SearchPiecesRemoved') OR (type = 'trigger' AND tbl_name = "
                           "'MediaItems' AND name LIKE 'Search%');"),
              std::vector<std::string>{"12"});
}

TEST_F(SearchIndexTest, ACatalogWrittenBeforeTheIndexGetsItsRowsIndexed) {
    int32_t first = 0;
    {
        // No Flush is called in this block. The rows must be in the file once the store is
        // destroyed, for the plain connection and the second store read them from there.
        CatalogStore store;
        ASSERT_TRUE(store.Open(Directory()));
        first = Add(store, "Morning Light");
        Add(store, "Evening");
    }
    {
        // As a catalog of an earlier version: rows, no index, revision 0.
        PlainConnection plain(File());
        // The triggers go together with the tables they fill, so the plain INSERT that follows
        // lands in MediaItems alone and leaves no trace for an index to pick up later.
        ASSERT_EQ(plain.Exec("DROP TRIGGER SearchTextAfterInsert; DROP TRIGGER "
                             "SearchTextAfterDelete; DROP TRIGGER SearchTextAfterUpdate; DROP "
                             "TABLE SearchText; DROP TABLE SearchAdded; DROP TABLE SearchRemoved; "
                             "PRAGMA user_version = 0;"),
                  "");
        ASSERT_EQ(plain.Exec("INSERT INTO MediaItems (ParentKey, Title, Class) VALUES (13, "
                             "'Light Years', 5);"),
                  "");
    }
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    EXPECT_TRUE(store.HasSearchIndex());
    const std::vector<int32_t> found = Found(store, "Title : \"light\"");
    // "Morning Light" and "Light Years" match, "Evening" does not. The second was written while no
    // index existed, so only indexing the existing rows at open can find it. Found orders by key,
    // which puts the older row first.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], first);
}

TEST_F(SearchIndexTest, AnIndexThatCannotBeMadeLeavesNothingOfItsSetUpBehind) {
    // A view under the name of a waiting table makes that index's set-up
    // fail part way: whatever it made before the fault is rolled back, the
    // revision it would note is not noted, the other index is made all the
    // same, and the catalog is searched without the one that failed.
    struct Case {
        const char* view;
        bool fullText;  // the full-text index is made
        bool pieces;    // the index of short texts is made
        // The revision noted afterwards; none where the other index's set-up
        // notes a revision of its own.
        const char* revision;
    };
    for (const Case& c :
         {Case{"SearchAdded", false, true, nullptr}, Case{"SearchPiecesAdded", true, false, "1"}}) {
        SCOPED_TRACE(c.view);
        const test::TempDir dir;
        test::CreateCatalog(dir.str());
        const fs::path file = dir.path() / CatalogStore::kFileName;
        {
            PlainConnection plain(file);
            ASSERT_EQ(plain.Exec(std::string("CREATE VIEW ") + c.view + " AS SELECT 1;"), "");
        }
        CatalogStore store;
        ASSERT_TRUE(store.Open(dir.str() + "/"));
        EXPECT_EQ(store.HasSearchIndex(), c.fullText);
        EXPECT_EQ(store.KeysContaining(GroupField::Title, "a") != nullptr, c.pieces);
        EXPECT_GT(Add(store, "Added All The Same"), 0);
        store.Close();

        PlainConnection plain(file);
        if (c.revision != nullptr) {
            EXPECT_EQ(plain.Column("PRAGMA user_version;"), std::vector<std::string>{c.revision});
        }
        EXPECT_EQ(plain.Column("SELECT count(*) FROM sqlite_master WHERE type != 'view' AND name "
                               "LIKE 'SearchPieces%';"),
                  std::vector<std::string>{c.pieces ? "6" : "0"});
        EXPECT_EQ(plain.Column("SELECT count(*) FROM sqlite_master WHERE type != 'view' AND (name "
                               "IN ('SearchText', 'SearchAdded', 'SearchRemoved') OR name LIKE "
                               "'SearchTextAfter%');"),
                  std::vector<std::string>{c.fullText ? "6" : "0"});
    }
}

TEST_F(SearchIndexTest, AHalfMadeIndexIsMadeAgain) {
    {
        CatalogStore store;
        ASSERT_TRUE(store.Open(Directory()));
        Add(store, "Alpha Centauri");
    }
    {
        PlainConnection plain(File());
        // Only one trigger is removed; the tables and user_version stay as they were. The revision
        // number alone therefore does not show the damage, and the open has to notice the missing
        // piece itself.
        ASSERT_EQ(plain.Exec("DROP TRIGGER SearchTextAfterDelete;"), "");
    }
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    EXPECT_TRUE(store.HasSearchIndex());
    EXPECT_EQ(Found(store, "\"centauri\"").size(), 1u);
    PlainConnection plain(File());
    // Three again means that the dropped delete trigger is back beside the other two.
    EXPECT_EQ(plain.Column("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name "
                           "LIKE 'SearchText%';"),
              std::vector<std::string>{"3"});
}

TEST_F(SearchIndexTest, EveryWriterKeepsItCurrent) {
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    const int32_t a = Add(store, "Blue Moon", "Ella", "Songs");
    const int32_t b = Add(store, "Blue Train", "Coltrane", "Blue Train");
    const int32_t folder =
        store.InsertRow(13, "Blues", "", "", "", kClassFolder, false, "0", "/m/blues", 0, "");
    store.InsertRow(folder, "Blue in Green", "Davis", "", "", kClassAudio, false, "0", "/m/b/x", 0,
                    "");
    ASSERT_TRUE(store.Flush());
    // All four titles match, the folder "Blues" among them, since "blue" is found inside a longer
    // word and folders are indexed like items.
    EXPECT_EQ(Found(store, "Title : \"blue\"").size(), 4u);
    ASSERT_TRUE(store.DeleteRow(a));
    ASSERT_TRUE(store.DeleteChildren(folder));
    ASSERT_TRUE(store.Flush());
    // "Blue Moon" went by its key and "Blue in Green" as a child of the folder. The folder itself
    // stays, since DeleteChildren removes only what is below it.
    EXPECT_EQ(Found(store, "Title : \"blue\""), (std::vector<int32_t>{b, folder}));

    // Another program, without anything of ours, writes the rows too; its
    // changes wait until the store's next commit.
    PlainConnection plain(File());
    // An empty error text here also shows that the triggers need no function defined by the store,
    // because this connection has none.
    EXPECT_EQ(plain.Exec("UPDATE MediaItems SET Title = 'Red Train' WHERE Key = " +
                         std::to_string(b) + ";"),
              "");
    EXPECT_EQ(plain.Exec("INSERT INTO MediaItems (ParentKey, Title, Creator, Class) VALUES (13, "
                         "'Kind of Blue', 'Davis', 5);"),
              "");
    EXPECT_EQ(plain.Exec("DELETE FROM MediaItems WHERE Key = " + std::to_string(folder) + ";"), "");
    // The update leaves one entry in each table, as its old text must leave the index and its new
    // text enter it. The insert adds one to SearchAdded and the delete one to SearchRemoved, so
    // each holds 2.
    EXPECT_EQ(plain.Column("SELECT count(*) FROM SearchAdded;"), std::vector<std::string>{"2"});
    EXPECT_EQ(plain.Column("SELECT count(*) FROM SearchRemoved;"), std::vector<std::string>{"2"});
    // This write gives the store something to commit. The commit takes over the entries left by
    // the other connection too, which empties both tables.
    const int32_t later = Add(store, "Something else");
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(plain.Column("SELECT count(*) FROM SearchAdded;"), std::vector<std::string>{"0"});
    EXPECT_EQ(plain.Column("SELECT count(*) FROM SearchRemoved;"), std::vector<std::string>{"0"});
    // FTS5 takes commands as an INSERT into the column named after the table. This one adds no
    // row; it fails with an error when the index is inconsistent.
    EXPECT_EQ(plain.Exec("INSERT INTO SearchText(SearchText) VALUES ('integrity-check');"), "");
    const std::vector<std::string> blue =
        plain.Column("SELECT rowid FROM SearchText WHERE SearchText MATCH 'Title : blue';");
    // Only "Kind of Blue" is left: b is now "Red Train" and the folder is deleted. Its key is not
    // known here, so it is narrowed down as newer than b and different from the row added last.
    ASSERT_EQ(blue.size(), 1u);
    EXPECT_GT(std::stoi(blue[0]), b);
    EXPECT_NE(std::stoi(blue[0]), later);
    EXPECT_EQ(Found(store, "Title : \"red t\""), std::vector<int32_t>{b});
    // The update changed the title alone, yet the whole row was taken out and indexed again, so
    // its album "Blue Train" must still be found.
    EXPECT_EQ(Found(store, "Album : \"blue\""), std::vector<int32_t>{b});
}

// Until the store commits, a new row waits outside the index; the rows a
// query takes as candidates (the index's and the waiting ones) still hold it.
TEST_F(SearchIndexTest, ChangesWaitUntilTheCommitAndQueriesStillSeeThem) {
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    const int32_t old = Add(store, "Old Tune");
    ASSERT_TRUE(store.Flush());
    const int32_t fresh = Add(store, "Fresh Tune");
    ASSERT_TRUE(store.DeleteRow(old));
    // Takes keys from the index and from SearchAdded. The waiting rows are there whether they
    // match or not, so LIKE has to test the title again; it ignores ASCII case, so "%tune%" fits
    // "Fresh Tune". A key found in both places still gives one row because of IN.
    const auto candidates = [&] {
        std::vector<int32_t> keys;
        const std::vector<QueryValue> values{std::string("Title : \"tune\""),
                                             std::string("%tune%")};
        auto rows = store.RunRowQuery(
            "SELECT * FROM MediaItems WHERE Key IN (SELECT rowid FROM SearchText WHERE SearchText "
            "MATCH ? UNION ALL SELECT Key FROM SearchAdded) AND Title LIKE ? ORDER BY Key;",
            values);
        for (; rows && !rows->AtEnd(); rows->MoveNext())
            keys.push_back(rows->Row().Key);
        return keys;
    };
    // The new row is missing as well, for it still waits in SearchAdded. The deleted one cannot
    // appear even if the index still held its entry, because the outer query reads MediaItems.
    EXPECT_EQ(Found(store, "Title : \"tune\""), std::vector<int32_t>{});  // the old one is gone
    EXPECT_EQ(candidates(), std::vector<int32_t>{fresh});
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(Found(store, "Title : \"tune\""), std::vector<int32_t>{fresh});
    EXPECT_EQ(candidates(), std::vector<int32_t>{fresh});
}

// Waits, bounded, until no change waits outside the index.
bool CaughtUp(PlainConnection& plain) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (plain.Column("SELECT (SELECT count(*) FROM SearchAdded) + (SELECT count(*) FROM "
                         "SearchRemoved) + (SELECT count(*) FROM SearchPiecesAdded) + (SELECT "
                         "count(*) FROM SearchPiecesRemoved);") == std::vector<std::string>{"0"})
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A pass leaves the index behind while it writes (its commits move nothing)
// and the store brings it up to date once the pass has ended.
TEST_F(SearchIndexTest, RowsOfAPassEnterTheIndexOnceItHasEnded) {
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    const int32_t old = Add(store, "Old Tune");
    ASSERT_TRUE(store.Flush());
    PlainConnection plain(File());
    int32_t fresh = 0;
    {
        CatalogStore::BulkWrites pass(store);
        fresh = Add(store, "Fresh Tune");
        ASSERT_TRUE(store.DeleteRow(old));
        { CatalogStore::BulkWrites nested(store); }
        ASSERT_TRUE(store.Flush());
        EXPECT_EQ(plain.Column(
                      "SELECT count(*) FROM MediaItems WHERE Key = " + std::to_string(fresh) + ";"),
                  std::vector<std::string>{"1"});
        EXPECT_EQ(plain.Column("SELECT count(*) FROM SearchAdded;"), std::vector<std::string>{"1"});
        EXPECT_EQ(plain.Column("SELECT count(*) FROM SearchRemoved;"),
                  std::vector<std::string>{"1"});
        EXPECT_EQ(plain.Column("SELECT count(*) FROM SearchPiecesAdded;"),
                  std::vector<std::string>{"1"});
        EXPECT_EQ(
            plain.Column("SELECT rowid FROM SearchText WHERE SearchText MATCH 'Title : tune';"),
            std::vector<std::string>{std::to_string(old)});
    }
    ASSERT_TRUE(CaughtUp(plain));
    EXPECT_EQ(Found(store, "Title : \"tune\""), std::vector<int32_t>{fresh});
    EXPECT_EQ(plain.Exec("INSERT INTO SearchText(SearchText) VALUES ('integrity-check');"), "");
}

// More waiting changes than one commit moves (another program's, or those a
// crash left) enter over several commits, removals with their additions, and
// the store answers between them.
TEST_F(SearchIndexTest, ManyWaitingChangesEnterASliceAtATime) {
    constexpr int kRows = 45000;
    {
        CatalogStore store;
        ASSERT_TRUE(store.Open(Directory()));  // makes the index
    }
    PlainConnection plain(File());
    ASSERT_EQ(plain.Exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < " +
                         std::to_string(kRows) +
                         ") INSERT INTO MediaItems (ParentKey, Title, Creator, Class) SELECT 13, "
                         "'Song ' || i, 'Band ' || (i % 7), 5 FROM n; COMMIT;"),
              "");
    // Rows of both ends change their texts once more: each waits in both tables.
    ASSERT_EQ(plain.Exec("INSERT INTO SearchText(SearchText) VALUES ('rebuild'); DELETE FROM "
                         "SearchAdded; UPDATE MediaItems SET Title = 'Tune ' || Key WHERE Key "
                         "BETWEEN 14 AND 19 OR Key > 44990;"),
              "");
    ASSERT_EQ(plain.Exec("UPDATE MediaItems SET Creator = 'Other' WHERE Key > 13;"), "");
    CatalogStore store;
    ASSERT_TRUE(store.Open(Directory()));
    Add(store, "The last one");
    ASSERT_TRUE(store.Flush());
    // One slice went with that commit; the rest follows.
    EXPECT_NE(plain.Column("SELECT count(*) FROM SearchAdded;"), std::vector<std::string>{"0"});
    EXPECT_EQ(store.CountChildren(13), kRows + 1);
    ASSERT_TRUE(CaughtUp(plain));
    EXPECT_EQ(plain.Exec("INSERT INTO SearchText(SearchText) VALUES ('integrity-check');"), "");
    EXPECT_EQ(Found(store, "Creator : \"band\"").size(), 0u);
    EXPECT_EQ(Found(store, "Creator : \"other\"").size(), static_cast<size_t>(kRows));
    // Keys 14 to 19 and 44991 to 45013.
    EXPECT_EQ(Found(store, "Title : \"tune \"").size(), 6u + 23u);
}

TEST_F(SearchIndexTest, QueryFunctionsAreDefinedOnEveryCatalogOpened) {
    CatalogStore store;
    // Defined before any catalog is open, so the store has to keep the definition and apply it at
    // Open. The selector picks the kind of result: negative gives an empty value, 0 a text, and a
    // positive one a number.
    store.DefineQueryFunction("twice", [](std::string_view text, int64_t selector) {
        if (selector < 0)
            return QueryFunctionValue{};
        if (selector == 0)
            return QueryFunctionValue{std::string(text) + std::string(text)};
        return QueryFunctionValue{static_cast<int64_t>(text.size()) * selector};
    });
    ASSERT_TRUE(store.Open(Directory()));
    const int32_t key = Add(store, "abc");
    // Puts the expression in the third of the thirteen columns, where the row reader expects the
    // title, so the result comes back as Row().Title. "(null)" is appended for SQL NULL, to tell
    // it from an empty text.
    const auto read = [&](const std::string& expression) {
        auto rows = store.RunRowQuery("SELECT Key, 0, " + expression +
                                      ", NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0 FROM "
                                      "MediaItems WHERE Key = " +
                                      std::to_string(key) + ";");
        EXPECT_NE(rows, nullptr) << expression;
        return rows ? rows->Row().Title + (rows->Row().TitleIsNull ? "(null)" : "") : "";
    };
    EXPECT_EQ(read("twice(Title, 0)"), "abcabc");
    // The text "abc" has 3 bytes, times 2 is 6; the number is read back as text.
    EXPECT_EQ(read("twice(Title, 2)"), "6");
    EXPECT_EQ(read("twice(Title, -1)"), "(null)");
    // A NULL argument reaches the function as empty text. Doubled it is still empty text and not
    // NULL, so no "(null)" follows.
    EXPECT_EQ(read("twice(NULL, 0)"), "");
    store.Close();

    // Defined again on the next file, and replaced by a new definition.
    ASSERT_TRUE(store.Open(Directory()));
    EXPECT_EQ(read("twice(Title, 1)"), "3");
    // This time the catalog is already open, and the new definition must take effect at once: the
    // same call gave 3 just before.
    store.DefineQueryFunction(
        "twice", [](std::string_view, int64_t) { return QueryFunctionValue{int64_t{7}}; });
    EXPECT_EQ(read("twice(Title, 1)"), "7");

    // A value bound as a number or a text.
    const std::vector<QueryValue> values{int64_t{key}, std::string("abc")};
    auto rows = store.RunRowQuery("SELECT * FROM MediaItems WHERE Key = ? AND Title = ?;", values);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->Row().Key, key);
}

}  // namespace
}  // namespace kivo::catalog
