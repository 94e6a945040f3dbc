/*
 * Drives the catalog store against real SQLite files, from single rows up to concurrent threads, a
 * second store and a database larger than the page cache. The fixture creates a fresh catalog for
 * each test and opens it; its helpers add rows through InsertRow and drain row sets into plain
 * vectors. Writes reach the file in a later commit, so a test that looks from another connection
 * first calls Flush, closes the store or waits. A query without rows answers with a null set,
 * which is why many checks compare with nullptr. The tests on opening do without the fixture,
 * because they need files that are missing or wrong.
 */
#include "server/catalog/catalog_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/catalog/search_index.h"
#include "tests/support/catalog_file.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace kivo::catalog {
namespace {

namespace fs = std::filesystem;

constexpr auto kNoPlaylists = PlaylistFilter::ExcludePlaylists;

// A catalog made from the schema in a fresh directory, opened.
class CatalogStoreTest : public ::testing::Test {
  protected:
    // Open creates no file of its own, so the catalog has to be in place before the call.
    void SetUp() override {
        test::CreateCatalog(dir_.str());
        ASSERT_TRUE(store_.Open(Directory()));
    }

    // The trailing slash is needed because the file name is appended to this text directly, as in
    // Directory() + CatalogStore::kFileName.
    std::string Directory() const { return dir_.str() + "/"; }

    // The serial number keeps the paths of items with equal titles apart: two calls with "x" give
    // /media/1/x and /media/2/x. It is a plain int, so one thread at a time may call this.
    int32_t AddItem(int32_t parent, const std::string& title, int32_t cls,
                    const std::string& creator = "", const std::string& genre = "",
                    const std::string& album = "", bool playlist = false) {
        std::string path = "/media/" + std::to_string(++serial_) + "/" + title;
        int32_t key = store_.InsertRow(parent, title, creator, genre, album, cls, playlist,
                                       "0\n1\nmp3\n", path, 0, "2024-05-01 10:00:00");
        // EXPECT instead of ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function returning int32_t. A failed insert yields 0, which this check
        // catches.
        EXPECT_GT(key, kHighestSeedKey);
        return key;
    }

    // The title is the last part of the path, so /srv/music becomes music. The empty date text
    // leaves the folder's DateT null until SetDateT is called.
    int32_t AddFolder(int32_t parent, const std::string& path) {
        std::string title = fs::path(path).filename().string();
        int32_t key =
            store_.InsertRow(parent, title, "", "", "", kClassFolder, false, "0", path, 0, "");
        EXPECT_GT(key, kHighestSeedKey);
        return key;
    }

    // Every row of a set, read with the usual loop.
    static std::vector<CatalogRow> Rows(std::unique_ptr<CatalogRowSet> set) {
        std::vector<CatalogRow> rows;
        // A query without rows hands back no set at all; turning that into an empty vector lets
        // callers compare contents without a null check.
        if (set == nullptr) {
            return rows;
        }
        while (!set->AtEnd()) {
            // Normalize turns the current row's null texts into empty strings but leaves
            // DateTIsNull as it is, so tests can still check that flag afterwards. The row is
            // copied before MoveNext replaces it.
            set->Normalize();
            rows.push_back(set->Row());
            set->MoveNext();
        }
        set->Close();
        return rows;
    }

    static std::vector<std::string> Titles(std::unique_ptr<CatalogRowSet> set) {
        std::vector<std::string> titles;
        for (const CatalogRow& row : Rows(std::move(set))) {
            titles.push_back(row.Title);
        }
        return titles;
    }

