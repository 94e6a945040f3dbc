#include "server/catalog/catalog_connection.h"

#include <pthread.h>

#include <string>
#include <utility>

#include "platform/log.h"
#include "platform/trace.h"
#include "server/catalog/search_index.h"

namespace kivo::catalog::detail {

namespace {

// Log frames (pages) after which the log is copied into the file.
constexpr int kCheckpointFrames = 10000;
constexpr int kListingCheckpointFrames = 1000;
// Log frames (256 MiB of pages) past which the log is cut back after a commit.
constexpr int kTruncateFrames = 65536;

// Enough for every statement shape the store composes (a few sort words per
// query) while a caller of RunRowQuery with ever new texts cannot grow it.
constexpr std::size_t kMaxIdleStatements = 96;
// A statement in use is out of the pool, so overlapping row sets of the same text each need their
// own and may all come back.
constexpr std::size_t kMaxIdlePerText = 4;

using Function = std::function<QueryFunctionValue(std::string_view, int64_t)>;

// The SQL side of a query function: the first argument as text, the second
// as a number. The function is kept alive by the copy handed to SQLite.
void CallQueryFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
    // The user data points to a shared_ptr on the heap, hence the two dereferences.
    const auto& function =
        **static_cast<std::shared_ptr<const Function>*>(sqlite3_user_data(context));
    if (argc != 2) {
        sqlite3_result_null(context);
        return;
    }
    // The text is fetched before its size, because this call may convert the argument and the size
    // must be that of the converted text. An SQL NULL gives a null pointer and becomes an empty
    // view.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string_view text =
        bytes != nullptr
            ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))
            : std::string_view();
    const QueryFunctionValue value = function(text, sqlite3_value_int64(argv[1]));
    if (const auto* number = std::get_if<int64_t>(&value)) {
        sqlite3_result_int64(context, *number);
    } else if (const auto* result = std::get_if<std::string>(&value)) {
        // SQLITE_TRANSIENT makes SQLite copy the text, as `value` is gone when this function
        // returns.
        sqlite3_result_text64(context, result->data(), result->size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8);
    } else {
        sqlite3_result_null(context);
    }
}

void ReleaseQueryFunction(void* kept) {
    delete static_cast<std::shared_ptr<const Function>*>(kept);
}

// The type of the key sets bound to statements, for sqlite3_value_pointer.
constexpr const char* kKeySetPointerType = "kivo_key_set";

void ReleaseKeySet(void* kept) {
    delete static_cast<std::shared_ptr<const KeySet>*>(kept);
}

// kKeyInFunction: whether the set holds the key; 0 also for anything bound
// that is no key set.
void CallKeyIn(sqlite3_context* context, int argc, sqlite3_value** argv) {
    const auto* set = argc == 2 ? static_cast<const std::shared_ptr<const KeySet>*>(
                                      sqlite3_value_pointer(argv[0], kKeySetPointerType))
                                : nullptr;
    sqlite3_result_int(
        context,
        set != nullptr && *set != nullptr && (*set)->Has(sqlite3_value_int64(argv[1])) ? 1 : 0);
}

}  // namespace

