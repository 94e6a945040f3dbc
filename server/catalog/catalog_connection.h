#pragma once

// Internal to the catalog: the SQLite connection shared by the store and its
// open row sets, the statements kept for reuse, and the cursor of a row set.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/catalog/catalog_store.h"
#include "server/catalog/key_set.h"
#include "server/catalog/sqlite_handles.h"

namespace kivo::catalog::detail {

// The innermost write guard of the calling thread (CatalogStore::WriteGuard).
extern thread_local const GuardMark* tCurrentGuard;

// Gives the open catalog at `path` its search index when it lacks one
// (search_index.h); true when the file carries it afterwards.
bool EnsureSearchIndex(sqlite3* db, const std::string& path);
// The same for the index of short pieces (search_pieces.cpp).
bool EnsureSearchPieces(sqlite3* db, const std::string& path);
// Gives the open catalog the tables and triggers of read_again.h when it
// lacks them; true when the file carries them afterwards.
bool EnsureReadAgain(sqlite3* db, const std::string& path);
// Defines kKeyInFunction on the open catalog; false on failure.
bool DefineKeyInFunction(sqlite3* db);

// A value bound to one "?" of a statement, in order (texts are copied, key
// sets shared with the statement until it is reset).
using Parameter =
    std::variant<std::nullptr_t, int64_t, std::string_view, std::shared_ptr<const KeySet>>;

class Connection;

// A statement taken from the connection's kept statements (or prepared anew)
// for one use, its values bound. Given back when it goes, or at GiveBack,
// which must happen under the connection's lock: the connection resets it
// and keeps it for the next use of its text, or finalizes it when it belongs
// to an earlier opening of the catalog or enough are kept already.
// Converts to the SQLite handle for the calls that use it.
class KeptStatement {
  public:
    KeptStatement() = default;
    KeptStatement(Connection& connection, UniqueStatement statement, uint64_t generation)
        : connection_(&connection), statement_(std::move(statement)), generation_(generation) {}
    ~KeptStatement() { GiveBack(); }
    KeptStatement(KeptStatement&& other) noexcept = default;
    KeptStatement& operator=(KeptStatement&& other) noexcept {
        GiveBack();
        connection_ = other.connection_;
        statement_ = std::move(other.statement_);
        generation_ = other.generation_;
        return *this;
    }

    operator sqlite3_stmt*() const { return statement_.get(); }  // NOLINT: a handle's view
    // The opening of the catalog the statement was prepared on.
    uint64_t Generation() const { return generation_; }
    void GiveBack();

  private:
    Connection* connection_ = nullptr;
    UniqueStatement statement_;
    uint64_t generation_ = 0;
};

// Owned by the store for its whole life and shared with every open cursor,
// so that a cursor can still release its statement after the store is gone.
//
// Statements are gathered into one transaction that the committer thread
// commits kCommitDelay after it began (Flush and Close at once): a scan
// inserts rows one by one, and a commit per row would cost more than the
// row; a Browse or a scan reads row after row, and each read on its own
// would lock and unlock the file.
// Everything is read through this one connection, so every reader sees each
// change as soon as it is made; only other processes see it up to
// kCommitDelay later, and a crash loses at most that much, never the file.
//
// While a writer of many rows runs (bulkWriters > 0: a pass), transactions
// last kBulkCommitDelay: each commit writes every page it changed, and in a
// large catalog rows inserted in folder order land on pages spread all over
// the title and path indexes, so short transactions write each such page
// again and again. The search index waits meanwhile (its merges would evict
// those pages from the cache and write its own again at every commit) and
// takes the waiting rows once the last such writer ends, kSearchSlice at a
// time, so that no commit holds the store for long.
//
// Thread-safety: every member below `mutex` is guarded by it, and every
// function named ...Locked requires the caller to hold it. The committer
// thread ("kivo-commit") runs from StartCommitter to StopCommitter.
class Connection {
  public:
    static constexpr std::chrono::milliseconds kCommitDelay{200};
    static constexpr std::chrono::milliseconds kBulkCommitDelay{2000};
    static constexpr int64_t kSearchSlice = 20000;
    static constexpr int kBusyTimeoutMs = 5000;  // waits for another program's lock

    ~Connection();

    // The store-wide lock: one operation of the store at a time.
    std::mutex mutex;

    UniqueDatabase db;          // none while closed
    std::string path;           // the open file
    uint64_t generation = 0;    // advanced by every close, so cursors notice
    bool searchIndex = false;   // the open file carries SearchText (search_index.h)
    bool searchPieces = false;  // and SearchPieces
    bool readAgain = false;     // ReadAgain and ReadersRevision (read_again.h)
    // Failed changes and commits so far, and what SQLite said of the last.
    uint64_t writeFailures = 0;
    std::string lastWriteError;

    // Functions statements may call, defined again on every file opened.
    struct QueryFunctionEntry {
        std::string name;
        std::shared_ptr<const std::function<QueryFunctionValue(std::string_view, int64_t)>>
            function;
    };
    std::vector<QueryFunctionEntry> queryFunctions;

    // Writers of many rows under way (CatalogStore::BulkWrites).
    int bulkWriters = 0;
    // The open catalog has its listing file attached (CatalogStore::FillListing).
    bool listings = false;
    // Rows FillListing changed, which the change stamp leaves out.
    int64_t listingChanges = 0;
    // Defines one of them on the open file; false (traced) on failure.
    bool DefineFunctionLocked(const QueryFunctionEntry& entry);