    // Members are destroyed in reverse order, so store_ is gone while dir_ still exists. Keep dir_
    // declared first.
    test::TempDir dir_;
    CatalogStore store_;
    int serial_ = 0;
};

TEST_F(CatalogStoreTest, SeedRowsFormTheFixedTree) {
    for (int32_t key = 0; key <= kHighestSeedKey; ++key) {
        auto set = store_.SelectByKey(key);
        ASSERT_NE(set, nullptr) << key;
        EXPECT_EQ(set->Row().Class, kClassFixedContainer);
        EXPECT_TRUE(set->Row().Path.empty());
        EXPECT_EQ(set->Row().UpdateTag, 0);
        EXPECT_FALSE(set->Row().Title.empty());
    }
    // -1 as the parent marks the root; no row has a negative key, so it cannot name one.
    EXPECT_EQ(Rows(store_.SelectByKey(0))[0].ParentKey, -1);
    // The delivered counts of the plain fixed containers are their real child counts.
    for (int32_t key : {0, 2, 3, 4}) {
        CatalogRow row = Rows(store_.SelectByKey(key))[0];
        // A container keeps its child count as decimal text in Deserialization. std::stoi throws
        // when the text does not start with a number, which fails the test as well.
        EXPECT_EQ(std::stoi(row.Deserialization), store_.CountChildren(key)) << key;
    }
    EXPECT_EQ(store_.CountChildren(kSharedFoldersKey), 0);
}

TEST_F(CatalogStoreTest, NewKeysLieAboveTheSeedRows) {
    int32_t first = AddFolder(kSharedFoldersKey, "/srv/music");
    EXPECT_EQ(first, kHighestSeedKey + 1);
    // A deleted last row does not give its key away again.
    ASSERT_TRUE(store_.DeleteRow(first));
    // Were the key reused, a caller still holding the old one would silently get another folder.
    EXPECT_GT(AddFolder(kSharedFoldersKey, "/srv/music"), first);
}

TEST_F(CatalogStoreTest, InsertedRowReadsBackWhole) {
    std::string title = "Song";
    std::string creator = "Artist";
    std::string genre = "Rock";
    std::string album = "Album";
    const std::string line = "0\n5000000000\nmp3\n-1\n-1\n215\n320\n-1\n-1\n44100\n2\n\n";
    // Parent 14 names no row of the fixed tree, whose highest key is 13; the store takes the
    // parent key as given. The first key handed out is 14 too, so this row even ends up as its own
    // parent.
    int32_t key = store_.InsertRow(14, title, creator, genre, album, kClassAudio, false, line,
                                   "/m/Song.mp3", 0, "2024-05-01 10:20:30");
    ASSERT_GT(key, 0);
    auto set = store_.SelectByKey(key);
    ASSERT_NE(set, nullptr);
    const CatalogRow& row = set->Row();
    EXPECT_EQ(row.Key, key);
    EXPECT_EQ(row.ParentKey, 14);
    EXPECT_EQ(row.Title, "Song");
    EXPECT_EQ(row.Creator, "Artist");
    EXPECT_EQ(row.Genre, "Rock");
    EXPECT_EQ(row.Album, "Album");
    EXPECT_EQ(row.Class, kClassAudio);
    EXPECT_FALSE(row.Playlist);
    // A size beyond 32 bits in the stored line comes back as written.
    EXPECT_EQ(row.Deserialization, line);
    EXPECT_EQ(row.Path, "/m/Song.mp3");
    EXPECT_EQ(row.UpdateID, 0);
    EXPECT_EQ(row.DateT, *ParseCatalogDate("2024-05-01 10:20:30"));
    EXPECT_FALSE(row.DateTIsNull);
    EXPECT_EQ(row.UpdateTag, 0);
}

TEST_F(CatalogStoreTest, DateTextsThatAreNoDateAreStoredAsNull) {
    for (const char* text : {"", "Invalid DateTime"}) {
        int32_t key = store_.InsertRow(14, std::string_view("t"), "", "", "", kClassOther, false,
                                       "", "/x", 0, text);
        CatalogRow row = Rows(store_.SelectByKey(key)).at(0);
        EXPECT_TRUE(row.DateTIsNull) << text;
    }
    int32_t shared = AddFolder(kSharedFoldersKey, "/srv/new");
    // 1900-01-01 is an ordinary stored date and distinct from null, although it lies before the
    // epoch.
    ASSERT_TRUE(store_.SetDateT(shared, *ParseCatalogDate("01-01-1900")));
    EXPECT_EQ(Rows(store_.SelectByKey(shared)).at(0).DateT, -2208988800);
}

// The limits count characters, not bytes: 80 for the title and 50 each for creator, genre and
// album. The title of 81 two-byte characters is 162 bytes long and comes back with 160. In the
// album, a limit of 50 bytes would stop inside the four-byte character after the 49 letters; here
// that character stays whole and just the z goes.
TEST_F(CatalogStoreTest, InsertCutsLongTextsByCharacter) {
    const std::string e = "\xC3\xA9";  // é
    std::string title;
    for (int i = 0; i < 81; ++i) {
        title += e;
    }
    std::string creator(51, 'c');
    std::string genre(51, 'g');
    std::string album = std::string(49, 'a') + "\xF0\x9D\x84\x9E" + "z";  // 51 characters
    std::string path = "/" + std::string(299, 'p');
    // The four texts are passed as non-const strings because InsertRow shortens them in place, so
    // the caller goes on with exactly what was stored.
    int32_t key =
        store_.InsertRow(14, title, creator, genre, album, kClassAudio, false, "", path, 0, "");
    ASSERT_GT(key, 0);
    // The caller sees the cut values.
    EXPECT_EQ(title.size(), 160u);
    EXPECT_EQ(creator, std::string(50, 'c'));
    EXPECT_EQ(genre, std::string(50, 'g'));
    EXPECT_EQ(album, std::string(49, 'a') + "\xF0\x9D\x84\x9E");

    CatalogRow row = Rows(store_.SelectByKey(key)).at(0);
    EXPECT_EQ(row.Title, title);
    EXPECT_EQ(row.Creator, creator);
    EXPECT_EQ(row.Album, album);
    EXPECT_EQ(row.Path, path);  // paths are never cut
}

// The texts travel as bound values, since quotes, semicolons and parameter signs pasted into SQL
// would change the statement. The last text is no valid UTF-8, so a conversion on the way in or
// out would show. Were paths compared with LIKE, /m/100% would find the row of 100% Pure.
TEST_F(CatalogStoreTest, TextsWithSqlCharactersAreStoredAndFoundUnchanged) {
    const std::string texts[] = {
        "Say \"Hello\"",   "Rock 'n' Roll",       "a; DROP TABLE MediaItems; --",
        "100% Pure",       "_under_score_",       "[Bracket] (Paren)",
        "back\\slash",     "it''s ? :name @p $1", "Bj\xC3\xB6rk",
        "\xE9t\xE9 8-bit",
    };
    std::vector<int32_t> keys;
    for (const std::string& text : texts) {
        std::string path = "/m/" + text;
        keys.push_back(store_.InsertRow(14, text, std::string_view(text), text, text, kClassAudio,
                                        false, text, path, 0, ""));
        ASSERT_GT(keys.back(), 0) << text;
    }
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::string& text = texts[i];
        std::vector<CatalogRow> byPath = Rows(store_.SelectByPath("/m/" + text));
        ASSERT_EQ(byPath.size(), 1u) << text;
        EXPECT_EQ(byPath[0].Key, keys[i]);
        EXPECT_EQ(byPath[0].Title, text);
        EXPECT_EQ(byPath[0].Deserialization, text);
        // Each text fills all four fields of its row, so one value tries the search in each of
        // them. No two texts are equal, so exactly one row is the right answer.
        for (GroupField field :
             {GroupField::Title, GroupField::Creator, GroupField::Genre, GroupField::Album}) {
            std::vector<CatalogRow> byField =
                Rows(store_.SelectByField(field, text, kClassAudio, 2, kNoPlaylists));
            ASSERT_EQ(byField.size(), 1u) << text;
            EXPECT_EQ(byField[0].Key, keys[i]);
        }
    }
    // Pattern characters match only themselves.
    EXPECT_EQ(store_.SelectByPath("/m/100%"), nullptr);
    EXPECT_EQ(store_.SelectByPath("/m/_under_scor_"), nullptr);
    EXPECT_EQ(store_.CountChildren(14), static_cast<int32_t>(std::size(texts)));
}

TEST_F(CatalogStoreTest, SelectByPathIgnoresLetterCase) {
    int32_t key = AddFolder(kSharedFoldersKey, "/Home/Anna/Music");
    for (const char* path : {"/Home/Anna/Music", "/home/anna/music", "/HOME/ANNA/MUSIC"}) {
        std::vector<CatalogRow> rows = Rows(store_.SelectByPath(path));
        ASSERT_EQ(rows.size(), 1u) << path;
        EXPECT_EQ(rows[0].Key, key);
    }
    // Letter case is ignored but a trailing slash is not, so callers have to pass a folder's path
    // in the form it was stored in.
    EXPECT_EQ(store_.SelectByPath("/Home/Anna/Music/"), nullptr);
}