bool DefineKeyInFunction(sqlite3* db) {
    return sqlite3_create_function_v2(db, kKeyInFunction, 2,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, CallKeyIn, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Connection::DefineFunctionLocked(const QueryFunctionEntry& entry) {
    if (db == nullptr) {
        return false;
    }
    auto* kept = new std::shared_ptr<const Function>(entry.function);
    // SQLite releases `kept` through the destroy callback, also on failure.
    const int rc = sqlite3_create_function_v2(
        db.get(), entry.name.c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
        kept, CallQueryFunction, nullptr, nullptr, ReleaseQueryFunction);
    return CheckLocked(rc, entry.name);
}

Connection::~Connection() {
    // This comes before the lock is taken: the committer needs the mutex to finish, and
    // StopCommitter locks it itself.
    StopCommitter();
    std::lock_guard lock(mutex);
    CloseLocked();
}

void Connection::StartCommitter() {
    std::lock_guard lock(mutex);
    if (!committer_.joinable()) {
        stopCommitter_ = false;
        committer_ = std::thread([this] { RunCommitter(); });
    }
}

void Connection::StopCommitter() {
    std::thread committer;
    {
        std::lock_guard lock(mutex);
        stopCommitter_ = true;
        // The thread is moved out under the lock and joined without it. Joining with the mutex
        // held would deadlock, since RunCommitter must get it back to see the stop flag. A second
        // call finds no thread to join and goes on to the commit.
        committer = std::move(committer_);
    }
    committerWake_.notify_all();
    if (committer.joinable()) {
        committer.join();
    }
    std::lock_guard lock(mutex);
    // RunCommitter leaves its loop on a stop without committing, so what is still pending is
    // committed here.
    CommitLocked();
}

void Connection::WatchLogLocked() {
    logFrames_ = 0;
    copiedFrames_ = 0;
    cutBackRefused_ = false;
    if (db != nullptr) {
        sqlite3_wal_hook(db.get(), &Connection::OnLogWritten, this);
    }
}

int Connection::OnLogWritten(void* self, sqlite3* db, const char* name, int frames) {
    auto* connection = static_cast<Connection*>(self);
    if (std::string_view(name) != "main") {
        if (frames >= kListingCheckpointFrames) {
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        return SQLITE_OK;
    }
    // Fewer frames than were copied: the log started again from its beginning.
    if (frames < connection->copiedFrames_) {
        connection->copiedFrames_ = 0;
    }
    connection->logFrames_ = frames;
    connection->cutBackRefused_ = false;
    if (frames - connection->copiedFrames_ >= kCheckpointFrames) {
        connection->committerWake_.notify_all();
    }
    return SQLITE_OK;
}

void Connection::RunCommitter() {
    ::pthread_setname_np(::pthread_self(), "kivo-commit");
    // The committer's own connection for checkpoints, to the file of
    // `checkpointGeneration`; used without the lock.
    UniqueDatabase checkpointDb;
    uint64_t checkpointGeneration = 0;
    std::unique_lock lock(mutex);
    while (!stopCommitter_) {
        if (checkpointDb != nullptr && (db == nullptr || checkpointGeneration != generation)) {
            UniqueDatabase old = std::move(checkpointDb);
            lock.unlock();
            old.reset();
            lock.lock();
            continue;
        }
        // A log grown past its bound, or one copied (mostly) while nothing
        // happens, is cut back: the copy left for this is at most the last
        // transaction's pages. (The log starts again from its beginning by
        // itself only when a transaction's first page is written after a
        // copy has finished, which a pass's transactions rarely wait for.)
        if (db != nullptr && !transactionOpen_ && logFrames_ > 0 && !cutBackRefused_ &&
            (logFrames_ >= kTruncateFrames ||
             (copiedFrames_ > 0 && !searchBehind_ && bulkWriters == 0))) {
            // Another program's reader would make it wait: it is tried again
            // after the next commit instead.
            sqlite3_busy_timeout(db.get(), 0);
            const int rc = sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE,
                                                     nullptr, nullptr);
            sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
            if (rc == SQLITE_OK) {
                logFrames_ = 0;
                copiedFrames_ = 0;
            } else {
                cutBackRefused_ = true;
            }
            continue;
        }
        if (db != nullptr && logFrames_ - copiedFrames_ >= kCheckpointFrames) {
            if (checkpointDb == nullptr) {
                checkpointGeneration = generation;
                int rc = SQLITE_OK;
                checkpointDb = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, rc);
                // A first read opens the file in its log mode.
                if (checkpointDb != nullptr &&
                    sqlite3_exec(checkpointDb.get(), "PRAGMA schema_version;", nullptr, nullptr,
                                 nullptr) != SQLITE_OK)
                    checkpointDb.reset();
            }
            int frames = 0, copied = 0;
            if (checkpointDb == nullptr) {
                // No connection of its own: the copy holds the lock.
                sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames,
                                          &copied);
            } else {
                sqlite3* own = checkpointDb.get();
                lock.unlock();
                // Passive: it copies what no reader still needs and never waits.
                sqlite3_wal_checkpoint_v2(own, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
                lock.lock();
            }
            copiedFrames_ = std::max(copied, 0);
            if (copiedFrames_ == 0)
                copiedFrames_ = logFrames_;  // nothing to be had now: wait for more
            continue;
        }
        if (!transactionOpen_) {
            // Search changes left waiting go into the index a slice per
            // commit, with the store free for others in between.
            if (searchBehind_ && bulkWriters == 0 && db != nullptr) {
                BeginLocked();
            } else {
                committerWake_.wait(lock);
            }
            continue;
        }
        const auto due = transactionStart_ + (bulkWriters > 0 ? kBulkCommitDelay : kCommitDelay);
        if (committerWake_.wait_until(lock, due, [this] {
                return stopCommitter_ ||
                       (db != nullptr && logFrames_ - copiedFrames_ >= kCheckpointFrames);
            })) {
            continue;
        }
        if (transactionOpen_ && std::chrono::steady_clock::now() >= due) {
            CommitLocked();
        }
    }
    lock.unlock();
    checkpointDb.reset();
}

void Connection::BeginLocked() {
    if (transactionOpen_ || db == nullptr) {
        return;
    }
    // Without a transaction the change is simply committed on its own.
    if (CheckLocked(sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr), "BEGIN;")) {
        transactionOpen_ = true;
        transactionStart_ = std::chrono::steady_clock::now();
        committerWake_.notify_all();
    }
}

