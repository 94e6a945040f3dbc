/*
 * Runs the steps of a set-up in one SQLite transaction and keeps the first failure in rc_, after
 * which Execute does nothing more. A caller can thus chain its steps and learn the outcome from
 * Commit alone.
 */
#include "server/catalog/set_up_transaction.h"

#include <string>

#include "server/catalog/sqlite_handles.h"

namespace kivo::catalog::detail {

SetUpTransaction::SetUpTransaction(sqlite3* db) : db_(db) {
    Execute("BEGIN IMMEDIATE;");
}

SetUpTransaction::~SetUpTransaction() {
    if (!done_)
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_free(message_);
}

void SetUpTransaction::Execute(const char* sql) {
    if (ok())
        rc_ = sqlite3_exec(db_, sql, nullptr, nullptr, &message_);
}

void SetUpTransaction::RaiseUserVersion(int revision) {
    if (!ok() || QueryInteger(db_, "PRAGMA user_version;").value_or(0) >= revision)
        return;
    Execute(("PRAGMA user_version = " + std::to_string(revision) + ";").c_str());
}

void SetUpTransaction::Fail() {
    if (ok())
        rc_ = sqlite3_errcode(db_) != SQLITE_OK ? sqlite3_errcode(db_) : SQLITE_ERROR;
}

std::optional<std::string> SetUpTransaction::Commit() {
    // Not sent when a step has failed. After any fault done_ stays false, and the destructor sends
    // the ROLLBACK.
    Execute("COMMIT;");
    if (ok()) {
        done_ = true;
        return std::nullopt;
    }
    return std::string(message_ != nullptr ? message_ : sqlite3_errstr(rc_));
}

}  // namespace kivo::catalog::detail