// MoveNext reports whether it left a row, not whether a new one is there: with two rows it answers
// true, true, false. A loop must therefore test AtEnd; going by the result of MoveNext would make
// it handle the last row twice.
TEST_F(CatalogStoreTest, MoveNextAtTheEndKeepsTheLastRow) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    AddItem(folder, "A", kClassAudio);
    int32_t last = AddItem(folder, "B", kClassAudio);
    auto set = store_.SelectChildren(folder, 2);
    ASSERT_NE(set, nullptr);
    EXPECT_FALSE(set->AtEnd());
    EXPECT_TRUE(set->MoveNext());
    EXPECT_EQ(set->Row().Key, last);
    EXPECT_TRUE(set->MoveNext());  // passes the last row
    EXPECT_TRUE(set->AtEnd());
    EXPECT_EQ(set->Row().Key, last);
    EXPECT_FALSE(set->MoveNext());
    EXPECT_TRUE(set->AtEnd());
    EXPECT_EQ(set->Row().Title, "B");
    set->Close();
    EXPECT_FALSE(set->MoveNext());
}

// The fresh catalog holds just the fixed containers of class 3, so searches for items, which ask
// for Class > 3, and for folders find nothing. An unknown GroupField gives an empty statement and
// likewise no set.
TEST_F(CatalogStoreTest, QueriesWithoutRowsGiveNoSet) {
    EXPECT_EQ(store_.SelectChildren(999, 0), nullptr);
    EXPECT_EQ(store_.SelectAllItems(0, kNoPlaylists), nullptr);
    EXPECT_EQ(store_.SelectGroups(GroupField::Genre, kClassAudio), nullptr);
    EXPECT_EQ(store_.SelectByField(GroupField::Album, "x", 5, 2, kNoPlaylists), nullptr);
    EXPECT_EQ(store_.SelectGroups(static_cast<GroupField>(7), 5), nullptr);
    EXPECT_EQ(store_.SelectFolders(), nullptr);
    EXPECT_EQ(store_.RunRowQuery("SELECT * FROM MediaItems WHERE Key < 0;"), nullptr);
}

TEST_F(CatalogStoreTest, RejectedStatementsFailAndLeaveTheStoreUsable) {
    EXPECT_EQ(store_.RunRowQuery("SELECT * FROM NoSuchTable;"), nullptr);
    // DISTINCTROW is no SQLite keyword, so this fails as a syntax error.
    EXPECT_EQ(store_.RunRowQuery("SELECT DISTINCTROW * FROM MediaItems;"), nullptr);
    // Too few or too many values for the statement's parameters.
    EXPECT_EQ(store_.RunRowQuery("SELECT * FROM MediaItems WHERE Path = ?;"), nullptr);
    EXPECT_EQ(store_.RunRowQuery("SELECT * FROM MediaItems;", {"x"}), nullptr);
    // Rows are read by position: a statement of other columns gives no set.
    EXPECT_EQ(store_.RunRowQuery("SELECT Key, Title FROM MediaItems;"), nullptr);
    // A failed statement must neither close the connection nor block the next query.
    EXPECT_TRUE(store_.IsOpen());
    EXPECT_NE(store_.SelectByKey(0), nullptr);
}

TEST_F(CatalogStoreTest, FolderTimesKeepTheirNanosecondsAndOldTimesReadAsWhole) {
    const int32_t folder = AddFolder(kSharedFoldersKey, "/media/Music");
    ASSERT_TRUE(store_.SetDateT(folder, 1709251199, 123456789));
    // The row has to be copied here: the set is a temporary that ends with the statement, so a
    // reference into it would dangle.
    CatalogRow row = store_.SelectByKey(folder)->Row();
    EXPECT_EQ(row.DateT, 1709251199);
    EXPECT_EQ(row.DateTNanoseconds, 123456789);
    EXPECT_FALSE(row.DateTIsNull);

    // A time written by an older server has no fraction.
    const int32_t item = AddItem(folder, "Song", kClassAudio);
    row = store_.SelectByKey(item)->Row();
    EXPECT_EQ(row.DateTNanoseconds, 0);
    // Without a nanosecond argument the fraction becomes 0; the 123456789 written before must not
    // survive beside the new seconds.
    ASSERT_TRUE(store_.SetDateT(folder, 1709251199));
    EXPECT_EQ(store_.SelectByKey(folder)->Row().DateTNanoseconds, 0);
}

TEST_F(CatalogStoreTest, FailedWritesAreCountedWithWhatTheDatabaseSaid) {
    AddItem(kRootKey, "Before", kClassAudio);
    EXPECT_EQ(store_.WriteFailures(), 0u);
    // SQLite lets one connection write at a time. The insert above may still sit in an open
    // transaction, and flushing it frees the lock that CREATE TRIGGER needs.
    ASSERT_TRUE(store_.Flush());
    {
        // Another connection makes one kind of row impossible to write.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((Directory() + CatalogStore::kFileName).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER Refuse BEFORE INSERT ON MediaItems "
                               "WHEN NEW.Title = 'Refused' "
                               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    // The trigger aborts this insert: InsertRow answers 0, the failure count rises by one, and the
    // message given to RAISE comes back through LastWriteError.
    EXPECT_EQ(
        store_.InsertRow(kRootKey, "Refused", "", "", "", kClassAudio, false, "", "/r", 0, ""), 0);
    EXPECT_EQ(store_.WriteFailures(), 1u);
    EXPECT_THAT(store_.LastWriteError(), ::testing::HasSubstr("refused by the test"));
    // Later writes that succeed leave the count as it is.
    AddItem(kRootKey, "After", kClassAudio);
    EXPECT_TRUE(store_.Flush());
    EXPECT_EQ(store_.WriteFailures(), 1u);
}

TEST_F(CatalogStoreTest, SortWordsOrderRows) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    AddItem(folder, "beta", kClassAudio, "Zed");
    AddItem(folder, "Alpha", kClassAudio, "amy");
    AddItem(folder, "Beta", kClassAudio, "Bob");
    AddItem(folder, "alpha", kClassAudio, "Cat");

    std::vector<std::string> order;
    // Alpha and alpha count as equal titles, so the second key decides and puts Cat before amy.
    // Compared byte by byte in descending order, amy would come first, since a is 0x61 and C is
    // 0x43.
    for (const CatalogRow& row : Rows(store_.SelectChildren(folder, 0x8302))) {
        order.push_back(row.Title + "/" + row.Creator);
    }
    // Title ascending without regard to case, then Creator descending.
    EXPECT_EQ(order, (std::vector<std::string>{"alpha/Cat", "Alpha/amy", "beta/Zed", "Beta/Bob"}));

    order.clear();
    // 0x8103 means Creator, then Key descending. The four creators all differ, so the second key
    // never gets to decide.
    for (const CatalogRow& row : Rows(store_.SelectChildren(folder, 0x8103))) {
        order.push_back(row.Creator);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"amy", "Bob", "Cat", "Zed"}));
}