bool Connection::CommitLocked() {
    if (!transactionOpen_ || db == nullptr) {
        transactionOpen_ = false;
        return true;
    }
    if (wroteInTransaction_ || searchBehind_) {
        if (bulkWriters > 0) {
            searchBehind_ = true;
        } else {
            // A failure leaves the changes waiting for the next commit that writes.
            const SearchFlush text = FlushSearchIndexLocked();
            const SearchFlush pieces = FlushSearchPiecesLocked();
            searchBehind_ = text == SearchFlush::kMore || pieces == SearchFlush::kMore;
        }
        wroteInTransaction_ = false;
    }
    const int rc = sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr);
    if (CheckLocked(rc, "COMMIT;")) {
        transactionOpen_ = false;
        failing_ = false;
        if (searchBehind_ && bulkWriters == 0) {
            committerWake_.notify_all();
        }
        return true;
    }
    NoteWriteFailureLocked(rc);
    NoteRollbackLocked();
    if (transactionOpen_) {
        transactionStart_ = std::chrono::steady_clock::now();  // try again later
    }
    return false;
}

void Connection::NoteRollbackLocked() {
    if (transactionOpen_ && db != nullptr && sqlite3_get_autocommit(db.get()) != 0) {
        transactionOpen_ = false;
        platform::Trace(
            "Catalog changes of the last %lld ms were rolled back by the database\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - transactionStart_)
                                       .count()));
    }
}

// Each thread has its own chain of guards, linked from the innermost outwards, so a guard does not
// hold back writes of other threads.
thread_local const GuardMark* tCurrentGuard = nullptr;

bool Connection::WriteLocked(std::string_view sql, std::initializer_list<Parameter> parameters) {
    for (const GuardMark* guard = tCurrentGuard; guard != nullptr; guard = guard->outer) {
        if (guard->connection == this && guard->failuresAtStart != writeFailures) {
            platform::Trace("Catalog change refused after a failed write: %.*s\n",
                            static_cast<int>(sql.size()), sql.data());
            return false;
        }
    }
    BeginLocked();
    KeptStatement statement =
        AcquireLocked(sql, std::span<const Parameter>(parameters.begin(), parameters.size()));
    if (statement == nullptr) {
        if (db != nullptr) {
            NoteWriteFailureLocked(sqlite3_errcode(db.get()));
        }
        return false;
    }
    int rc = sqlite3_step(statement);
    if ((rc & 0xFF) == SQLITE_BUSY && transactionOpen_) {
        // The shared snapshot went stale because another process wrote to
        // the file: end it and write in a fresh transaction.
        sqlite3_reset(statement);
        CommitLocked();
        BeginLocked();
        rc = sqlite3_step(statement);
    }
    bool done = CheckLocked(rc, sql);
    if (done && transactionOpen_) {
        wroteInTransaction_ = true;
    }
    statement.GiveBack();
    if (!done) {
        NoteWriteFailureLocked(rc);
        NoteRollbackLocked();
    }
    return done;
}

