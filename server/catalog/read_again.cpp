/*
 * Keeps, inside the SQLite catalog, the keys of items waiting to be read again and one readers'
 * revision beside them. Setup creates two tables and two triggers; from then on the triggers add
 * keys on their own, while the store's methods page through, add and remove them. The methods work
 * under the connection's mutex and go on only with an open database whose readAgain flag is set.
 */
#include "server/catalog/read_again.h"

#include <sqlite3.h>

#include <string>

#include "platform/log.h"
#include "server/catalog/catalog_connection.h"
#include "server/catalog/set_up_transaction.h"

namespace kivo::catalog {

using detail::Connection;
using detail::Parameter;

namespace detail {
namespace {

// An item row whose line has fewer line feeds than a marked line has fields.
const std::string& OlderLineCondition() {
    // Line feeds are counted as the bytes lost when they are taken out: "a", feed, "b", feed is 4
    // bytes, 2 without the feeds, so 2. A NULL line never meets the condition. The limit is
    // written out as a number because a trigger cannot hold bound parameters.
    static const std::string text =
        "new." + std::string(kItemClassCondition) +
        " AND length(CAST(new.Deserialization AS BLOB)) - "
        "length(CAST(replace(new.Deserialization, char(10), '') AS BLOB)) < " +
        std::to_string(kReaderMarkedLineFields);
    return text;
}

const std::string& CreateStatements() {
    // IF NOT EXISTS adds just what is missing and keeps the keys already waiting; it also leaves
    // an existing trigger with the field count it was made with.
    static const std::string text =
        "CREATE TABLE IF NOT EXISTS ReadAgain (Key INTEGER PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS ReadersRevision (Revision INTEGER NOT NULL);"
        "CREATE TRIGGER IF NOT EXISTS ReadAgainAfterInsert AFTER INSERT ON MediaItems WHEN " +
        OlderLineCondition() +
        " BEGIN INSERT OR IGNORE INTO ReadAgain (Key) VALUES (new.Key); END;"
        "CREATE TRIGGER IF NOT EXISTS ReadAgainAfterUpdate AFTER UPDATE OF Deserialization ON "
        "MediaItems WHEN " +
        OlderLineCondition() +
        " BEGIN INSERT OR IGNORE INTO ReadAgain (Key) VALUES (new.Key); END;";
    return text;
}

int CountObjects(sqlite3* db) {
    return static_cast<int>(
        QueryInteger(db,
                     "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN "
                     "('ReadAgain', 'ReadersRevision')) OR (type = 'trigger' AND tbl_name = "
                     "'MediaItems' AND name IN ('ReadAgainAfterInsert', 'ReadAgainAfterUpdate'));")
            .value_or(-1));
}

}  // namespace

bool EnsureReadAgain(sqlite3* db, const std::string& path) {
    // Two tables and two triggers make 4. This is tested before read-only, so that a read-only
    // catalog that already has them all still gives true.
    const int present = CountObjects(db);
    if (present == 4)
        return true;
    if (present < 0 || sqlite3_db_readonly(db, "main") == 1)
        return false;
    SetUpTransaction setUp(db);
    setUp.Execute(CreateStatements().c_str());
    if (const std::optional<std::string> fault = setUp.Commit()) {
        platform::Log(platform::LogLevel::kWarning,
                      "The catalog %s cannot note the items older readers described (%s); "
                      "they keep their values until their files change",
                      path.c_str(), fault->c_str());
        return false;
    }
    return true;
}

}  // namespace detail

namespace {

// max() gives one row even from an empty table, holding NULL, which SQLite returns as the integer
// 0.
constexpr const char* kSelectRevision = "SELECT max(Revision) FROM ReadersRevision;";
constexpr const char* kClearRevision = "DELETE FROM ReadersRevision;";
constexpr const char* kInsertRevision = "INSERT INTO ReadersRevision (Revision) VALUES (?);";
constexpr const char* kSelectKeys = "SELECT Key FROM ReadAgain WHERE Key > ? ORDER BY Key LIMIT ?;";
constexpr const char* kInsertKey = "INSERT OR IGNORE INTO ReadAgain (Key) VALUES (?);";
constexpr const char* kDeleteKey = "DELETE FROM ReadAgain WHERE Key = ?;";

}  // namespace

int32_t CatalogStore::ReadersRevision() {
    std::lock_guard lock(connection_->mutex);
    if (connection_->db == nullptr || !connection_->readAgain)
        return 0;
    connection_->BeginLocked();
    detail::KeptStatement statement = connection_->AcquireLocked(kSelectRevision, {});
    if (statement == nullptr)
        return 0;
    int32_t revision = 0;
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW)
        revision = static_cast<int32_t>(sqlite3_column_int64(statement, 0));
    else
        connection_->CheckLocked(rc, kSelectRevision);
    statement.GiveBack();
    return revision;
}

bool CatalogStore::SetReadersRevision(int32_t revision) {
    std::lock_guard lock(connection_->mutex);
    if (connection_->db == nullptr || !connection_->readAgain)
        return false;
    // The old row must go first: kSelectRevision takes the highest, so with 5 left in place a new,
    // lower 3 would not be seen.
    return connection_->WriteLocked(kClearRevision, {}) &&
           connection_->WriteLocked(kInsertRevision, {int64_t{revision}});
}

// Pages by key: with 3, 7 and 9 waiting and `most` 2, afterKey 0 gives 3 and 7, and afterKey 7
// then gives 9. Keys still in the table do not come back as long as the caller passes the last key
// it got. A step that fails ends the list with the keys read so far.
std::vector<int32_t> CatalogStore::KeysToReadAgain(int32_t afterKey, std::size_t most) {
    std::vector<int32_t> keys;
    std::lock_guard lock(connection_->mutex);
    if (connection_->db == nullptr || !connection_->readAgain || most == 0)
        return keys;
    connection_->BeginLocked();
    const Parameter parameters[] = {int64_t{afterKey}, static_cast<int64_t>(most)};
    detail::KeptStatement statement = connection_->AcquireLocked(kSelectKeys, parameters);
    if (statement == nullptr)
        return keys;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        keys.push_back(static_cast<int32_t>(sqlite3_column_int64(statement, 0)));
    connection_->CheckLocked(rc, kSelectKeys);
    statement.GiveBack();
    return keys;
}

bool CatalogStore::NoteToReadAgain(std::span<const int32_t> keys) {
    std::lock_guard lock(connection_->mutex);
    if (connection_->db == nullptr || !connection_->readAgain)
        return false;
    // Stops at the first write that fails, when the keys before it have already been written. A
    // key noted earlier is ignored by the insert and does not count as a failure.
    for (int32_t key : keys) {
        if (!connection_->WriteLocked(kInsertKey, {int64_t{key}}))
            return false;
    }
    return true;
}

bool CatalogStore::ForgetReadAgain(int32_t key) {
    std::lock_guard lock(connection_->mutex);
    return ForgetReadAgainLocked(key);
}

// For callers that hold the mutex already. Without the tables there is nothing to forget, hence
// true where NoteToReadAgain() gives false; a key that is not waiting is no failure either, as the
// DELETE then matches no row.
bool CatalogStore::ForgetReadAgainLocked(int32_t key) {
    if (connection_->db == nullptr || !connection_->readAgain)
        return true;
    return connection_->WriteLocked(kDeleteKey, {int64_t{key}});
}

}  // namespace kivo::catalog
