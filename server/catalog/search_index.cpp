#include "server/catalog/search_index.h"

#include <sqlite3.h>

#include <string>

#include "platform/log.h"
#include "platform/trace.h"
#include "server/catalog/catalog_connection.h"

namespace kivo::catalog::detail {
namespace {

constexpr const char* kTriggerNames[] = {"SearchTextAfterInsert", "SearchTextAfterDelete",
                                         "SearchTextAfterUpdate"};

// The index and the triggers that keep it, made afresh from the rows. The
// external-content form keeps no second copy of the texts; its "delete"
// needs the values that were indexed, which the triggers hand over from the
// old row, so the index must never miss a change: hence triggers rather
// than the store's own statements, since other programs write the file too.
constexpr const char* kCreate =
    "DROP TRIGGER IF EXISTS SearchTextAfterInsert;"
    "DROP TRIGGER IF EXISTS SearchTextAfterDelete;"
    "DROP TRIGGER IF EXISTS SearchTextAfterUpdate;"
    "DROP TABLE IF EXISTS SearchText;"
    "CREATE VIRTUAL TABLE SearchText USING fts5(Title, Creator, Genre, Album, "
    "content='MediaItems', content_rowid='Key', tokenize='trigram');"
    "CREATE TRIGGER SearchTextAfterInsert AFTER INSERT ON MediaItems BEGIN "
    "INSERT INTO SearchText(rowid, Title, Creator, Genre, Album) "
    "VALUES (new.Key, new.Title, new.Creator, new.Genre, new.Album); END;"
    "CREATE TRIGGER SearchTextAfterDelete AFTER DELETE ON MediaItems BEGIN "
    "INSERT INTO SearchText(SearchText, rowid, Title, Creator, Genre, Album) "
    "VALUES ('delete', old.Key, old.Title, old.Creator, old.Genre, old.Album); END;"
    "CREATE TRIGGER SearchTextAfterUpdate AFTER UPDATE OF Key, Title, Creator, Genre, Album "
    "ON MediaItems BEGIN "
    "INSERT INTO SearchText(SearchText, rowid, Title, Creator, Genre, Album) "
    "VALUES ('delete', old.Key, old.Title, old.Creator, old.Genre, old.Album); "
    "INSERT INTO SearchText(rowid, Title, Creator, Genre, Album) "
    "VALUES (new.Key, new.Title, new.Creator, new.Genre, new.Album); END;"
    "INSERT INTO SearchText(SearchText) VALUES ('rebuild');";

// Counts the schema objects of the index that the file holds.
int CountIndexObjects(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = 'SearchText') OR "
        "(type = 'trigger' AND tbl_name = 'MediaItems' AND name IN (?, ?, ?));";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        sqlite3_bind_text(statement, i + 1, kTriggerNames[i], -1, SQLITE_STATIC);
    }
    int count = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return count;
}

constexpr int kRowsWorthTelling = 1000;

int CountRows(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    int rows = 0;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM MediaItems;", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        rows = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return rows;
}

int UserVersion(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    int version = 0;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
    return version;
}

}  // namespace

bool EnsureSearchIndex(sqlite3* db, const std::string& path) {
    const int present = CountIndexObjects(db);
    if (present == 4) {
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
    char* message = nullptr;
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, kCreate, nullptr, nullptr, &message);
    }
    if (rc == SQLITE_OK && UserVersion(db) < kSearchIndexRevision) {
        const std::string revision =
            "PRAGMA user_version = " + std::to_string(kSearchIndexRevision) + ";";
        rc = sqlite3_exec(db, revision.c_str(), nullptr, nullptr, &message);
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, &message);
    }
    if (rc != SQLITE_OK) {
        platform::Log(platform::LogLevel::kWarning,
                      "The search index of the catalog %s could not be built (%s); searches "
                      "compare the texts row by row",
                      path.c_str(), message != nullptr ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

}  // namespace kivo::catalog::detail
