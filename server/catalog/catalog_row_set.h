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

// What both kinds of set share: the statement read forward and the row it
// is on.
template <typename RowType>
class RowSet {
  public:
    RowSet(const RowSet&) = delete;
    RowSet& operator=(const RowSet&) = delete;

    // The current row; after the last row it keeps the last row's values.
    const RowType& Row() const { return row_; }
    RowType& Row() { return row_; }

    // True once the cursor has passed the last row.
    bool AtEnd() const { return atEnd_; }

    // False without moving when already at the end; otherwise advances,
    // refreshing Row() (unless that was the last row), and returns true.
    bool MoveNext();

    // Releases the statement; the set is at its end afterwards.
    void Close();

  protected:
    explicit RowSet(std::unique_ptr<Cursor> cursor);
    ~RowSet();

    RowType row_;

  private:
    // Reads the next row into row_; false at the end of the rows.
    bool ReadNext();

    std::unique_ptr<Cursor> cursor_;
    bool atEnd_ = false;
};

extern template class RowSet<CatalogRow>;
extern template class RowSet<GroupRow>;

}  // namespace detail

class CatalogRowSet : public detail::RowSet<CatalogRow> {
  public:
    explicit CatalogRowSet(std::unique_ptr<detail::Cursor> cursor);

    // Makes Title, Creator, Genre and Album read as NULL the empty text.
    void Normalize();
};

class GroupRowSet : public detail::RowSet<GroupRow> {
  public:
    explicit GroupRowSet(std::unique_ptr<detail::Cursor> cursor);
};

}  // namespace kivo::catalog