TEST_F(CatalogStoreTest, CategoryQueriesSelectByClassAndPlaylist) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    int32_t c = AddItem(folder, "C", kClassAudio);
    int32_t a = AddItem(folder, "A", kClassImage);
    int32_t b = AddItem(folder, "b", kClassAudio);
    int32_t d = AddItem(folder, "D", kClassVideo);
    int32_t list = AddItem(folder, "E", kClassAudio, "", "", "", /*playlist=*/true);
    AddFolder(folder, "/f/sub");

    auto keys = [this](std::unique_ptr<CatalogRowSet> set) {
        std::vector<int32_t> result;
        for (const CatalogRow& row : Rows(std::move(set))) {
            result.push_back(row.Key);
        }
        return result;
    };
    // Without a sort word the order is the database's own.
    std::vector<int32_t> unsorted = keys(store_.SelectAllItems(0, kNoPlaylists));
    std::sort(unsorted.begin(), unsorted.end());
    EXPECT_EQ(unsorted, (std::vector<int32_t>{c, a, b, d}));
    // Sorted by Title without regard to case, the lower-case b falls between A and C.
    EXPECT_EQ(keys(store_.SelectAllItems(2, kNoPlaylists)), (std::vector<int32_t>{a, b, c, d}));
    // Sort word 1 is Key, and keys rise with each insert, so this is the order of insertion. The
    // folder sub stays out because its class is not above 3.
    EXPECT_EQ(keys(store_.SelectAllItems(1, PlaylistFilter::Any)),
              (std::vector<int32_t>{c, a, b, d, list}));
    EXPECT_EQ(keys(store_.SelectAllItems(0, PlaylistFilter::OnlyPlaylists)),
              (std::vector<int32_t>{list}));
    EXPECT_EQ(keys(store_.SelectItemsOfClass(kClassAudio, 0x82, kNoPlaylists)),
              (std::vector<int32_t>{c, b}));
    EXPECT_EQ(Titles(store_.SelectSubContainers(folder)), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(Titles(store_.SelectFolders()), (std::vector<std::string>{"f", "sub"}));
    // Five items, the playlist among them, and the subfolder make 6: this count looks at the
    // parent key alone.
    EXPECT_EQ(store_.CountChildren(folder), 6);
}

// Groups cover a whole class, playlists included: Jazz counts 2 although one of its rows is a
// playlist. Rows without a genre form a group of their own, which sorts first and adds one to the
// distinct count.
TEST_F(CatalogStoreTest, GroupsListEveryValueWithItsCount) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    AddItem(folder, "1", kClassAudio, "", "Rock");
    AddItem(folder, "2", kClassAudio, "", "Rock");
    AddItem(folder, "3", kClassAudio, "", "");
    AddItem(folder, "4", kClassAudio, "", "Jazz");
    AddItem(folder, "5", kClassVideo, "", "Drama");
    AddItem(folder, "6", kClassAudio, "", "Jazz", "", /*playlist=*/true);

    auto groups = store_.SelectGroups(GroupField::Genre, kClassAudio);
    ASSERT_NE(groups, nullptr);
    std::vector<std::pair<std::string, int32_t>> seen;
    while (!groups->AtEnd()) {
        seen.emplace_back(groups->Row().Value, groups->Row().Count);
        groups->MoveNext();
    }
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, int32_t>>{{"", 1}, {"Jazz", 2}, {"Rock", 2}}));
    EXPECT_FALSE(groups->MoveNext());

    EXPECT_EQ(store_.CountDistinctGenres(kClassAudio), 3);
    EXPECT_EQ(store_.CountDistinctGenres(kClassVideo), 1);
    EXPECT_EQ(store_.CountDistinctAlbums(kClassAudio), 1);  // the empty album
    EXPECT_EQ(store_.CountDistinctCreators(kClassImage), 0);
    // An empty search value means rows whose genre is empty, not rows of any genre.
    EXPECT_EQ(Titles(store_.SelectByField(GroupField::Genre, "", kClassAudio, 2, kNoPlaylists)),
              (std::vector<std::string>{"3"}));
}

// ABBA and abba fall into one group and count as one creator. SelectByField has to compare in the
// same way, or opening a group would show fewer rows than the count beside it.
TEST_F(CatalogStoreTest, GroupsAndDistinctCountsIgnoreLetterCase) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    AddItem(folder, "1", kClassAudio, "ABBA");
    AddItem(folder, "2", kClassAudio, "abba");
    AddItem(folder, "3", kClassAudio, "Queen");
    EXPECT_EQ(store_.CountDistinctCreators(kClassAudio), 2);
    auto groups = store_.SelectGroups(GroupField::Creator, kClassAudio);
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(groups->Row().Count, 2);
    EXPECT_EQ(
        Titles(store_.SelectByField(GroupField::Creator, "Abba", kClassAudio, 2, kNoPlaylists)),
        (std::vector<std::string>{"1", "2"}));
}

TEST_F(CatalogStoreTest, CountItemsByClassCountsItemsAndFoldersApart) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    AddFolder(folder, "/f/g");
    ItemClassCounts none = store_.CountItemsByClass();
    EXPECT_EQ(none.Audio + none.Image + none.Video + none.Other, 0);
    EXPECT_EQ(none.Folder, 2);  // the fixed containers (class 3) are no folders

    // Class 4 is images, 5 audio, 6 video and 7 other, so the three 5s must give Audio 3 and the
    // four 7s Other 4.
    for (int32_t cls : {5, 5, 5, 4, 4, 6, 7, 7, 7, 7}) {
        AddItem(folder, "x", cls);
    }
    ItemClassCounts counts = store_.CountItemsByClass();
    EXPECT_EQ(counts.Audio, 3);
    EXPECT_EQ(counts.Image, 2);
    EXPECT_EQ(counts.Video, 1);
    EXPECT_EQ(counts.Other, 4);
}

