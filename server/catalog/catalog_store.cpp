/*
 * Runs the media catalog on one SQLite connection that the store shares with its open row sets.
 * Public methods take the connection's mutex, and helpers ending in Locked expect it to be held.
 * Reads acquire a kept statement, step it and give it back, or leave it to a Cursor that a row set
 * reads forward; writes go through WriteLocked. Inserts, item rewrites and deletes are also noted
 * in a change journal, which TakeChanges empties, and listeners are called under the lock. Open
 * must succeed before queries return rows.
 */
#include "server/catalog/catalog_store.h"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "platform/trace.h"
#include "server/catalog/catalog_connection.h"
#include "server/catalog/catalog_statements.h"

namespace kivo::catalog {

using detail::Connection;
using detail::Cursor;
using detail::EnsureSearchIndex;
using detail::Parameter;

namespace {

// The columns of MediaItems in the order the rows are read.
constexpr std::array<const char*, 13> kColumns = {
    "Key",      "ParentKey",       "Title", "Creator",  "Genre", "Album",    "Class",
    "Playlist", "Deserialization", "Path",  "UpdateID", "DateT", "UpdateTag"};

// Key and UpdateTag are not listed: SQLite assigns the key, which InsertRow reads back as the last
// rowid, and UpdateTag takes the column's default.
constexpr const char* kInsertRow =
    "INSERT INTO MediaItems (ParentKey, Title, Creator, Genre, Album, Class, Playlist, "
    "Deserialization, Path, UpdateID, DateT) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kCountChildren = "SELECT COUNT(*) AS val FROM MediaItems WHERE ParentKey=?;";
constexpr const char* kCountItemChildren =
    "SELECT COUNT(*) AS val FROM MediaItems WHERE ParentKey=? AND Class>=4 AND Class<=7;";
// DISTINCT leaves at most one NULL row and COUNT(Genre) skips it, while an empty text counts as a
// value. Items with the genres Rock, Rock, "" and NULL give 2.
constexpr const char* kCountDistinctGenres =
    "SELECT COUNT(Genre) AS val FROM (SELECT DISTINCT Genre FROM MediaItems WHERE (Class=?));";
constexpr const char* kCountDistinctAlbums =
    "SELECT COUNT(Album) AS val FROM (SELECT DISTINCT Album FROM MediaItems WHERE (Class=?));";
constexpr const char* kCountDistinctCreators =
    "SELECT COUNT(Creator) AS val FROM (SELECT DISTINCT Creator FROM MediaItems WHERE "
    "(Class=?));";
// A class without rows yields no row here, so its count keeps the 0 it starts with.
constexpr const char* kCountItemsByClass =
    "SELECT Class, COUNT(*) AS CClass FROM MediaItems GROUP BY Class;";
constexpr const char* kSetDateT = "UPDATE MediaItems SET DateT=? WHERE Key=?;";
constexpr const char* kSetUpdateTag = "UPDATE MediaItems SET UpdateTag=? WHERE Key=?;";
constexpr const char* kSetChildCount = "UPDATE MediaItems SET Deserialization=? WHERE Key=?;";
constexpr const char* kSetUpdateID = "UPDATE MediaItems SET UpdateID=? WHERE Key=?;";
// On an empty table MAX still yields one row, holding NULL, which ReadInt turns into 0.
constexpr const char* kHighestUpdateID = "SELECT MAX(UpdateID) FROM MediaItems;";
// What the change journal needs to know of rows about to change or go.
constexpr const char* kSelectRowFacts =
    "SELECT ParentKey, Class, Playlist, Creator, Genre, Album, Key FROM MediaItems WHERE Key=?;";
constexpr const char* kSelectChildFacts =
    "SELECT ParentKey, Class, Playlist, Creator, Genre, Album, Key FROM MediaItems "
    "WHERE ParentKey=?;";
constexpr const char* kDeleteRow = "DELETE FROM MediaItems WHERE Key=?;";
// The parent, path, playlist flag, UpdateID and UpdateTag stay as they are. The class condition
// keeps a container from being overwritten with item values even if its key is passed.
constexpr const char* kRewriteItemRow =
    "UPDATE MediaItems SET Title=?, Creator=?, Genre=?, Album=?, Class=?, Deserialization=?, "
    "DateT=? WHERE Key=? AND Class BETWEEN 4 AND 7;";
// Matches direct children only; the rows below a deleted subfolder have that subfolder's key as
// parent and need a delete of their own.
constexpr const char* kDeleteChildren = "DELETE FROM MediaItems WHERE ParentKey=?;";

// Row queries of one text, composed once.
const std::string& SelectChildrenUnsortedStatement() {
    // A function-local static is built on the first call, and C++ makes that safe when several
    // threads arrive at once.
    static const std::string text = statements::SelectChildrenUnsorted();
    return text;
}
const std::string& SelectSubContainersStatement() {
    static const std::string text = statements::SelectSubContainers();
    return text;
}
const std::string& SelectFoldersStatement() {
    static const std::string text = statements::SelectFolders();
    return text;
}
const std::string& SelectByKeyStatement() {
    static const std::string text = statements::SelectByKey();
    return text;
}
const std::string& SelectByPathStatement() {
    static const std::string text = statements::SelectByPath();
    return text;
}

void ReadText(sqlite3_stmt* statement, int column, std::string& text, bool& isNull) {
    // The type is asked before the text is fetched, because sqlite3_column_text may convert the
    // value and the type is undefined after that.
    isNull = sqlite3_column_type(statement, column) == SQLITE_NULL;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (bytes == nullptr) {
        text.clear();
    } else {
        // The length is asked after the text, so it counts the bytes of the converted form, and it
        // keeps text that holds a zero byte whole. The bytes are copied because SQLite's pointer
        // lasts only until the next step.
        text.assign(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
}

// NULL reads as 0, and a number beyond 32 bits keeps only its low 32 bits.
int32_t ReadInt(sqlite3_stmt* statement, int column) {
    return static_cast<int32_t>(sqlite3_column_int64(statement, column));
}

// Columns are read by position, in the order of kColumns. A column added or moved has to change
// there, here and in the row queries together; OpenCursor compares the number of columns but not
// their names.
void ReadCatalogRow(sqlite3_stmt* statement, CatalogRow& row) {
    row.Key = ReadInt(statement, 0);
    row.ParentKey = ReadInt(statement, 1);
    ReadText(statement, 2, row.Title, row.TitleIsNull);
    ReadText(statement, 3, row.Creator, row.CreatorIsNull);
    ReadText(statement, 4, row.Genre, row.GenreIsNull);
    ReadText(statement, 5, row.Album, row.AlbumIsNull);
    row.Class = ReadInt(statement, 6);
    row.Playlist = sqlite3_column_int64(statement, 7) != 0;
    ReadText(statement, 8, row.Deserialization, row.DeserializationIsNull);
    ReadText(statement, 9, row.Path, row.PathIsNull);
    row.UpdateID = ReadInt(statement, 10);
    const auto* date = reinterpret_cast<const char*>(sqlite3_column_text(statement, 11));
    std::optional<CatalogTime> time;
    if (date != nullptr) {
        time = ParseCatalogTime(
            std::string_view(date, static_cast<std::size_t>(sqlite3_column_bytes(statement, 11))));
    }
    // An unreadable date ends up like a NULL one. Midnight of 1970-01-01 is a valid 0 too, so only
    // DateTIsNull tells the two apart.
    row.DateT = time ? time->seconds : 0;
    row.DateTNanoseconds = time ? time->nanoseconds : 0;
    row.DateTIsNull = !time.has_value();
    row.UpdateTag = ReadInt(statement, 12);
}

// Joined to the directory with nothing in between, so the text given to Open has to end in a
// slash: "/data/" puts the file inside, "/data" would make a file beside it.
constexpr const char* kListingFileName = "KivoMediaServer.listings";

constexpr int kBusyTimeoutMs = Connection::kBusyTimeoutMs;

// Attaches the listing file, made afresh: what an earlier process kept there
// described that process's catalog. Its pages are a copy that a crash may
// lose, so it is written without syncing. The first store to open it keeps
// it locked for itself; a second one (another process, or a test's second
// store on the same folder) does without at once rather than wait. False
// (traced) when it cannot be had.
bool AttachListings(sqlite3* db, const std::string& file) {
    // The catalog is opened without the right to create files; an empty file
    // is an empty database.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Only the file's existence matters, so the descriptor is closed at once. A failed open needs
    // no handling here, because the ATTACH below then reports the error.
    if (fd >= 0)
        ::close(fd);
    // The timeout belongs to the whole connection, not to the listing file, so it has to be set
    // back below whether attaching worked or not.
    sqlite3_busy_timeout(db, 0);
    int rc = SQLITE_OK;
    if (const UniqueStatement attach =
            PrepareStatement(db, "ATTACH DATABASE ? AS Listings;", &rc)) {
        sqlite3_bind_text(attach.get(), 1, file.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(attach.get());
    }
    std::string sql =
        "PRAGMA Listings.locking_mode=EXCLUSIVE; PRAGMA Listings.journal_mode=WAL; "
        "PRAGMA Listings.synchronous=OFF; PRAGMA Listings.cache_size=-1024; BEGIN;";
    for (int slot = 0; slot < CatalogStore::kListingSlots; ++slot) {
        const std::string table = CatalogStore::ListingTable(slot);
        sql += "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
               " (Key INTEGER, Value TEXT);";
    }
    sql += "COMMIT;";
    // A finished ATTACH answers SQLITE_DONE, so the script is skipped when the file was not
    // attached; otherwise its unqualified failure code would hide the first one.
    if (rc == SQLITE_DONE) {
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        // Traced before the clean-up, since the next SQLite calls replace the connection's error
        // message.
        platform::Trace("No listing file %s (%s): far windows page through their rows\n",
                        file.c_str(), sqlite3_errmsg(db));
        // The script may have stopped between BEGIN and COMMIT, and a database with a transaction
        // open on it cannot be detached. Without such a transaction the ROLLBACK merely fails, and
        // its result is not used.
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "DETACH DATABASE Listings;", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

void ReadGroupRow(sqlite3_stmt* statement, GroupRow& row) {
    ReadText(statement, 0, row.Value, row.ValueIsNull);
    row.Count = ReadInt(statement, 1);
}

// Runs a statement of one row and one integer column; 0 on failure or no row.
int32_t CountLocked(Connection& connection, const char* sql,
                    std::initializer_list<Parameter> parameters) {
    // The caller holds the connection's mutex through the whole call.
    connection.BeginLocked();
    detail::KeptStatement statement = connection.AcquireLocked(
        sql, std::span<const Parameter>(parameters.begin(), parameters.size()));
    if (statement == nullptr) {
        return 0;
    }
    int32_t count = 0;
    int rc = sqlite3_step(statement);
    // The counting queries deliver exactly one row, so a single step is enough. Callers cannot
    // tell a failure from a true count of 0.
    if (rc == SQLITE_ROW) {
        count = ReadInt(statement, 0);
    } else {
        connection.CheckLocked(rc, sql);
    }
    statement.GiveBack();
    return count;
}

// Runs a row-returning statement and hands each row to read(statement);
// false when it failed.
template <typename Read>
bool ReadRowsLocked(Connection& connection, const char* sql,
                    std::initializer_list<Parameter> parameters, Read&& read) {
    connection.BeginLocked();
    detail::KeptStatement statement = connection.AcquireLocked(
        sql, std::span<const Parameter>(parameters.begin(), parameters.size()));
    if (statement == nullptr) {
        return false;
    }
    int rc;
    // The loop leaves rc at the code that ended it, and CheckLocked tells the normal end from an
    // error. Rows read before an error have already been handed over, so a caller that collects
    // them may hold a part of the result when this returns false.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        read(statement);
    }
    const bool done = connection.CheckLocked(rc, sql);
    statement.GiveBack();
    return done;
}

// The journal's facts of a row read by kSelectRowFacts or kSelectChildFacts.
struct RowFacts {
    // Not noted in the journal; DeleteRowsLocked passes it to the item removal listener.
    int32_t key = 0;
    int32_t parentKey = 0;
    int32_t cls = 0;
    bool playlist = false;
    std::string creator;
    std::string genre;
    std::string album;
};

RowFacts ReadRowFacts(sqlite3_stmt* statement) {
    RowFacts facts;
    // The NULL flags are read and dropped, so the journal sees NULL and the empty text as the same
    // group value. The texts are copied and stay usable after the row is deleted.
    bool isNull = false;
    facts.parentKey = ReadInt(statement, 0);
    facts.cls = ReadInt(statement, 1);
    facts.playlist = sqlite3_column_int64(statement, 2) != 0;
    ReadText(statement, 3, facts.creator, isNull);
    ReadText(statement, 4, facts.genre, isNull);
    ReadText(statement, 5, facts.album, isNull);
    facts.key = ReadInt(statement, 6);
    return facts;
}

// The caller's values as the connection binds them (texts viewed, not copied:
// the values outlive the statement's use of them).
std::vector<Parameter> ParametersOf(std::span<const QueryValue> values) {
    std::vector<Parameter> parameters;
    parameters.reserve(values.size());
    for (const QueryValue& value : values) {
        if (const auto* number = std::get_if<int64_t>(&value)) {
            parameters.emplace_back(*number);
        } else if (const auto* set = std::get_if<std::shared_ptr<const KeySet>>(&value)) {
            parameters.emplace_back(*set);
        } else {
            // The last branch takes whatever is neither a number nor a key set as text, and
            // std::get throws on any other alternative. A type added to QueryValue needs its own
            // branch above.
            parameters.emplace_back(std::string_view(std::get<std::string>(value)));
        }
    }
    return parameters;
}

// Positions a new statement on its first row; no cursor when there is none
// or when the statement does not deliver the columns its rows are read from.
std::unique_ptr<Cursor> OpenCursor(const std::shared_ptr<Connection>& connection,
                                   std::string_view sql, std::span<const Parameter> parameters,
                                   int columns) {
    // Takes the mutex itself, unlike the Locked helpers, and frees it on return. The cursor is
    // handed the shared connection, not the store, so a row set can outlive the store.
    std::lock_guard lock(connection->mutex);
    connection->BeginLocked();
    detail::KeptStatement statement = connection->AcquireLocked(sql, parameters);
    if (statement == nullptr) {
        return nullptr;
    }
    // Rows are read by fixed positions, so a statement with another number of columns is turned
    // away before its first row is read.
    if (sqlite3_column_count(statement) != columns) {
        platform::Trace("Catalog query delivers %d columns instead of %d: %.*s\n",
                        sqlite3_column_count(statement), columns, static_cast<int>(sql.size()),
                        sql.data());
        statement.GiveBack();
        return nullptr;
    }
    int rc = sqlite3_step(statement);
    // Reached both by a query without rows and by a failed one. Callers get null in either case;
    // only CheckLocked sees the difference.
    if (rc != SQLITE_ROW) {
        connection->CheckLocked(rc, sql);
        statement.GiveBack();
        return nullptr;
    }
    return std::make_unique<Cursor>(connection, std::move(statement));
}

std::unique_ptr<CatalogRowSet> OpenRowSet(const std::shared_ptr<Connection>& connection,
                                          std::string_view sql,
                                          std::span<const Parameter> parameters) {
    std::unique_ptr<Cursor> cursor =
        OpenCursor(connection, sql, parameters, static_cast<int>(kColumns.size()));
    if (cursor == nullptr) {
        return nullptr;
    }
    auto set = std::make_unique<CatalogRowSet>(std::move(cursor));
    // The store closed between the first step and the first read.
    return set->AtEnd() ? nullptr : std::move(set);
}

std::unique_ptr<CatalogRowSet> OpenRowSet(const std::shared_ptr<Connection>& connection,
                                          std::string_view sql,
                                          std::initializer_list<Parameter> parameters) {
    return OpenRowSet(connection, sql,
                      std::span<const Parameter>(parameters.begin(), parameters.size()));
}

}  // namespace

// ---- CatalogRowSet, GroupRowSet ----

namespace detail {

// Reads the first row at once, so Row() is valid right after construction unless AtEnd() is
// already true.
template <typename RowType>
RowSet<RowType>::RowSet(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {
    atEnd_ = !ReadNext();
}

template <typename RowType>
RowSet<RowType>::~RowSet() {
    Close();
}

template <typename RowType>
bool RowSet<RowType>::ReadNext() {
    // Rows of any type other than CatalogRow go to ReadGroupRow, so a third kind of row needs a
    // branch here as well as its own instantiation.
    return cursor_ != nullptr && cursor_->Next([this](sqlite3_stmt* statement) {
        if constexpr (std::is_same_v<RowType, CatalogRow>)
            ReadCatalogRow(statement, row_);
        else
            ReadGroupRow(statement, row_);
    });
}

// The step past the last row returns true as well, so a loop has to test AtEnd() and not this
// result. With two rows, the first call moves to row 2, the second returns true and sets the end,
// and the third returns false.
template <typename RowType>
bool RowSet<RowType>::MoveNext() {
    if (atEnd_) {
        return false;
    }
    // The row record keeps the last row's values once the end is reached.
    if (!ReadNext()) {
        // The statement is released as soon as the rows run out, not when the caller drops the
        // set. The cursor cannot be null here, because a set without one starts at its end.
        atEnd_ = true;
        cursor_->Release();
    }
    return true;
}

// May run more than once, after MoveNext has released the cursor and again from the destructor, so
// Cursor::Release has to accept repeated calls.
template <typename RowType>
void RowSet<RowType>::Close() {
    if (cursor_ != nullptr) {
        cursor_->Release();
    }
    atEnd_ = true;
}

// The member templates are defined in this file only, and the header declares these two
// instantiations extern. Another row type needs a line in both places.
template class RowSet<CatalogRow>;
template class RowSet<GroupRow>;

}  // namespace detail

CatalogRowSet::CatalogRowSet(std::unique_ptr<detail::Cursor> cursor) : RowSet(std::move(cursor)) {}

void CatalogRowSet::Normalize() {
    // The pairs hold pointers into row_, so the loop changes the row itself although each pair is
    // a copy. Every row read sets the flags anew, so the call has to be repeated after each
    // MoveNext.
    for (auto [text, isNull] : {std::pair{&row_.Title, &row_.TitleIsNull},
                                {&row_.Creator, &row_.CreatorIsNull},
                                {&row_.Genre, &row_.GenreIsNull},
                                {&row_.Album, &row_.AlbumIsNull}}) {
        if (*isNull) {
            text->clear();
            *isNull = false;
        }
    }
}

GroupRowSet::GroupRowSet(std::unique_ptr<detail::Cursor> cursor) : RowSet(std::move(cursor)) {}

// ---- CatalogStore ----

CatalogStore::CatalogStore() : connection_(std::make_shared<Connection>()) {
    // Starts before any catalog is open and keeps running across Open and Close until the
    // destructor.
    connection_->StartCommitter();
}

CatalogStore::~CatalogStore() {
    // The committer stops first, so it is no longer at work on the connection when that is closed.
    connection_->StopCommitter();
    Close();
}

bool CatalogStore::Open(const std::string& directory) {
    std::lock_guard lock(connection_->mutex);
    // The old catalog is closed before the new one is tried, so a failed Open leaves the store
    // closed rather than still on the previous file.
    connection_->CloseLocked();

    const std::string path = directory + kFileName;
    // Read and write an existing file only: the catalog is delivered, never made here.
    int rc = SQLITE_OK;
    // NOMUTEX turns off SQLite's own locking of the connection, so every use of the handle has to
    // happen under the connection's mutex.
    UniqueDatabase opened = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, rc);
    sqlite3* db = opened.get();
    if (rc == SQLITE_OK) {
        // Reading the table's columns proves the file is SQLite and holds MediaItems.
        const UniqueStatement probe =
            PrepareStatement(db, "SELECT * FROM MediaItems LIMIT 0;", &rc);
        if (rc == SQLITE_OK) {
            // Names are compared position by position, ignoring case, because ReadCatalogRow
            // relies on the order. A table with an extra, missing or moved column is refused.
            bool columnsMatch =
                sqlite3_column_count(probe.get()) == static_cast<int>(kColumns.size());
            for (std::size_t i = 0; columnsMatch && i < kColumns.size(); ++i) {
                columnsMatch =
                    sqlite3_stricmp(sqlite3_column_name(probe.get(), static_cast<int>(i)),
                                    kColumns[i]) == 0;
            }
            if (!columnsMatch) {
                rc = SQLITE_ERROR;
            }
        }
    }
    if (rc != SQLITE_OK) {
        // The handle is still held only by the local variable, so returning here closes it and
        // leaves the connection without a database.
        platform::Trace("Error opening database '%s%s' error=%d\n", directory.c_str(), kFileName,
                        rc);
        return false;
    }
    // A catalog written row by row from several threads: WAL lets readers go
    // on while a scan writes, and NORMAL syncing keeps each insert cheap while
    // a crash can lose at most the last rows, never the file.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // Room for the pages a Browse or a scan touches again and again (the
    // upper levels of the indexes, the rows of the page in hand), not for the
    // whole catalog: the rest is read from the system's file cache, which
    // costs a copy, not a disk access, and does not grow the server's
    // resident memory with the library.
    sqlite3_exec(db, "PRAGMA cache_size=-8192;", nullptr, nullptr, nullptr);
    // 64 MiB: a write-ahead log that grew beyond this during a long scan is cut back to it once
    // SQLite starts the log over.
    sqlite3_exec(db, "PRAGMA journal_size_limit=67108864;", nullptr, nullptr, nullptr);
    // An insert that fires the search index's trigger keeps a statement
    // journal of the pages it changes; in a temporary file, opened and
    // removed per row, that costs more than the insert itself.
    sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
    // SQLite retries for this long when another connection holds a lock, before it reports the
    // database busy.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Only traced: reading still works on such a file, and the writes fail on their own and are
    // reported there.
    if (sqlite3_db_readonly(db, "main") == 1) {
        platform::Trace("Database '%s%s' is read-only: the catalog cannot be changed\n",
                        directory.c_str(), kFileName);
    }
    // Ownership moves to the connection; the plain pointer db stays valid, since the handle itself
    // does not move.
    connection_->db = std::move(opened);
    connection_->path = path;
    connection_->WatchLogLocked();
    // This and the steps below are extras. Their results are kept as flags, and Open succeeds
    // without them.
    connection_->searchIndex = EnsureSearchIndex(db, path);
    // The function comes first, and the search pieces are not set up when defining it fails.
    connection_->searchPieces =
        detail::DefineKeyInFunction(db) && detail::EnsureSearchPieces(db, path);
    connection_->readAgain = detail::EnsureReadAgain(db, path);
    connection_->listings = AttachListings(db, directory + kListingFileName);
    // SQLite counts changes per connection, so the part that ChangeStamp subtracts starts over
    // with the new one.
    connection_->listingChanges = 0;
    // SQL functions belong to one SQLite connection and are gone when it closes, so the kept
    // definitions are applied to each newly opened one.
    for (const Connection::QueryFunctionEntry& entry : connection_->queryFunctions) {
        connection_->DefineFunctionLocked(entry);
    }
    return true;
}

void CatalogStore::ReleaseMemory() {
    {
        // The inner block frees the mutex before malloc_trim, which walks the whole heap and need
        // not hold up other threads' queries.
        std::lock_guard lock(connection_->mutex);
        if (connection_->db != nullptr)
            sqlite3_db_release_memory(connection_->db.get());
    }
    // Freed blocks go back to the system only when the allocator is asked to.
    ::malloc_trim(0);
}

int64_t CatalogStore::CacheBytes() {
    std::lock_guard lock(connection_->mutex);
    // The figure covers the page caches of the whole connection, so the attached listing file is
    // included. The final 0 leaves SQLite's high-water mark alone.
    int current = 0, highest = 0;
    if (connection_->db == nullptr ||
        sqlite3_db_status(connection_->db.get(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest,
                          0) != SQLITE_OK)
        return 0;
    return current;
}

std::size_t CatalogStore::KeptStatementTexts() {
    std::lock_guard lock(connection_->mutex);
    return connection_->KeptTextsLocked();
}

void CatalogStore::Close() {
    std::lock_guard lock(connection_->mutex);
    connection_->CloseLocked();
}

bool CatalogStore::Flush() {
    std::lock_guard lock(connection_->mutex);
    // Commits at once what would otherwise wait for the committer; the result is that of the
    // commit.
    return connection_->CommitLocked();
}

// The failure count is taken before the guard becomes the current one, and the guard that was
// current is kept as the outer one, so guards can nest.
CatalogStore::WriteGuard::WriteGuard(CatalogStore& store)
    : store_(store), mark_{store.connection_.get(), store.WriteFailures(), detail::tCurrentGuard} {
    detail::tCurrentGuard = &mark_;
}

CatalogStore::WriteGuard::~WriteGuard() {
    // Puts the outer guard back, which is right only if guards end in the reverse order of their
    // creation, as local variables do.
    detail::tCurrentGuard = mark_.outer;
}

bool CatalogStore::WriteGuard::Intact() const {
    // Compares the count of the whole store, so a failed write by another thread also makes this
    // false. Once false it stays false.
    return store_.WriteFailures() == mark_.failuresAtStart;
}

CatalogStore::BulkWrites::BulkWrites(CatalogStore& store) : store_(store) {
    std::lock_guard lock(store_.connection_->mutex);
    // A count rather than a flag, because several bulk writers may overlap; only the last one to
    // end commits.
    ++store_.connection_->bulkWriters;
}

CatalogStore::BulkWrites::~BulkWrites() {
    Connection& connection = *store_.connection_;
    std::lock_guard lock(connection.mutex);
    if (--connection.bulkWriters > 0)
        return;
    // The rows written so far reach the file now, with the first slice of
    // the waiting search changes; the committer moves the rest.
    if (connection.SearchBehindLocked())
        connection.BeginLocked();
    connection.CommitLocked();
}

// The name is qualified with the attached database's name, so it cannot mean a table of the
// catalog itself. The slot is not checked here: FillListing tests its range, and AttachListings
// counts through the valid ones.
std::string CatalogStore::ListingTable(int slot) {
    return "Listings.Slot" + std::to_string(slot);
}

// Replaces what the slot held with the rows of a query and returns how many were stored, or -1
// when the slot is out of range, there is no listing file or a statement failed.
int64_t CatalogStore::FillListing(int slot, std::string_view select,
                                  std::span<const QueryValue> values) {
    if (slot < 0 || slot >= kListingSlots)
        return -1;
    const std::vector<Parameter> parameters = ParametersOf(values);
    const std::string table = ListingTable(slot);
    const std::string clear = "DELETE FROM " + table + ";";
    // The query becomes part of the statement text and must deliver two columns, the key and then
    // the value. Anything that varies belongs in its "?" parameters.
    const std::string fill = "INSERT INTO " + table + " (Key, Value) " + std::string(select);
    std::lock_guard lock(connection_->mutex);
    Connection& connection = *connection_;
    if (connection.db == nullptr || !connection.listings)
        return -1;
    connection.BeginLocked();
    const int64_t changesBefore = sqlite3_total_changes64(connection.db.get());
    int64_t rows = -1;
    // The old rows go first, then the new ones come in. Each round overwrites the row count, so
    // the count returned is that of the fill and not of the clearing.
    for (const auto& [sql, bound] : {std::pair{&clear, std::span<const Parameter>()},
                                     std::pair{&fill, std::span<const Parameter>(parameters)}}) {
        detail::KeptStatement statement = connection.AcquireLocked(*sql, bound);
        if (statement == nullptr) {
            rows = -1;
            break;
        }
        const int rc = sqlite3_step(statement);
        const bool done = connection.CheckLocked(rc, *sql);
        // SQLite reports the changes of the latest finished statement, so the number is read
        // before another one runs.
        rows = done ? sqlite3_changes64(connection.db.get()) : -1;
        statement.GiveBack();
        if (!done)
            break;
    }
    // Also reached after a failure, because the clearing may have changed rows before the fill
    // failed. Clearing 200 rows and storing 500 adds 700, which ChangeStamp takes off again, so
    // that filling a listing does not look like a change of the catalog.
    connection.listingChanges += sqlite3_total_changes64(connection.db.get()) - changesBefore;
    return rows;
}

// Combines two signs of change: SQLite's data_version moves when another connection commits to the
// catalog, and the total change count moves with this connection's own writes. Neither shows both.
// Stamps are meant to be compared for equality only, as their order says nothing.
std::optional<int64_t> CatalogStore::ChangeStamp() {
    static constexpr const char* kDataVersion = "PRAGMA main.data_version;";
    std::lock_guard lock(connection_->mutex);
    Connection& connection = *connection_;
    if (connection.db == nullptr)
        return std::nullopt;
    connection.BeginLocked();
    detail::KeptStatement statement = connection.AcquireLocked(kDataVersion, {});
    if (statement == nullptr)
        return std::nullopt;
    const int rc = sqlite3_step(statement);
    const int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    connection.CheckLocked(rc, kDataVersion);
    statement.GiveBack();
    if (version < 0)
        return std::nullopt;
    // The generation tells a catalog opened again, whose counts start anew.
    const int64_t changes =
        sqlite3_total_changes64(connection.db.get()) - connection.listingChanges;
    // The own changes start at bit 32 and the version fills the low half. With 3 changes, version
    // 2 and generation 0 the stamp is 3 * 4294967296 + 2 = 12884901890.
    return ((changes << 32) ^ static_cast<uint32_t>(version)) ^
           static_cast<int64_t>(connection.generation << 52);
}

uint64_t CatalogStore::WriteFailures() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->writeFailures;
}

std::string CatalogStore::LastWriteError() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->lastWriteError;
}

bool CatalogStore::IsOpen() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->db != nullptr;
}

int32_t CatalogStore::InsertRow(int32_t ParentKey, std::string& Title, std::string& Creator,
                                std::string& Genre, std::string& Album, int32_t Class,
                                bool Playlist, std::string_view Deserialization,
                                std::string_view Path, int32_t UpdateID, std::string_view DateT) {
    // The caller's strings are shortened in place, so afterwards they hold exactly what the row
    // stores.
    Title.resize(common::CutToUtf8Characters(Title, kMaxTitleCharacters).size());
    Creator.resize(common::CutToUtf8Characters(Creator, kMaxCreatorCharacters).size());
    Genre.resize(common::CutToUtf8Characters(Genre, kMaxCreatorCharacters).size());
    Album.resize(common::CutToUtf8Characters(Album, kMaxCreatorCharacters).size());
    // The explicit views select the other overload; passing the strings themselves would call this
    // one again without end. Cutting a second time there changes nothing.
    return InsertRow(ParentKey, std::string_view(Title), std::string_view(Creator),
                     std::string_view(Genre), std::string_view(Album), Class, Playlist,
                     Deserialization, Path, UpdateID, DateT);
}

int32_t CatalogStore::InsertRow(int32_t ParentKey, std::string_view Title, std::string_view Creator,
                                std::string_view Genre, std::string_view Album, int32_t Class,
                                bool Playlist, std::string_view Deserialization,
                                std::string_view Path, int32_t UpdateID, std::string_view DateT) {
    // Reading the date and writing it again brings the accepted forms to a single one: "1/2/2020"
    // is stored as "2020-01-02 00:00:00". A text that cannot be read gives an empty dateText and
    // so a NULL column.
    std::optional<CatalogTime> date = ParseCatalogTime(DateT);
    std::string dateText =
        date ? FormatCatalogDate(date->seconds, date->nanoseconds) : std::string();

    std::lock_guard lock(connection_->mutex);
    if (!connection_->WriteLocked(
            kInsertRow,
            {int64_t{ParentKey}, common::CutToUtf8Characters(Title, kMaxTitleCharacters),
             common::CutToUtf8Characters(Creator, kMaxCreatorCharacters),
             common::CutToUtf8Characters(Genre, kMaxCreatorCharacters),
             common::CutToUtf8Characters(Album, kMaxCreatorCharacters), int64_t{Class},
             int64_t{Playlist ? 1 : 0}, Deserialization, Path, int64_t{UpdateID},
             dateText.empty() ? Parameter(nullptr) : Parameter(std::string_view(dateText))})) {
        // 0 is the key of the root row and never that of an inserted row, so it can stand for
        // failure.
        return 0;
    }
    // Read under the same lock, so the key is this insert's own.
    sqlite3_int64 key = sqlite3_last_insert_rowid(connection_->db.get());
    // The journal gets the shortened texts, because the groups are formed from the stored values
    // and not from what the caller passed.
    RecordLocked([&](CatalogChanges& changes) {
        changes.NoteRow(ParentKey, Class, Playlist,
                        common::CutToUtf8Characters(Creator, kMaxCreatorCharacters),
                        common::CutToUtf8Characters(Genre, kMaxCreatorCharacters),
                        common::CutToUtf8Characters(Album, kMaxCreatorCharacters));
    });
    if (key <= 0 || key > std::numeric_limits<int32_t>::max()) {
        platform::Trace("Catalog insert got key %lld, which no 32-bit key can hold\n",
                        static_cast<long long>(key));
        return 0;
    }
    return static_cast<int32_t>(key);
}

int32_t CatalogStore::CountChildren(int32_t parentKey) {
    std::lock_guard lock(connection_->mutex);
    return CountLocked(*connection_, kCountChildren, {int64_t{parentKey}});
}

int32_t CatalogStore::CountItemChildren(int32_t parentKey) {
    std::lock_guard lock(connection_->mutex);
    return CountLocked(*connection_, kCountItemChildren, {int64_t{parentKey}});
}

int32_t CatalogStore::CountDistinctGenres(int32_t cls) {
    std::lock_guard lock(connection_->mutex);
    return CountLocked(*connection_, kCountDistinctGenres, {int64_t{cls}});
}

int32_t CatalogStore::CountDistinctAlbums(int32_t cls) {
    std::lock_guard lock(connection_->mutex);
    return CountLocked(*connection_, kCountDistinctAlbums, {int64_t{cls}});
}

int32_t CatalogStore::CountDistinctCreators(int32_t cls) {
    std::lock_guard lock(connection_->mutex);
    return CountLocked(*connection_, kCountDistinctCreators, {int64_t{cls}});
}

ItemClassCounts CatalogStore::CountItemsByClass() {
    ItemClassCounts counts;
    std::lock_guard lock(connection_->mutex);
    connection_->BeginLocked();
    detail::KeptStatement statement = connection_->AcquireLocked(kCountItemsByClass, {});
    if (statement == nullptr) {
        return counts;
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        int32_t count = ReadInt(statement, 1);
        // Playlist containers and fixed containers are counted by the query too, but have no field
        // in the result and fall to the default.
        switch (ReadInt(statement, 0)) {
            case kClassImage:
                counts.Image = count;
                break;
            case kClassAudio:
                counts.Audio = count;
                break;
            case kClassVideo:
                counts.Video = count;
                break;
            case kClassOther:
                counts.Other = count;
                break;
            case kClassFolder:
                counts.Folder = count;
                break;
            default:
                break;
        }
    }
    // An error halfway through would leave some classes counted and others at 0, so the whole
    // result is reset.
    if (!connection_->CheckLocked(rc, kCountItemsByClass)) {
        counts = {};
    }
    statement.GiveBack();
    return counts;
}

bool CatalogStore::SetDateT(int32_t key, std::time_t time, int32_t nanoseconds) {
    // A time outside the years 1 to 9999 gives an empty text and clears the date to NULL. The text
    // is a local that the parameter only views, so it has to live until the write is done. Like
    // the setters below, this one does not note the change in the journal.
    std::string text = FormatCatalogDate(time, nanoseconds);
    Parameter date = text.empty() ? Parameter(nullptr) : Parameter(std::string_view(text));
    std::lock_guard lock(connection_->mutex);
    return connection_->WriteLocked(kSetDateT, {date, int64_t{key}});
}

bool CatalogStore::SetUpdateTag(int32_t key, int32_t tag) {
    std::lock_guard lock(connection_->mutex);
    return connection_->WriteLocked(kSetUpdateTag, {int64_t{tag}, int64_t{key}});
}

bool CatalogStore::SetChildCount(int32_t key, int32_t count) {
    // The column holds text and is shared with the items' metadata lines, so a container's child
    // count is stored as decimal digits.
    std::string text = std::to_string(count);
    std::lock_guard lock(connection_->mutex);
    return connection_->WriteLocked(kSetChildCount, {std::string_view(text), int64_t{key}});
}

bool CatalogStore::SetUpdateID(int32_t key, int32_t updateId) {
    std::lock_guard lock(connection_->mutex);
    // An UPDATE that matches no row still succeeds in SQLite, so the change count is asked as
    // well; under the same lock it can only be this update's. The other setters do not make this
    // check.
    return connection_->WriteLocked(kSetUpdateID, {int64_t{updateId}, int64_t{key}}) &&
           sqlite3_changes(connection_->db.get()) > 0;
}

int32_t CatalogStore::HighestUpdateID() {
    std::lock_guard lock(connection_->mutex);
    return CountLocked(*connection_, kHighestUpdateID, {});
}

bool CatalogStore::RewriteItemRow(int32_t key, std::string_view Title, std::string_view Creator,
                                  std::string_view Genre, std::string_view Album, int32_t Class,
                                  std::string_view Deserialization, std::string_view DateT) {
    std::optional<CatalogTime> date = ParseCatalogTime(DateT);
    std::string dateText =
        date ? FormatCatalogDate(date->seconds, date->nanoseconds) : std::string();
    // Shortened once and used twice, for the row and for the journal, so that both carry the same
    // value.
    const std::string_view creator = common::CutToUtf8Characters(Creator, kMaxCreatorCharacters);
    const std::string_view genre = common::CutToUtf8Characters(Genre, kMaxCreatorCharacters);
    const std::string_view album = common::CutToUtf8Characters(Album, kMaxCreatorCharacters);

    std::lock_guard lock(connection_->mutex);
    // Stays empty when no row has the key or the read fails, and both then end in the same false.
    std::optional<RowFacts> before;
    ReadRowsLocked(*connection_, kSelectRowFacts, {int64_t{key}},
                   [&](sqlite3_stmt* statement) { before = ReadRowFacts(statement); });
    if (!before || !IsItemClass(before->cls))
        return false;
    // The change count has to be read directly after the write, before ForgetReadAgainLocked has a
    // chance to run statements of its own. The chain of conditions ensures that order.
    if (!connection_->WriteLocked(
            kRewriteItemRow,
            {common::CutToUtf8Characters(Title, kMaxTitleCharacters), creator, genre, album,
             int64_t{Class}, Deserialization,
             dateText.empty() ? Parameter(nullptr) : Parameter(std::string_view(dateText)),
             int64_t{key}}) ||
        sqlite3_changes(connection_->db.get()) == 0 || !ForgetReadAgainLocked(key))
        return false;
    // What a Browse shows of the row may have changed everywhere it is
    // listed: under its folder, its class and the groups of its old and new
    // values alike.
    RecordLocked([&](CatalogChanges& changes) {
        // If the genre goes from Rock to Jazz, the first note covers the Rock group that loses the
        // item and the second the Jazz group that gains it. Parent and playlist flag cannot change
        // here, so both notes take them from the old row.
        changes.NoteRow(before->parentKey, before->cls, before->playlist, before->creator,
                        before->genre, before->album);
        changes.NoteRow(before->parentKey, Class, before->playlist, creator, genre, album);
    });
    // The listener gets the key although the row stays; a rewritten item and a removed one look
    // the same to it. It runs under the store's lock, so other threads' calls wait until it
    // returns.
    if (itemRemovalListener_) {
        const int32_t keys[] = {key};
        itemRemovalListener_(keys);
    }
    return true;
}

bool CatalogStore::DeleteRow(int32_t key) {
    std::lock_guard lock(connection_->mutex);
    return DeleteRowsLocked(kSelectRowFacts, kDeleteRow, key);
}

bool CatalogStore::DeleteChildren(int32_t parentKey) {
    std::lock_guard lock(connection_->mutex);
    // Here the key names the parent, and both statements match on ParentKey. The parent row itself
    // stays.
    return DeleteRowsLocked(kSelectChildFacts, kDeleteChildren, parentKey);
}

// Both statements are given the same key and have to match the same rows; otherwise the journal
// and the listener would hear of rows that stayed, or miss some that went.
bool CatalogStore::DeleteRowsLocked(const char* selectFacts, const char* deleteRows, int32_t key) {
    // The facts are read before the rows go: the journal needs what they
    // were, and only a delete that happened is recorded.
    std::vector<RowFacts> gone;
    ReadRowsLocked(*connection_, selectFacts, {int64_t{key}},
                   [&](sqlite3_stmt* statement) { gone.push_back(ReadRowFacts(statement)); });
    if (!connection_->WriteLocked(deleteRows, {int64_t{key}}))
        return false;
    std::vector<int32_t> items;
    for (const RowFacts& row : gone) {
        RecordLocked([&](CatalogChanges& changes) {
            changes.NoteRow(row.parentKey, row.cls, row.playlist, row.creator, row.genre,
                            row.album);
        });
        // Containers are noted in the journal too, but only items are reported to the removal
        // listener.
        if (IsItemClass(row.cls))
            items.push_back(row.key);
    }
    // A single call carries the keys of all the removed items. The span views a local vector, so a
    // listener that needs the keys later has to copy them.
    if (!items.empty() && itemRemovalListener_)
        itemRemovalListener_(items);
    return true;
}

void CatalogStore::SetItemRemovalListener(std::function<void(std::span<const int32_t>)> listener) {
    std::lock_guard lock(connection_->mutex);
    // Replaced under the lock that is also held while the listener is called, so it never changes
    // in the middle of a call. An empty function turns the notice off.
    itemRemovalListener_ = std::move(listener);
}

CatalogChanges CatalogStore::TakeChanges() {
    std::lock_guard lock(connection_->mutex);
    // Hands over the gathered changes and leaves an empty journal in one step under the lock, so
    // no change is lost or delivered twice. The next change then calls the change listener again.
    return std::exchange(changes_, CatalogChanges{});
}

void CatalogStore::SetChangeListener(std::function<void()> listener) {
    std::lock_guard lock(connection_->mutex);
    changeListener_ = std::move(listener);
}

template <typename Note>
void CatalogStore::RecordLocked(Note&& note) {
    // The listener is called only when the journal goes from empty to not empty. Deleting 100
    // children therefore gives one call, and no more follow until TakeChanges has emptied the
    // journal. The call happens under the lock, so it should be brief.
    const bool first = changes_.Empty();
    note(changes_);
    if (first && !changes_.Empty() && changeListener_)
        changeListener_();
}

std::unique_ptr<CatalogRowSet> CatalogStore::RunRowQuery(
    std::string_view statement, std::initializer_list<std::string_view> texts) {
    // The statement has to deliver as many columns as kColumns, in that order; with another number
    // the result is null, as for a query without rows.
    std::vector<Parameter> parameters(texts.begin(), texts.end());
    return OpenRowSet(connection_, statement, std::span<const Parameter>(parameters));
}

std::unique_ptr<CatalogRowSet> CatalogStore::RunRowQuery(std::string_view statement,
                                                         std::span<const QueryValue> values) {
    const std::vector<Parameter> parameters = ParametersOf(values);
    return OpenRowSet(connection_, statement, std::span<const Parameter>(parameters));
}

std::shared_ptr<const KeySet> CatalogStore::KeysContaining(GroupField field,
                                                           std::string_view text) {
    std::lock_guard lock(connection_->mutex);
    connection_->BeginLocked();
    return connection_->KeysContainingLocked(field, text);
}

bool CatalogStore::HasSearchIndex() const {
    std::lock_guard lock(connection_->mutex);
    return connection_->db != nullptr && connection_->searchIndex;
}

void CatalogStore::DefineQueryFunction(
    const std::string& name,
    std::function<QueryFunctionValue(std::string_view text, int64_t selector)> function) {
    // The function is kept behind a shared pointer to const, so copies of the entry share one
    // function object instead of copying it.
    Connection::QueryFunctionEntry entry{
        name, std::make_shared<const std::function<QueryFunctionValue(std::string_view, int64_t)>>(
                  std::move(function))};
    std::lock_guard lock(connection_->mutex);
    auto& entries = connection_->queryFunctions;
    // Defining a name again replaces the earlier entry, so the list holds one definition per name
    // and Open registers just the latest.
    std::erase_if(entries, [&](const auto& kept) { return kept.name == name; });
    entries.push_back(entry);
    // Without an open catalog the definition is only kept, and the next successful Open applies
    // it.
    if (connection_->db != nullptr) {
        connection_->DefineFunctionLocked(entry);
    }
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectAllItems(SortSpec sort, PlaylistFilter filter) {
    // Composed on every call, as the text varies with the sort word and the filter; the queries
    // with a single fixed text use the static ones above.
    return OpenRowSet(connection_, statements::SelectAllItems(sort, filter), {});
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectItemsOfClass(int32_t cls, SortSpec sort,
                                                                PlaylistFilter filter) {
    return OpenRowSet(connection_, statements::SelectItemsOfClass(cls, sort, filter), {});
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectChildren(int32_t parentKey, SortSpec sort) {
    return OpenRowSet(connection_, statements::SelectChildren(sort), {int64_t{parentKey}});
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectChildrenUnsorted(int32_t parentKey) {
    return OpenRowSet(connection_, SelectChildrenUnsortedStatement(), {int64_t{parentKey}});
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectSubContainers(int32_t parentKey) {
    return OpenRowSet(connection_, SelectSubContainersStatement(), {int64_t{parentKey}});
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectFolders() {
    return OpenRowSet(connection_, SelectFoldersStatement(), {});
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectByKey(int32_t key) {
    return OpenRowSet(connection_, SelectByKeyStatement(), {int64_t{key}});
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectByPath(std::string_view path) {
    return OpenRowSet(connection_, SelectByPathStatement(), {path});
}

std::unique_ptr<CatalogRowSet> CatalogStore::SelectByField(GroupField field, std::string_view value,
                                                           int32_t cls, SortSpec sort,
                                                           PlaylistFilter filter) {
    std::string sql = statements::SelectByField(field, cls, sort, filter);
    // An empty text means the field is not one of the four columns. The caller gets null, the same
    // answer as for a value that no row carries.
    if (sql.empty()) {
        return nullptr;
    }
    return OpenRowSet(connection_, sql, {value});
}

std::unique_ptr<GroupRowSet> CatalogStore::SelectGroups(GroupField field, int32_t cls) {
    std::string sql = statements::SelectGroups(field, cls);
    if (sql.empty()) {
        return nullptr;
    }
    // Two columns, the group's value and its row count, which is the order ReadGroupRow reads them
    // in.
    std::unique_ptr<Cursor> cursor = OpenCursor(connection_, sql, std::span<const Parameter>(), 2);
    if (cursor == nullptr) {
        return nullptr;
    }
    auto set = std::make_unique<GroupRowSet>(std::move(cursor));
    // As in OpenRowSet, a set that could not read its first row is not handed out, so a set
    // returned here has a valid current row.
    return set->AtEnd() ? nullptr : std::move(set);
}

}  // namespace kivo::catalog
