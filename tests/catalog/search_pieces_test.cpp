// The index of short pieces: the keys it gives for a text of one or two
// characters are exactly the rows LIKE finds, for texts of every kind of
// byte sequence and whoever changed the rows (the store, before and after
// its commit, or another program); made at open for a catalog that has only
// the full-text index, kept apart from it, and made afresh when damaged.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/catalog/search_index.h"
#include "server/catalog/text_pieces.h"
#include "tests/support/catalog_file.h"
#include "tests/support/temp_dir.h"

namespace kivo::catalog {
namespace {

// Texts as a catalog may hold them: letters of both cases, wildcards of
// LIKE, several UTF-8 lengths, and every malformed sequence SQLite reads in
// its own way (a lead byte at the end, a lone continuation byte, overlong
// forms, surrogates, U+FFFE, five-byte forms, 0xFE and 0xFF), a NUL inside.
const std::vector<std::string> kTexts = {
    "Love Song",
    "LOVE me do",
    "Caf\xC3\xA9",
    "CAF\xC3\x89",
    "50% off_sale",
    "Back\\slash",
    "tab\there",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
    "aa",
    "A",
    "a\xC3",
    "\x80"
    "abc",
    "x\xC0\x80y",
    "\xED\xA0\x80z",
    "\xEF\xBF\xBE",
    "\xEF\xBF\xBD",
    "\xF8\x88\x80\x80\x80q",
    "\xFF\xFE",
    "x\xC3\xA9\x80y",
    std::string("ab\0cd", 5),
};

// Searched texts: pieces of the texts above in other forms (other case,
// malformed forms that read as the same character), and longer or empty ones.
const std::vector<std::string> kSearched = {
    "a",
    "A",
    "o",
    "LO",
    "e ",
    " s",
    "%",
    "_",
    "\\",
    "f_",
    "\xC3\xA9",
    "\xC3\x89",
    "f\xC3\xA9",
    "\t",
    "\xE6\x9C\xAC",
    "\xE6\x97\xA5\xE6\x9C\xAC",
    "\x80",
    "\xC2\x80",
    "\xEF\xBF\xBD",
    "\xC0\x80",
    "x\xEF\xBF\xBD",
    "\xC3",
    "\xC3\xA9\x80",
    "c",
    "d",
    "aa",
    "\xFF",
    "zz",
    "abc",
    "",
};

class SearchPiecesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::CreateCatalog(dir_.str());
        ASSERT_TRUE(store_.Open(Directory()));
    }

    std::string Directory() const { return dir_.str() + "/"; }
    std::string File() const { return (dir_.path() / CatalogStore::kFileName).string(); }

    // One row a text, in a field that turns with the row.
    void AddTexts() {
        for (size_t i = 0; i < kTexts.size(); ++i) {
            const std::string& text = kTexts[i];
            const std::string other = "r" + std::to_string(i);
            store_.InsertRow(13, i % 4 == 0 ? text : other, i % 4 == 1 ? text : "",
                             i % 4 == 2 ? text : "", i % 4 == 3 ? text : "",
                             i % 3 == 0 ? kClassFolder : kClassAudio, false, "0\n1\n",
                             "/m/" + std::to_string(i), 0, "");
        }
    }