void Connection::NoteWriteFailureLocked(int rc) {
    ++writeFailures;
    lastWriteError = db != nullptr ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    if (failing_) {
        return;  // one line for a series, not one per row
    }
    failing_ = true;
    platform::Log(platform::LogLevel::kError, "Cannot write the catalog: %s (error %d)",
                  lastWriteError.c_str(), rc);
}

bool Connection::CheckLocked(int rc, std::string_view sql) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) {
        return true;
    }
    const char* message = db != nullptr ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    platform::Trace("Catalog statement failed, error=%d (%s): %.*s\n", rc, message,
                    static_cast<int>(sql.size()), sql.data());
    return false;
}

void KeptStatement::GiveBack() {
    if (statement_ != nullptr)
        connection_->ReleaseLocked(std::move(statement_), generation_);
}

KeptStatement Connection::AcquireLocked(std::string_view sql,
                                        std::span<const Parameter> parameters) {
    if (db == nullptr) {
        return {};
    }
    UniqueStatement prepared;
    if (auto found = idle_.find(sql); found != idle_.end() && !found->second.empty()) {
        prepared = std::move(found->second.back());
        found->second.pop_back();
        --idleCount_;
    } else {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        prepared.reset(raw);
        if (!CheckLocked(rc, sql) || prepared == nullptr) {
            return {};
        }
    }
    KeptStatement statement(*this, std::move(prepared), generation);
    if (sqlite3_bind_parameter_count(statement) != static_cast<int>(parameters.size())) {
        platform::Trace("Catalog statement takes %d values, %zu given: %.*s\n",
                        sqlite3_bind_parameter_count(statement), parameters.size(),
                        static_cast<int>(sql.size()), sql.data());
        return {};
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        if (const auto* number = std::get_if<int64_t>(&parameters[i])) {
            rc = sqlite3_bind_int64(statement, index, *number);
        } else if (const auto* set = std::get_if<std::shared_ptr<const KeySet>>(&parameters[i])) {
            // SQLite frees its copy when the statement is reset or bound anew.
            rc = sqlite3_bind_pointer(statement, index, new std::shared_ptr<const KeySet>(*set),
                                      kKeySetPointerType, ReleaseKeySet);
        } else if (const auto* text = std::get_if<std::string_view>(&parameters[i])) {
            // Copied: a row set steps on after the caller's text is gone. An
            // empty view may carry no address; SQLite needs one for a text.
            rc = sqlite3_bind_text64(statement, index, text->empty() ? "" : text->data(),
                                     text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_null(statement, index);
        }
        if (!CheckLocked(rc, sql)) {
            return {};
        }
    }
    return statement;
}

void Connection::ReleaseLocked(UniqueStatement statement, uint64_t statementGeneration) {
    if (statement == nullptr) {
        return;
    }
    if (statementGeneration != generation || db == nullptr || idleCount_ >= kMaxIdleStatements) {
        return;  // finalized as it goes
    }
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    auto& kept = idle_[sqlite3_sql(statement.get())];
    if (kept.size() >= kMaxIdlePerText) {
        return;
    }
    kept.push_back(std::move(statement));
    ++idleCount_;
}

std::size_t Connection::KeptTextsLocked() const {
    std::size_t texts = 0;
    for (const auto& [sql, statements] : idle_)
        texts += statements.empty() ? 0 : 1;
    return texts;
}

void Connection::CloseLocked() {
    CommitLocked();
    transactionOpen_ = false;
    idle_.clear();  // finalizes the kept statements
    idleCount_ = 0;
    if (db != nullptr) {
        // Statements of open row sets may still exist: the connection then
        // lingers until the last of them is finalized.
        db.reset();
    }
    ++generation;
    committerWake_.notify_all();  // the committer lets go of its connection
}

}  // namespace kivo::catalog::detail
