#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Owners of SQLite's handles: a connection is closed and a statement
// finalized when its owner goes, on every path. Neither deleter throws.
//
// Thread-safety: as the handle owned (the catalog's connections are opened
// without SQLite's own mutex: one thread at a time).
namespace kivo::catalog {

struct DatabaseCloser {
    // sqlite3_close_v2: statements still open keep the connection until the
    // last of them is finalized.
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

using UniqueDatabase = std::unique_ptr<sqlite3, DatabaseCloser>;
using UniqueStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// sqlite3_open_v2 of `path` with `flags`; none on failure, with SQLite's code
// in `rc` (the connection SQLite made for its message is closed).
UniqueDatabase OpenDatabase(const std::string& path, int flags, int& rc);

// sqlite3_prepare_v2 of the whole text; none on failure (or for a text
// without a statement), with SQLite's code in `rc` when given.
UniqueStatement PrepareStatement(sqlite3* db, std::string_view sql, int* rc = nullptr);

// The first column of the first row of a statement that needs no values, as
// an integer; none when it fails or gives no row.
std::optional<int64_t> QueryInteger(sqlite3* db, std::string_view sql);

}  // namespace kivo::catalog