TEST_F(CatalogStoreTest, ChangesReachOnlyTheirRows) {
    int32_t shared = AddFolder(kSharedFoldersKey, "/f");
    int32_t sub = AddFolder(shared, "/f/sub");
    int32_t deep = AddItem(sub, "deep", kClassAudio);
    AddItem(shared, "top", kClassAudio);

    // The count is stored as given, in decimal text, and not compared with the rows: shared has
    // two children and still reads back 42.
    ASSERT_TRUE(store_.SetChildCount(shared, 42));
    ASSERT_TRUE(store_.SetUpdateTag(shared, 2));
    CatalogRow row = Rows(store_.SelectByKey(shared)).at(0);
    EXPECT_EQ(row.Deserialization, "42");
    EXPECT_EQ(row.UpdateTag, 2);
    EXPECT_EQ(Rows(store_.SelectByKey(sub)).at(0).UpdateTag, 0);

    // Only the direct children go; the subfolder's own children stay.
    ASSERT_TRUE(store_.DeleteChildren(shared));
    EXPECT_EQ(store_.SelectChildren(shared, 0), nullptr);
    EXPECT_NE(store_.SelectByKey(deep), nullptr);
    ASSERT_TRUE(store_.DeleteRow(deep));
    EXPECT_EQ(store_.SelectByKey(deep), nullptr);
    EXPECT_NE(store_.SelectByKey(shared), nullptr);
}

// The journal is what players are told changed: a missing entry leaves a
// control point's cache stale, a spurious one makes it browse again.
TEST_F(CatalogStoreTest, JournalGathersWhatABrowseWouldShowChanged) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    int32_t song = AddItem(folder, "song", kClassAudio, "Artist", "", "Album");
    AddItem(folder, "list", kClassAudio, "Other", "", "", /*playlist=*/true);
    int32_t picture = AddItem(folder, "pic", kClassImage, "Camera");

    CatalogChanges changes = store_.TakeChanges();
    // Four inserts make four changes, while the sets hold each entry once: the folder is noted
    // under its parent, kSharedFoldersKey, and the three items together under folder.
    EXPECT_EQ(changes.Count, 4u);
    EXPECT_EQ(changes.Parents, (std::set<int32_t>{kSharedFoldersKey, folder}));
    EXPECT_EQ(changes.ItemClasses, (std::set<int32_t>{kClassAudio, kClassImage}));
    // The playlist row is in no category; empty values form no group.
    EXPECT_EQ(changes.Values, (std::set<std::tuple<int32_t, GroupField, std::string>>{
                                  {kClassAudio, GroupField::Creator, "Artist"},
                                  {kClassAudio, GroupField::Album, "Album"},
                                  {kClassImage, GroupField::Creator, "Camera"}}));
    // Taking the changes empties the journal, so a caller that drops the result loses them.
    EXPECT_TRUE(store_.TakeChanges().Empty());

    // Nothing a Browse shows: counts, times, tags, update ids.
    ASSERT_TRUE(store_.SetChildCount(folder, 3));
    ASSERT_TRUE(store_.SetDateT(folder, 1000));
    ASSERT_TRUE(store_.SetUpdateTag(song, 1));
    ASSERT_TRUE(store_.SetUpdateID(folder, 7));
    EXPECT_TRUE(store_.TakeChanges().Empty());

    // Deleted rows are told with what they were.
    ASSERT_TRUE(store_.DeleteRow(picture));
    ASSERT_TRUE(store_.DeleteChildren(folder));
    // DeleteRow answers true even when the row is gone, unlike SetUpdateID, which fails without a
    // row.
    ASSERT_TRUE(store_.DeleteRow(picture));  // gone already: nothing more
    changes = store_.TakeChanges();
    EXPECT_EQ(changes.Count, 3u);
    EXPECT_EQ(changes.Parents, std::set<int32_t>{folder});
    // The values are those the rows had before they were deleted; Camera is listed although no
    // image row is left to read it from.
    EXPECT_EQ(changes.Values, (std::set<std::tuple<int32_t, GroupField, std::string>>{
                                  {kClassAudio, GroupField::Creator, "Artist"},
                                  {kClassAudio, GroupField::Album, "Album"},
                                  {kClassImage, GroupField::Creator, "Camera"}}));
}

TEST_F(CatalogStoreTest, ListenerHearsTheFirstChangeAfterEachTake) {
    int calls = 0;
    store_.SetChangeListener([&] { ++calls; });
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    AddItem(folder, "a", kClassAudio);
    // Folder and item are two changes but one call. The listener is called when the journal goes
    // from empty to not empty and then stays quiet until TakeChanges, so a listener that never
    // takes the changes hears nothing more.
    EXPECT_EQ(calls, 1);
    store_.TakeChanges();
    AddItem(folder, "b", kClassAudio);
    AddItem(folder, "c", kClassAudio);
    EXPECT_EQ(calls, 2);
    store_.SetChangeListener(nullptr);
    // The journal is emptied so that the next insert would again count as a first change.
    // Otherwise the unchanged count would prove nothing about the removed listener.
    store_.TakeChanges();
    AddItem(folder, "d", kClassAudio);
    EXPECT_EQ(calls, 2);
}

TEST_F(CatalogStoreTest, HighestUpdateIdSurvivesReopening) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    EXPECT_EQ(store_.HighestUpdateID(), 0);
    ASSERT_TRUE(store_.SetUpdateID(folder, 41));
    // A lower id written later to another row must not pull the highest one down from 41.
    ASSERT_TRUE(store_.SetUpdateID(5, 12));
    EXPECT_FALSE(store_.SetUpdateID(999999, 50));  // no such row
    store_.Close();
    ASSERT_TRUE(store_.Open(Directory()));
    EXPECT_EQ(store_.HighestUpdateID(), 41);
    EXPECT_EQ(Rows(store_.SelectByKey(folder)).at(0).UpdateID, 41);
}

TEST_F(CatalogStoreTest, NormalizeEmptiesTextsReadAsNull) {
    // Rows are read by position, so a query of one's own has to deliver thirteen columns in the
    // order of the table. NULL stands in for Title, Creator, Album and DateT here.
    auto set = store_.RunRowQuery(
        "SELECT Key, ParentKey, NULL, NULL, Genre, NULL, Class, Playlist, Deserialization, Path, "
        "UpdateID, NULL, UpdateTag FROM MediaItems WHERE Key = 2;");
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(set->Row().TitleIsNull);
    EXPECT_TRUE(set->Row().DateTIsNull);
    set->Normalize();
    EXPECT_FALSE(set->Row().TitleIsNull);
    EXPECT_FALSE(set->Row().CreatorIsNull);
    EXPECT_TRUE(set->Row().Title.empty());
    EXPECT_EQ(set->Row().Key, 2);
}

