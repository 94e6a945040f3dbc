/*
 * Opens connections and prepares statements straight into their owners, and reads single integers
 * through them.
 */
#include "server/catalog/sqlite_handles.h"

namespace kivo::catalog {

UniqueDatabase OpenDatabase(const std::string& path, int flags, int& rc) {
    sqlite3* db = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // Owned before the code is looked at: SQLite usually hands out a connection even when opening
    // fails, and that one must be closed too.
    UniqueDatabase owned(db);
    if (rc != SQLITE_OK)
        owned.reset();
    return owned;
}

UniqueStatement PrepareStatement(sqlite3* db, std::string_view sql, int* rc) {
    sqlite3_stmt* statement = nullptr;
    const int result =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (rc != nullptr)
        *rc = result;
    UniqueStatement owned(statement);
    if (result != SQLITE_OK)
        owned.reset();
    return owned;
}

// The value is copied out before the statement is finalized on return.
std::optional<int64_t> QueryInteger(sqlite3* db, std::string_view sql) {
    const UniqueStatement statement = PrepareStatement(db, sql);
    if (statement == nullptr || sqlite3_step(statement.get()) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

}  // namespace kivo::catalog
