#pragma once

#include <memory>

#include "server/catalog/catalog_row.h"

// Open query results of the catalog, read forward one row at a time.
//
// A set is created positioned on its first row (a query without rows yields
// no set at all). The usual loop: process Row(); MoveNext(); repeat until
// AtEnd(); Close() (the destructor closes too).
//
// Thread-safety: one set belongs to one thread at a time. Moving takes the
// store's lock, so sets may be read while other threads use the store; a row
// that another thread deletes meanwhile may or may not still appear. A set
// outlives the store safely: once the store is closed, MoveNext ends the set.
namespace kivo::catalog {

namespace detail {
class Cursor;  // the statement in progress and the connection it runs on
}

class CatalogRowSet {
  public:
    explicit CatalogRowSet(std::unique_ptr<detail::Cursor> cursor);
    ~CatalogRowSet();
    CatalogRowSet(const CatalogRowSet&) = delete;
    CatalogRowSet& operator=(const CatalogRowSet&) = delete;

    // The current row; after the last row it keeps the last row's values.
    const CatalogRow& Row() const { return row_; }
    CatalogRow& Row() { return row_; }

    // True once the cursor has passed the last row.
    bool AtEnd() const { return atEnd_; }

    // False without moving when already at the end; otherwise advances,
    // refreshing Row() (unless that was the last row), and returns true.
    bool MoveNext();

    // Makes Title, Creator, Genre and Album read as NULL the empty text.
    void Normalize();

    // Releases the statement; the set is at its end afterwards.
    void Close();

  private:
    std::unique_ptr<detail::Cursor> cursor_;
    CatalogRow row_;
    bool atEnd_ = false;
};

class GroupRowSet {
  public:
    explicit GroupRowSet(std::unique_ptr<detail::Cursor> cursor);
    ~GroupRowSet();
    GroupRowSet(const GroupRowSet&) = delete;
    GroupRowSet& operator=(const GroupRowSet&) = delete;

    const GroupRow& Row() const { return row_; }
    GroupRow& Row() { return row_; }
    bool AtEnd() const { return atEnd_; }
    bool MoveNext();
    void Close();

  private:
    std::unique_ptr<detail::Cursor> cursor_;
    GroupRow row_;
    bool atEnd_ = false;
};

}  // namespace kivo::catalog