    // What LIKE finds among the rows a search may find.
    std::vector<int64_t> Liked(GroupField field, const std::string& text) {
        std::string pattern = "%";
        for (char c : text) {
            if (c == '%' || c == '_' || c == '\\')
                pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        const char* columns[] = {"", "Title", "Creator", "Genre", "Album"};
        const std::vector<QueryValue> values{pattern};
        std::vector<int64_t> keys;
        auto rows = store_.RunRowQuery(
            std::string("SELECT * FROM MediaItems WHERE ") + kSearchPiecesRows + " AND " +
                columns[static_cast<int>(field)] + " LIKE ? ESCAPE '\\' ORDER BY Key;",
            values);
        for (; rows && !rows->AtEnd(); rows->MoveNext())
            keys.push_back(rows->Row().Key);
        return keys;
    }

    // Every searched text of one or two characters in every field gives the
    // keys LIKE finds; the others give no set.
    void ExpectKeysAsLikeFindsThem(const std::string& when) {
        for (GroupField field :
             {GroupField::Title, GroupField::Creator, GroupField::Genre, GroupField::Album}) {
            for (const std::string& text : kSearched) {
                const auto keys = store_.KeysContaining(field, text);
                if (!PieceOfText(text)) {
                    EXPECT_EQ(keys, nullptr);
                    continue;
                }
                ASSERT_NE(keys, nullptr);
                EXPECT_EQ(keys->Keys(), Liked(field, text))
                    << when << ": field " << static_cast<int>(field) << " text \"" << text << "\"";
            }
        }
    }

    int Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(File().c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return rc;
    }

    std::string Scalar(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(File().c_str(), &db);
        sqlite3_stmt* statement = nullptr;
        std::string value = "(none)";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }

    test::TempDir dir_;
    CatalogStore store_;
};

TEST_F(SearchPiecesTest, KeysAreWhatLikeFindsBeforeAndAfterTheCommit) {
    AddTexts();
    ExpectKeysAsLikeFindsThem("waiting");
    ASSERT_TRUE(store_.Flush());
    EXPECT_EQ(Scalar("SELECT count(*) FROM SearchPiecesAdded;"), "0");
    ExpectKeysAsLikeFindsThem("committed");

    // Gone, changed, moved out of what a search finds (no title, a fixed
    // container's class) and back.
    auto first = store_.SelectByPath("/m/0");
    auto second = store_.SelectByPath("/m/5");
    ASSERT_TRUE(first && second);
    const int32_t a = first->Row().Key, b = second->Row().Key;
    first.reset();
    second.reset();
    ASSERT_TRUE(store_.DeleteRow(a));
    ASSERT_TRUE(store_.SetChildCount(b, 3));  // a change the index does not care for
    ExpectKeysAsLikeFindsThem("deleted");
    ASSERT_TRUE(store_.Flush());
    ExpectKeysAsLikeFindsThem("deleted, committed");
}

TEST_F(SearchPiecesTest, ChangesOfAnotherProgramCountAtOnceAndReachTheIndexAtTheNextCommit) {
    AddTexts();
    ASSERT_TRUE(store_.Flush());
    ASSERT_EQ(Exec("UPDATE MediaItems SET Title = 'LOVE' WHERE Path = '/m/4';"
                   "UPDATE MediaItems SET Class = 3 WHERE Path = '/m/8';"
                   "UPDATE MediaItems SET Title = '' WHERE Path = '/m/12';"
                   "UPDATE MediaItems SET Creator = 'zz top' WHERE Path = '/m/13';"
                   "DELETE FROM MediaItems WHERE Path = '/m/16';"
                   "INSERT INTO MediaItems (ParentKey, Title, Genre, Class) VALUES "
                   "(13, 'Outside', 'Caf\xC3\xA9', 5);"),
              SQLITE_OK);
    ExpectKeysAsLikeFindsThem("written by another program");
    store_.InsertRow(13, "Later", "", "", "", kClassAudio, false, "0", "/m/later", 0, "");
    ASSERT_TRUE(store_.Flush());
    EXPECT_EQ(Scalar("SELECT count(*) FROM SearchPiecesAdded;"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM SearchPiecesRemoved;"), "0");
    ExpectKeysAsLikeFindsThem("and committed");
}

// A program that knows only the full-text index (an older server) moves its
// waiting rows at its commits and may make it afresh; the pieces' own wait.
TEST_F(SearchPiecesTest, AProgramThatKnowsOnlyTheFullTextIndexLeavesThemWaiting) {
    AddTexts();
    ASSERT_TRUE(store_.Flush());
    ASSERT_EQ(Exec("INSERT INTO MediaItems (ParentKey, Title, Class) VALUES (13, 'zz', 5);"
                   "UPDATE MediaItems SET Title = 'A' WHERE Path = '/m/4';"
                   "DELETE FROM SearchAdded; DELETE FROM SearchRemoved;"),
              SQLITE_OK);
    EXPECT_EQ(Scalar("SELECT count(*) FROM SearchPiecesAdded;"), "2");
    ExpectKeysAsLikeFindsThem("after the other program");
    store_.Close();
    ASSERT_TRUE(store_.Open(Directory()));
    store_.InsertRow(13, "Later", "", "", "", kClassAudio, false, "0", "/m/later", 0, "");
    ASSERT_TRUE(store_.Flush());
    EXPECT_EQ(Scalar("SELECT count(*) FROM SearchPiecesAdded;"), "0");
    ExpectKeysAsLikeFindsThem("committed again");
}

TEST_F(SearchPiecesTest, ACatalogWithTheFullTextIndexAloneGetsThemAtOpen) {
    AddTexts();
    store_.Close();
    ASSERT_EQ(Exec("DROP TRIGGER SearchPiecesAfterInsert; DROP TRIGGER SearchPiecesAfterDelete; "
                   "DROP TRIGGER SearchPiecesAfterUpdate; DROP TABLE SearchPieces; DROP TABLE "
                   "SearchPiecesAdded; DROP TABLE SearchPiecesRemoved; PRAGMA user_version = 1;"),
              SQLITE_OK);
    ASSERT_EQ(Exec("INSERT INTO MediaItems (ParentKey, Title, Class) VALUES (13, 'aa', 5);"),
              SQLITE_OK);
    ASSERT_TRUE(store_.Open(Directory()));
    EXPECT_EQ(Scalar("PRAGMA user_version;"), std::to_string(kSearchIndexRevision));
    EXPECT_EQ(Scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'SearchPieces%';"), "6");
    ExpectKeysAsLikeFindsThem("made at open");
}

TEST_F(SearchPiecesTest, ADamagedBlockGivesNoKeysUntilTheNextCommitMakesTheIndexAfresh) {
    AddTexts();
    ASSERT_TRUE(store_.Flush());
    const int64_t a = 'a';
    ASSERT_EQ(Exec("UPDATE SearchPieces SET Keys = x'010203' WHERE Field = 1 AND Piece = " +
                   std::to_string(a) + ";"),
              SQLITE_OK);
    EXPECT_EQ(store_.KeysContaining(GroupField::Title, "a"), nullptr);
    EXPECT_NE(store_.KeysContaining(GroupField::Title, "o"), nullptr);
    // The next commit that must change that block finds it damaged.
    store_.InsertRow(13, "banana", "", "", "", kClassAudio, false, "0", "/m/banana", 0, "");
    ASSERT_TRUE(store_.Flush());
    ExpectKeysAsLikeFindsThem("made afresh");
}

}  // namespace
}  // namespace kivo::catalog