TEST_F(CatalogStoreTest, SetsOutliveTheStoresConnection) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    AddItem(folder, "a", kClassAudio);
    AddItem(folder, "b", kClassAudio);
    auto set = store_.SelectChildren(folder, 2);
    ASSERT_NE(set, nullptr);
    store_.Close();
    EXPECT_FALSE(store_.IsOpen());
    EXPECT_EQ(set->Row().Title, "a");
    // Closing the store has ended the set: MoveNext leaves the current row and returns true, but
    // no next one follows, so b is never delivered. The current row stays readable without the
    // connection.
    EXPECT_TRUE(set->MoveNext());
    EXPECT_TRUE(set->AtEnd());
    // On a closed store the calls fail quietly with a null set, key 0, false or a count of 0. A
    // count of 0 alone therefore does not tell an empty container from a closed store.
    EXPECT_EQ(store_.SelectByKey(0), nullptr);
    EXPECT_EQ(store_.InsertRow(13, std::string_view("x"), "", "", "", 1, false, "", "", 0, ""), 0);
    EXPECT_FALSE(store_.DeleteRow(folder));
    EXPECT_EQ(store_.CountChildren(0), 0);

    // Reopened, the rows written before are there; the old set stays ended.
    ASSERT_TRUE(store_.Open(Directory()));
    EXPECT_FALSE(set->MoveNext());
    EXPECT_EQ(store_.CountChildren(folder), 2);
}

TEST_F(CatalogStoreTest, OpenSetsSeeOtherThreadsWork) {
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    for (int i = 0; i < 20; ++i) {
        AddItem(folder, "t" + std::to_string(i), kClassAudio);
    }
    // How many rows the set delivers depends on how the two threads interleave, so the test asks
    // for no more than the one the set opened on. At most 40 rows ever exist in the folder; the
    // limit of 1000 in the loop stops a set that never ends.
    auto set = store_.SelectChildrenUnsorted(folder);
    ASSERT_NE(set, nullptr);
    // Writes while a set is open neither fail nor break the set.
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
            // AddItem changes serial_, which works here because the main thread adds nothing until
            // the writer has been joined.
            EXPECT_GT(AddItem(folder, "w", kClassAudio), 0);
        }
        EXPECT_TRUE(store_.Flush());
        EXPECT_TRUE(store_.DeleteChildren(folder));
        EXPECT_TRUE(store_.Flush());
    });
    int read = 0;
    while (!set->AtEnd() && read < 1000) {
        ++read;
        set->MoveNext();
    }
    writer.join();
    EXPECT_GE(read, 1);
    EXPECT_EQ(store_.CountChildren(folder), 0);
}

TEST_F(CatalogStoreTest, ConcurrentInsertsGetTheirOwnKeys) {
    constexpr int kThreads = 4;
    constexpr int kRowsPerThread = 300;
    std::vector<int32_t> folders;
    for (int t = 0; t < kThreads; ++t) {
        folders.push_back(AddFolder(kSharedFoldersKey, "/t" + std::to_string(t)));
    }
    // One vector per thread, all made before the threads start, so each thread fills its own
    // without a lock.
    std::vector<std::vector<int32_t>> keys(kThreads);
    std::atomic<bool> writing{true};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRowsPerThread; ++i) {
                // The path comes from the thread and row numbers instead of from AddItem, whose
                // serial_ counter is not meant for several threads at once. It is also unique, so
                // comparing it below tells whose row a key names.
                std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                int32_t key = store_.InsertRow(folders[t], std::string_view("x"), "", "", "",
                                               kClassAudio, false, "", path, 0, "");
                keys[t].push_back(key);
                // The key handed back names this thread's row, not another's.
                auto row = store_.SelectByKey(key);
                if (row == nullptr || row->Row().Path != path) {
                    ++mismatches;
                }
            }
        });
    }
    std::thread reader([&] {
        while (writing) {
            // This is the folder that the first thread fills, so sets are opened and drained while
            // rows arrive in it.
            auto set = store_.SelectChildren(folders[0], 2);
            while (set != nullptr && !set->AtEnd()) {
                set->MoveNext();
            }
            store_.CountItemsByClass();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The reader loops until this flag falls; joining it before that would wait forever.
    writing = false;
    reader.join();

    EXPECT_EQ(mismatches, 0);
    std::set<int32_t> distinct;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(store_.CountChildren(folders[t]), kRowsPerThread);
        distinct.insert(keys[t].begin(), keys[t].end());
    }
    // 4 threads with 300 rows each must give 1200 different keys. A key handed out twice would
    // shrink the set, and a failed insert would put 0 into it.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRowsPerThread));
    EXPECT_EQ(distinct.count(0), 0u);
}

// Rows as a second connection to the same file (another process) sees them.
int CountRowsFromOutside(const fs::path& file, int32_t parentKey) {
    sqlite3* db = nullptr;
    // -1 stands for a failed open or query, so that a test cannot mistake it for an empty folder.
    int count = -1;
    // Read-only, so looking from outside never creates the file. Each call opens a new connection,
    // which sees just what has been committed by then.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        std::string sql =
            "SELECT COUNT(*) FROM MediaItems WHERE ParentKey=" + std::to_string(parentKey) + ";";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int(statement, 0);
        }
        // sqlite3_finalize accepts a null statement, which is what a failed prepare leaves behind.
        sqlite3_finalize(statement);
    }
    // The handle is closed after a failed open too, since SQLite usually hands one back even then.
    sqlite3_close(db);
    return count;
}

TEST_F(CatalogStoreTest, ChangesReachTheFileSoonWithoutClose) {
    const fs::path file = dir_.path() / CatalogStore::kFileName;
    int32_t folder = AddFolder(kSharedFoldersKey, "/f");
    AddItem(folder, "a", kClassAudio);
    // Committed by the store itself shortly after the change.
    test::Eventually([&] { return CountRowsFromOutside(file, folder) == 1; });
    // Asked once more, so that a failure names the count actually found.
    EXPECT_EQ(CountRowsFromOutside(file, folder), 1);

    // Flush commits at once, also while a set is being read.
    auto set = store_.SelectChildren(folder, 0);
    ASSERT_NE(set, nullptr);
    AddItem(folder, "b", kClassAudio);
    // The open set must not hold up the commit, and the commit must not move the set, which still
    // stands on its first row afterwards.
    EXPECT_TRUE(store_.Flush());
    EXPECT_EQ(CountRowsFromOutside(file, folder), 2);
    EXPECT_EQ(set->Row().Title, "a");
    set->Close();

    AddItem(folder, "c", kClassAudio);
    // No Flush comes before this: Close itself has to commit what is pending.
    store_.Close();
    EXPECT_EQ(CountRowsFromOutside(file, folder), 3);
}