    // Checkpoints of the catalog's write-ahead log are left to the committer
    // thread, which runs them on a connection of its own without the lock:
    // copying a pass's pages into the file and syncing it must not hold up
    // the pass or a Browse. Called once a file is opened. The listing file's
    // log, which no other connection can reach, is checkpointed at its commits.
    void WatchLogLocked();

    void StartCommitter();  // without the lock
    void StopCommitter();   // without the lock; commits what is pending

    // Opens the gathering transaction unless one is open. Reads join it too:
    // statements in quick succession then share one snapshot and one lock of
    // the file instead of taking them statement by statement.
    void BeginLocked();
    // Runs a statement that changes rows inside the gathering transaction;
    // true if it ran to its end.
    bool WriteLocked(std::string_view sql, std::initializer_list<Parameter> parameters);
    // Commits the gathering transaction, if one is open; false if that
    // failed. Unless a writer of many rows is under way, moves (a slice of)
    // the search index's waiting changes into it first when this connection
    // wrote in the transaction or changes were left waiting.
    bool CommitLocked();
    enum class SearchFlush { kDone, kMore, kFailed };
    // Moves the waiting changes of the kSearchSlice lowest keys into the
    // search index (search_index.cpp); kMore when changes still wait,
    // kFailed (traced) on failure.
    SearchFlush FlushSearchIndexLocked();
    // The same for SearchPieces (search_pieces.cpp).
    SearchFlush FlushSearchPiecesLocked();
    // CatalogStore::KeysContaining.
    std::shared_ptr<const KeySet> KeysContainingLocked(GroupField field, std::string_view text);
    // True while search changes wait that the next commit is to move (left
    // by writers of many rows, or beyond the last slice).
    bool SearchBehindLocked() const { return searchBehind_; }

    // Takes a kept statement of this text or prepares one; none on failure
    // (traced). Binds the parameters.
    KeptStatement AcquireLocked(std::string_view sql, std::span<const Parameter> parameters);
    // Resets the statement and keeps it for reuse, or finalizes it when it
    // belongs to an earlier generation or enough are kept already
    // (KeptStatement::GiveBack).
    void ReleaseLocked(UniqueStatement statement, uint64_t statementGeneration);
    // The number of texts of which a statement is kept.
    std::size_t KeptTextsLocked() const;
    void CloseLocked();

    // The one place where SQLite's result codes become results: true for
    // success codes, otherwise a trace line naming the statement and false.
    bool CheckLocked(int rc, std::string_view sql);

  private:
    // After a failed statement: notes a transaction that SQLite rolled back.
    void NoteRollbackLocked();
    // Counts a failed change or commit and logs the first of a series.
    void NoteWriteFailureLocked(int rc);
    void RunCommitter();
    static int OnLogWritten(void* connection, sqlite3* db, const char* name, int frames);
    // Frames in the catalog's log as its last commit left it, and how many of
    // them the committer's last checkpoint copied into the file.
    int logFrames_ = 0;
    int copiedFrames_ = 0;
    bool cutBackRefused_ = false;  // the last cut-back found a reader; until the next commit

    bool transactionOpen_ = false;
    bool failing_ = false;             // the last change or commit failed; cleared by a commit
    bool wroteInTransaction_ = false;  // WriteLocked ran in the open transaction
    bool searchBehind_ = false;        // see SearchBehindLocked
    std::chrono::steady_clock::time_point transactionStart_;
    bool stopCommitter_ = false;
    std::condition_variable committerWake_;  // a transaction opened, or stop
    std::thread committer_;                  // started and joined without the lock

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Statements kept for reuse, by their text; only idle ones live here.
    std::unordered_map<std::string, std::vector<UniqueStatement>, TextHash, std::equal_to<>> idle_;
    std::size_t idleCount_ = 0;
};

// The statement of an open row set. Created positioned on a row that has
// been stepped to but not read yet.
//
// Thread-safety: used by the thread that holds its row set; takes the
// connection's lock for every step and read.
class Cursor {
  public:
    Cursor(std::shared_ptr<Connection> connection, KeptStatement statement)
        : connection_(std::move(connection)), statement_(std::move(statement)) {}
    ~Cursor() { Release(); }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // Reads the next row through read(statement); false at the end of the
    // rows, after a failure, or once the store has been closed.
    template <typename Read>
    bool Next(Read&& read) {
        if (statement_ == nullptr) {
            return false;
        }
        std::lock_guard lock(connection_->mutex);
        if (connection_->generation != statement_.Generation() || connection_->db == nullptr) {
            return false;
        }
        if (!primed_) {
            int rc = sqlite3_step(statement_);
            if (rc != SQLITE_ROW) {
                if (rc != SQLITE_DONE) {
                    connection_->CheckLocked(rc, sqlite3_sql(statement_));
                }
                return false;
            }
        }
        primed_ = false;
        read(static_cast<sqlite3_stmt*>(statement_));
        return true;
    }

    void Release() {
        if (statement_ == nullptr) {
            return;
        }
        std::lock_guard lock(connection_->mutex);
        statement_.GiveBack();
    }

  private:
    std::shared_ptr<Connection> connection_;
    KeptStatement statement_;  // given back under the connection's lock
    bool primed_ = true;
};

}  // namespace kivo::catalog::detail
