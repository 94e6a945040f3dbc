#include "server/catalog/search_index.h"

#include <sqlite3.h>

#include <string>

#include "platform/log.h"
#include "platform/trace.h"
#include "server/catalog/catalog_connection.h"
#include "server/catalog/set_up_transaction.h"

namespace kivo::catalog::detail {
namespace {

constexpr const char* kTriggerNames[] = {"SearchTextAfterInsert", "SearchTextAfterDelete",
                                         "SearchTextAfterUpdate"};

// The index, the two tables of changes not yet in it, and the triggers that
// note every change of the four texts there, made afresh from the rows.
//
// Why not triggers that write the index itself: FTS5 writes what it holds
// in memory as a new segment at every statement savepoint, and a statement
// that fires a trigger opens one, so a scan inserting rows one by one would
// write a segment per row (ten times the cost of the insert). The triggers
// write two plain tables instead, and the store moves them into the index
// when it commits (FlushSearchIndexLocked). Triggers
// rather than the store's own statements, since other programs write the
// file too; what they change waits in the tables until the store's next
// commit, and queries count the waiting rows as candidates (see
// search_index.h), so the index is never wrong, only sometimes behind.
//
// SearchRemoved keeps the values the index holds for a row (the external-
// content form needs them to take the row out); SearchAdded the keys whose
// current values it lacks. A row added and removed again before a flush
// never reaches either.
constexpr const char* kCreate =
    "DROP TRIGGER IF EXISTS SearchTextAfterInsert;"
    "DROP TRIGGER IF EXISTS SearchTextAfterDelete;"
    "DROP TRIGGER IF EXISTS SearchTextAfterUpdate;"
    "DROP TABLE IF EXISTS SearchText;"
    "DROP TABLE IF EXISTS SearchAdded;"
    "DROP TABLE IF EXISTS SearchRemoved;"
    "CREATE VIRTUAL TABLE SearchText USING fts5(Title, Creator, Genre, Album, "
    "content='MediaItems', content_rowid='Key', tokenize='trigram');"
    "CREATE TABLE SearchAdded (Key INTEGER PRIMARY KEY);"
    "CREATE TABLE SearchRemoved (Key INTEGER PRIMARY KEY, Title, Creator, Genre, Album);"
    "CREATE TRIGGER SearchTextAfterInsert AFTER INSERT ON MediaItems BEGIN "
    "INSERT OR IGNORE INTO SearchAdded (Key) VALUES (new.Key); END;"
    "CREATE TRIGGER SearchTextAfterDelete AFTER DELETE ON MediaItems BEGIN "
    "INSERT OR IGNORE INTO SearchRemoved (Key, Title, Creator, Genre, Album) "
    "SELECT old.Key, old.Title, old.Creator, old.Genre, old.Album "
    "WHERE NOT EXISTS (SELECT 1 FROM SearchAdded WHERE Key = old.Key); "
    "DELETE FROM SearchAdded WHERE Key = old.Key; END;"
    "CREATE TRIGGER SearchTextAfterUpdate AFTER UPDATE OF Key, Title, Creator, Genre, Album "
    "ON MediaItems BEGIN "
    "INSERT OR IGNORE INTO SearchRemoved (Key, Title, Creator, Genre, Album) "
    "SELECT old.Key, old.Title, old.Creator, old.Genre, old.Album "
    "WHERE NOT EXISTS (SELECT 1 FROM SearchAdded WHERE Key = old.Key); "
    "DELETE FROM SearchAdded WHERE Key = old.Key; "
    "INSERT OR IGNORE INTO SearchAdded (Key) VALUES (new.Key); END;"
    "INSERT INTO SearchText(SearchText) VALUES ('rebuild');";

// Moves the waiting changes of the keys up to ?1 into the index: removals
// first (they name what the index holds now), then the rows' current texts.
// A key whose texts changed waits in both tables and moves with both.
constexpr const char* kFlushSlice[] = {
    "INSERT INTO SearchText(SearchText, rowid, Title, Creator, Genre, Album) "
    "SELECT 'delete', Key, Title, Creator, Genre, Album FROM SearchRemoved WHERE Key <= ?;",
    "DELETE FROM SearchRemoved WHERE Key <= ?;",
    "INSERT INTO SearchText(rowid, Title, Creator, Genre, Album) "
    "SELECT MediaItems.Key, MediaItems.Title, MediaItems.Creator, MediaItems.Genre, "
    "MediaItems.Album FROM SearchAdded JOIN MediaItems ON MediaItems.Key = SearchAdded.Key "
    "WHERE SearchAdded.Key <= ?;",
    "DELETE FROM SearchAdded WHERE Key <= ?;"};

// The highest key of a slice: the lower of the two tables' ?th-lowest keys
// (a table with fewer waiting rows gives none); every key when both hold fewer.
constexpr const char* kSliceEnd =
    "SELECT min(coalesce((SELECT Key FROM SearchAdded ORDER BY Key LIMIT 1 OFFSET ?1 - 1), "
    "9223372036854775807), coalesce((SELECT Key FROM SearchRemoved ORDER BY Key LIMIT 1 "
    "OFFSET ?1 - 1), 9223372036854775807));";

constexpr const char* kAnyWaiting =
    "SELECT EXISTS (SELECT 1 FROM SearchAdded) OR EXISTS (SELECT 1 FROM SearchRemoved);";

// Counts the schema objects of the index that the file holds.
int CountIndexObjects(sqlite3* db) {
    const UniqueStatement statement = PrepareStatement(
        db,
        "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('SearchText', "
        "'SearchAdded', 'SearchRemoved')) OR (type = 'trigger' AND tbl_name = 'MediaItems' AND "
        "name IN (?, ?, ?));");
    if (statement == nullptr)
        return -1;
    for (int i = 0; i < 3; ++i) {
        sqlite3_bind_text(statement.get(), i + 1, kTriggerNames[i], -1, SQLITE_STATIC);
    }
    return sqlite3_step(statement.get()) == SQLITE_ROW ? sqlite3_column_int(statement.get(), 0)
                                                       : -1;
}

constexpr int kRowsWorthTelling = 1000;

// The revision of a catalog with the full-text index alone.
constexpr int kSearchTextRevision = 1;

int CountRows(sqlite3* db) {
    return static_cast<int>(QueryInteger(db, "SELECT count(*) FROM MediaItems;").value_or(0));
}

}  // namespace

bool EnsureSearchIndex(sqlite3* db, const std::string& path) {
    const int present = CountIndexObjects(db);
    if (present == 6) {
        return true;
    }
    if (present < 0 || sqlite3_db_readonly(db, "main") == 1) {
        platform::Log(platform::LogLevel::kWarning,
                      "The catalog %s has no search index and cannot be given one; searches "
                      "compare the texts row by row",
                      path.c_str());
        return false;
    }
    // Only a catalog with rows to go through takes a noticeable time.
    if (const int rows = CountRows(db); rows > kRowsWorthTelling) {
        platform::Log(platform::LogLevel::kInfo,
                      "Building the search index of the %d rows of the catalog %s", rows,
                      path.c_str());
    }
    SetUpTransaction setUp(db);
    setUp.Execute(kCreate);
    setUp.RaiseUserVersion(kSearchTextRevision);
    if (const std::optional<std::string> fault = setUp.Commit()) {
        platform::Log(platform::LogLevel::kWarning,
                      "The search index of the catalog %s could not be built (%s); searches "
                      "compare the texts row by row",
                      path.c_str(), fault->c_str());
        return false;
    }
    return true;
}

Connection::SearchFlush Connection::FlushSearchIndexLocked() {
    if (db == nullptr || !searchIndex) {
        return SearchFlush::kDone;
    }
    // Runs one kept statement with one number; the first column of its row
    // through `value`, when it gives one.
    const auto run = [&](const char* sql, int64_t number, int64_t* value) {
        const Parameter parameter = number;
        KeptStatement statement = AcquireLocked(sql, std::span<const Parameter>(&parameter, 1));
        if (statement == nullptr) {
            return false;
        }
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW && value != nullptr) {
            *value = sqlite3_column_int64(statement, 0);
        }
        const bool done = CheckLocked(rc, sql);
        statement.GiveBack();
        return done;
    };
    int64_t sliceEnd = 0;
    if (!run(kSliceEnd, kSearchSlice, &sliceEnd)) {
        return SearchFlush::kFailed;
    }
    for (const char* sql : kFlushSlice) {
        if (!run(sql, sliceEnd, nullptr)) {
            return SearchFlush::kFailed;
        }
    }
    KeptStatement statement = AcquireLocked(kAnyWaiting, {});
    if (statement == nullptr) {
        return SearchFlush::kFailed;
    }
    const int rc = sqlite3_step(statement);
    const bool waiting = rc == SQLITE_ROW && sqlite3_column_int(statement, 0) != 0;
    const bool done = CheckLocked(rc, kAnyWaiting);
    statement.GiveBack();
    if (!done) {
        return SearchFlush::kFailed;
    }
    return waiting ? SearchFlush::kMore : SearchFlush::kDone;
}

}  // namespace kivo::catalog::detail