// ---- Open ----

struct SqliteFile {
    // sqlite3_open creates a missing file, which is how the test makes its own databases. The
    // destructor closes the handle, so each use sits in a block of its own and has ended before
    // the store opens the file.
    explicit SqliteFile(const fs::path& path) { sqlite3_open(path.c_str(), &db); }
    ~SqliteFile() { sqlite3_close(db); }
    // A failing ASSERT_EQ leaves just this function; the test that called it goes on.
    void Exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), 0); }
    sqlite3* db = nullptr;
};

TEST(CatalogOpenTest, FailsWithoutTouchingWhatIsThere) {
    test::TempDir dir;
    const std::string directory = dir.str() + "/";
    const fs::path file = dir.path() / CatalogStore::kFileName;
    CatalogStore store;

    // Missing: nothing is created.
    EXPECT_FALSE(store.Open(directory));
    // An Open that created the file would hide a missing catalog behind a database without tables.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(store.Open(dir.str() + "/missing/"));
    EXPECT_FALSE(store.IsOpen());

    // Not an SQLite file.
    dir.WriteFile(CatalogStore::kFileName, "Standard Jet DB\nnot sqlite at all, really not");
    EXPECT_FALSE(store.Open(directory));
    // SQLite refuses to create a table in a file that is no database, so the text file has to go
    // first.
    fs::remove(file);

    // SQLite, but no MediaItems table.
    {
        SqliteFile db(file);
        db.Exec("CREATE TABLE Other (x INTEGER);");
    }
    EXPECT_FALSE(store.Open(directory));

    // MediaItems with columns in another order.
    {
        SqliteFile db(file);
        // The names are all there and just Key and ParentKey have changed places. That is enough
        // to refuse the file, because reading by position would take each row's key for its
        // parent.
        db.Exec(
            "CREATE TABLE MediaItems (ParentKey, Key, Title, Creator, Genre, Album, Class, "
            "Playlist, Deserialization, Path, UpdateID, DateT, UpdateTag);");
    }
    EXPECT_FALSE(store.Open(directory));
    EXPECT_FALSE(store.IsOpen());

    // The delivered file opens, and a failed open afterwards closes it.
    fs::remove(file);
    test::CreateCatalog(dir.str());
    EXPECT_TRUE(store.Open(directory));
    EXPECT_TRUE(store.IsOpen());
    // A failed Open does not fall back to the catalog that was open before; the store ends up
    // closed.
    EXPECT_FALSE(store.Open(dir.str() + "/missing/"));
    EXPECT_FALSE(store.IsOpen());
}

// A kept listing holds what its statement delivered, in order, by position;
// filling one is no change of the rows (the change stamp stays), a row
// written is, and so is opening the catalog again, which empties the slots.
TEST_F(CatalogStoreTest, KeptListingsHoldTheirRowsByPositionOutsideTheRows) {
    std::vector<int32_t> keys;
    for (const char* title : {"Delta", "alpha", "Charlie", "bravo"})
        keys.push_back(AddItem(13, title, kClassAudio));
    // Equal stamps mean that no row changed in between. The value is optional because a closed
    // store has none.
    const std::optional<int64_t> before = store_.ChangeStamp();
    ASSERT_TRUE(before);
    const std::vector<QueryValue> values{int64_t{kClassAudio}};
    // The statement's first column is the key and its second the value kept with it; the position
    // follows from the order of delivery. FillListing returns the number of rows it stored, or -1
    // on failure.
    ASSERT_EQ(store_.FillListing(
                  2, "SELECT Key, Title FROM MediaItems WHERE Class = ? ORDER BY Title;", values),
              4);
    EXPECT_EQ(store_.ChangeStamp(), before);
    // Reads a listing through RunRowQuery, which expects thirteen columns: rowid goes where
    // ParentKey is read, Value where Title is, and constants fill the rest. Each text is position,
    // value and key, so alpha in first place gives "1 alpha" followed by its key.
    const auto listed = [&](int slot) {
        std::vector<std::string> texts;
        for (auto rows = store_.RunRowQuery("SELECT Key, rowid, Value, NULL, NULL, NULL, 0, 0, "
                                            "NULL, NULL, 0, NULL, 0 FROM " +
                                            CatalogStore::ListingTable(slot) + " ORDER BY rowid;");
             rows && !rows->AtEnd(); rows->MoveNext())
            texts.push_back(std::to_string(rows->Row().ParentKey) + " " + rows->Row().Title + " " +
                            std::to_string(rows->Row().Key));
        return texts;
    };
    EXPECT_EQ(listed(2),
              (std::vector<std::string>{
                  "1 alpha " + std::to_string(keys[1]), "2 bravo " + std::to_string(keys[3]),
                  "3 Charlie " + std::to_string(keys[2]), "4 Delta " + std::to_string(keys[0])}));
    // Filled again, a slot holds only its new rows, from position 1.
    ASSERT_EQ(store_.FillListing(2, "SELECT Key, NULL FROM MediaItems WHERE Title = 'Delta';", {}),
              1);
    // The NULL value reads as an empty title, hence the two spaces after the 1.
    EXPECT_EQ(listed(2), std::vector<std::string>{"1  " + std::to_string(keys[0])});
    // Slots count from 0, so kListingSlots itself is one past the last.
    EXPECT_EQ(store_.FillListing(CatalogStore::kListingSlots, "SELECT 1, NULL;", {}), -1);
    EXPECT_EQ(store_.FillListing(0, "SELECT no_such_column, NULL FROM MediaItems;", {}), -1);
    // A bad slot or statement gives -1 but counts neither as a failed write nor as a change of the
    // rows.
    EXPECT_EQ(store_.WriteFailures(), 0u);
    EXPECT_EQ(store_.ChangeStamp(), before);

    AddItem(13, "Echo", kClassAudio);
    const std::optional<int64_t> changed = store_.ChangeStamp();
    EXPECT_NE(changed, before);
    store_.Close();
    EXPECT_EQ(store_.ChangeStamp(), std::nullopt);
    ASSERT_TRUE(store_.Open(Directory()));
    // No row was written since, yet the stamp moves, because the slots are empty now. A caller
    // that goes by the stamp learns from this that its listing has to be filled again.
    EXPECT_NE(store_.ChangeStamp(), changed);
    EXPECT_TRUE(listed(2).empty());
}

