#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

// Internal to the catalog: the one transaction in which a set-up (the search
// indexes, the read-again notes) makes its tables and triggers, all or none.
//
// Thread-safety: on the thread that owns the connection, like the connection.
namespace kivo::catalog::detail {

class SetUpTransaction {
  public:
    // BEGIN IMMEDIATE: the writers of other programs wait or are waited for.
    explicit SetUpTransaction(sqlite3* db);
    // Rolls back what is not committed.
    ~SetUpTransaction();
    SetUpTransaction(const SetUpTransaction&) = delete;
    SetUpTransaction& operator=(const SetUpTransaction&) = delete;

    // Runs the statements of `sql`, unless a step has failed already.
    void Execute(const char* sql);
    // Raises the file's user_version to `revision` when it is lower.
    void RaiseUserVersion(int revision);
    // A step of the caller's own failed: the connection's code tells how
    // (SQLITE_ERROR when it has none).
    void Fail();
    // Whether every step so far succeeded.
    bool ok() const { return rc_ == SQLITE_OK; }
    // COMMIT. On a fault of any step the transaction is rolled back and the
    // fault's text returned (SQLite's message, or the text of its code).
    std::optional<std::string> Commit();

  private:
    sqlite3* const db_;
    int rc_ = SQLITE_OK;
    char* message_ = nullptr;  // sqlite3_malloc'd; freed by the destructor
    bool done_ = false;
};

}  // namespace kivo::catalog::detail