// A listing of the rows a key set names (a far window of a search for a text
// of one or two characters) binds the set as the row query does; it once
// ended the process with std::bad_variant_access.
TEST_F(CatalogStoreTest, AKeptListingTakesAKeySetAsItsValue) {
    const int32_t first = AddItem(13, "First", kClassAudio);
    AddItem(13, "Second", kClassAudio);
    const int32_t third = AddItem(13, "Third", kClassAudio);
    auto keys = std::make_shared<KeySet>();
    // Second is left out of the set, so a count of 2 shows that the key set really filters;
    // otherwise the other rows of the catalog would be listed too.
    keys->Add(first);
    keys->Add(third);
    // The set goes in as a shared pointer to const, one of the kinds a QueryValue can hold, and is
    // bound to the one parameter of the statement, the first argument of the SQL function that
    // kKeyInFunction names.
    const std::vector<QueryValue> values{std::shared_ptr<const KeySet>(keys)};
    EXPECT_EQ(store_.FillListing(0,
                                 "SELECT Key, NULL FROM MediaItems WHERE " +
                                     std::string(kKeyInFunction) + "(?, Key) ORDER BY Key;",
                                 values),
              2);
}

// The listing file belongs to the first store that opened it: a second store
// on the same catalog does without one, at once, and reads and writes the
// rows as ever.
TEST_F(CatalogStoreTest, ASecondStoreOnTheCatalogHasNoListingsAndDoesNotWait) {
    AddItem(13, "Song", kClassAudio);
    // The fourteen fixed rows, keys 0 to 13, and the new Song make 15.
    ASSERT_EQ(store_.FillListing(0, "SELECT Key, NULL FROM MediaItems;", {}), 15);
    // Commits the song, so that the write lock is free when the second store inserts its row.
    ASSERT_TRUE(store_.Flush());
    CatalogStore second;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(second.Open(Directory()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(second.FillListing(0, "SELECT Key, NULL FROM MediaItems;", {}), -1);
    EXPECT_GT(second.InsertRow(13, "Other", "", "", "", kClassAudio, false, "0", "/m/o", 0, ""),
              kHighestSeedKey);
    ASSERT_TRUE(second.Flush());
    second.Close();
    // 16 includes the row that the second store committed, and the first store can still fill its
    // listings after the other has come and gone.
    EXPECT_EQ(store_.FillListing(0, "SELECT Key, NULL FROM MediaItems;", {}), 16);
}

// What a commit wrote to the log reaches the catalog file without anyone
// else's checkpoint: the store's committer copies it once the log is long,
// and cuts the log back once nothing is left to copy.
TEST_F(CatalogStoreTest, TheLogIsCopiedIntoTheFileOnceItIsLong) {
    const std::string file = Directory() + CatalogStore::kFileName;
    const auto before = fs::file_size(file);
    const std::string line(4000, 'x');
    // 12000 rows of 4000 characters make 48 million bytes, more than the 40 MiB (41943040 bytes)
    // of growth that the test waits for.
    for (int i = 0; i < 12000; ++i) {
        ASSERT_GT(store_.InsertRow(13, "Song", "", "", "", kClassAudio, false, line,
                                   "/m/" + std::to_string(i), 0, ""),
                  kHighestSeedKey);
    }
    ASSERT_TRUE(store_.Flush());
    // Both waits below share this one deadline of 20 seconds. They poll because the copying
    // happens in the background, at a time the test does not control.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fs::file_size(file) < before + (40u << 20) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(fs::file_size(file), before + (40u << 20));
    // Copied whole while nothing happens, the log is cut back.
    const std::string log = file + "-wal";
    while (fs::exists(log) && fs::file_size(log) > (1u << 20) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A log that has been removed altogether counts as length 0.
    EXPECT_LE(fs::exists(log) ? fs::file_size(log) : 0, 1u << 20);
    // The store goes on writing and reading after the copy.
    AddItem(13, "After", kClassAudio);
    ASSERT_TRUE(store_.Flush());
    EXPECT_EQ(store_.CountChildren(13), 12001);
}

}  // namespace
// The page cache holds a working set, not the catalog: reading every row of
// a catalog several times larger than the cache leaves it at its size, and
// released memory leaves the rows readable.
TEST_F(CatalogStoreTest, PageCacheStaysAtItsSizeWhateverTheCatalogHolds) {
    // The rows are written past the store, so it is closed first and opened again on the finished
    // file.
    store_.Close();
    constexpr int kRows = 24000;
    // The 400 digits in each of 24000 rows make 9.6 million bytes in that column alone.
    // Multiplying by 7919 modulo 60013 gives titles that are all different but scattered, so the
    // order by Title jumps about in the table instead of following it.
    test::ExecuteSqlOn(Directory() + CatalogStore::kFileName,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(kRows) +
                           ") INSERT INTO MediaItems (ParentKey, Title, Creator, Genre, Album, "
                           "Class, Deserialization, Path, UpdateID, DateT) SELECT 13, "
                           "'Title ' || ((i * 7919) % 60013), 'Artist ' || (i % 500), 'Genre', "
                           "'Album ' || (i % 2000), 5, printf('%0400d', i), '/srv/media/' || i "
                           "|| '.mp3', 0, '2024-05-01 10:20:30' FROM n;");
    // Guards the test itself: with a file smaller than the 9 MiB allowed to the cache below, that
    // check would pass without proving anything.
    ASSERT_GT(fs::file_size(Directory() + CatalogStore::kFileName), 14u << 20);
    ASSERT_TRUE(store_.Open(Directory()));
    // One pass runs in the database's own order and one by Title, so the limit has to hold for a
    // sorted reading as well.
    for (SortSpec sort : {SortSpec{0}, SortSpec{2}}) {
        int rows = 0;
        for (auto set = store_.SelectItemsOfClass(kClassAudio, sort, kNoPlaylists);
             set && !set->AtEnd(); set->MoveNext())
            ++rows;
        EXPECT_EQ(rows, kRows);
    }
    EXPECT_GT(store_.CacheBytes(), 0);
    EXPECT_LE(store_.CacheBytes(), 9 << 20);
    store_.ReleaseMemory();
    // Measured before the next query, because reading rows brings pages back into the cache.
    EXPECT_LT(store_.CacheBytes(), 1 << 20);
    EXPECT_EQ(store_.CountItemsByClass().Audio, kRows);
}

}  // namespace kivo::catalog
