#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog_changes.h"
#include "server/catalog/catalog_row.h"
#include "server/catalog/catalog_row_set.h"
#include "server/catalog/key_set.h"

// The catalog: the MediaItems table of the SQLite file "KivoMediaServer.mdb"
// in the server's data folder, reached through one connection.
//
// Failures are results: a query that fails or matches nothing gives no set
// (nullptr), a failed insert key 0, a failed change false, a failed count 0.
// No statement failure ends the process; each is written to the trace.
//
// Changes are visible to every reader of the store at once. They reach the
// file, for other processes, within 200 ms, at Flush and at Close; a crash
// of the process loses at most that last fraction of a second, never the file.
//
// What players can see change (rows inserted and deleted) is gathered in a
// journal (catalog_changes.h) until TakeChanges.
// Every write method that changes what a Browse shows records itself there.
//
// Thread-safety: every operation may be called from any thread. Each runs
// under the store's one lock (an insert with its new-key read is one
// operation); Open and Close too.
namespace kivo::catalog {

namespace detail {
class Connection;
// What a write guard leaves for the connection to check.
struct GuardMark {
    const Connection* connection = nullptr;
    uint64_t failuresAtStart = 0;
    const GuardMark* outer = nullptr;  // the thread's enclosing guard
};
}  // namespace detail

class CatalogStore {
  public:
    static constexpr const char* kFileName = "KivoMediaServer.mdb";

    CatalogStore();
    ~CatalogStore();  // closes
    CatalogStore(const CatalogStore&) = delete;
    CatalogStore& operator=(const CatalogStore&) = delete;

    // Opens directory + "KivoMediaServer.mdb" (directory ends with "/"). The
    // file must exist and hold MediaItems with its 13 columns; nothing is ever
    // created. On failure writes the trace "Error opening database '%s%s'
    // error=%d\n" and returns false. An open connection is closed first.
    bool Open(const std::string& directory);
    void Close();  // commits pending changes first
    bool IsOpen() const;
    // Writes the pending changes into the file now; false if that failed.
    bool Flush();

    // Failed changes so far: statements that changed nothing and commits the
    // file refused (disk full, read-only file, I/O error). A writer that must
    // know that everything it wrote since some moment reached the file (or
    // will with the next commit) compares the count before and after; the
    // text of the last failure says why, for the user.
    uint64_t WriteFailures() const;
    std::string LastWriteError() const;

    // While a guard lives, every change the thread that made it asks of the
    // store is refused (as failed, without running) once any write of the
    // store has failed since the guard was made. A failed write may have
    // rolled back rows whose keys the writer still holds, and SQLite may hand
    // those keys out again: a writer that goes on would put rows under the
    // wrong parent. Checked under the store's lock, with the write itself.
    // Guards nest; each belongs to the thread that made it.
    class WriteGuard {
      public:
        explicit WriteGuard(CatalogStore& store);
        ~WriteGuard();
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        // No write of the store has failed since the guard was made.
        bool Intact() const;

      private:
        CatalogStore& store_;
        detail::GuardMark mark_;
    };

    // Held by a writer about to change many rows (a pass over the shared
    // folders). While one lives, changes gather in transactions of about two
    // seconds instead of a fifth (other processes see them that much later,
    // and a crash can lose that much; a pass writes a folder's time only
    // after its rows, so the next pass walks such a folder again), and the
    // search index lags behind (queries count the waiting rows as
    // candidates, see search_index.h). When the last one ends, the rows
    // written reach the file and the waiting search changes enter the index
    // a slice at a time (20,000 rows per commit), with the store free for
    // other callers between slices. Several may live at once, on any threads.
    class BulkWrites {
      public:
        explicit BulkWrites(CatalogStore& store);
        ~BulkWrites();
        BulkWrites(const BulkWrites&) = delete;
        BulkWrites& operator=(const BulkWrites&) = delete;

      private:
        CatalogStore& store_;
    };

    // ---- Kept listings ----
    // Numbered tables in a side file beside the catalog
    // (KivoMediaServer.listings, made afresh at every open and never read by
    // another program), so that a window far into a long sorted list is read
    // by position in a few pages instead of stepping through every row before
    // it, and without holding the list in the server's memory. Each slot is a
    // rowid table (Key INTEGER, Value TEXT): the rowids 1, 2, ... are the
    // positions. The store does not know what a slot holds; its users do.
    static constexpr int kListingSlots = 8;
    // The name a statement gives slot `slot`'s table ("Listings.Slot3").
    static std::string ListingTable(int slot);
    // Replaces what slot `slot` holds with the rows `select` delivers (two
    // columns: a number and a text or NULL), in its order, the values bound
    // to its parameters in order. The number of rows, or -1 when the catalog
    // has no listing file or a statement failed (traced; no write failure
    // counted: the slot is only a copy).
    int64_t FillListing(int slot, std::string_view select, std::span<const QueryValue> values);

    // A number that changes whenever rows change: through this store (not
    // counting what FillListing writes) or through another program's commit.
    // None when the catalog is closed.
    std::optional<int64_t> ChangeStamp();

    // Gives the page cache's unused pages and the process's free heap back to
    // the system; the next statements read their pages from the file again.
    // For the end of a pass, which leaves much more behind than a Browse needs.
    void ReleaseMemory();
    // Bytes the connection's page cache holds now (figures and tests).
    int64_t CacheBytes();
    // Prepared statements kept for reuse now, each text once however often
    // it is kept (tests: a statement whose values are bound is prepared once).
    std::size_t KeptStatementTexts();

    // Inserts one row and returns its new Key (above 13), 0 on failure.
    // Title is cut to 80 characters, Creator, Genre and Album to 50, in the
    // caller's strings. DateT is a date text (ParseCatalogDate); a text that
    // is no date (empty, "Invalid DateTime") is stored as NULL. UpdateTag takes 0.
    int32_t InsertRow(int32_t ParentKey, std::string& Title, std::string& Creator,
                      std::string& Genre, std::string& Album, int32_t Class, bool Playlist,
                      std::string_view Deserialization, std::string_view Path, int32_t UpdateID,
                      std::string_view DateT);
    // The same for values the caller need not see cut.
    int32_t InsertRow(int32_t ParentKey, std::string_view Title, std::string_view Creator,
                      std::string_view Genre, std::string_view Album, int32_t Class, bool Playlist,
                      std::string_view Deserialization, std::string_view Path, int32_t UpdateID,
                      std::string_view DateT);

    int32_t CountChildren(int32_t parentKey);
    // Children of the item classes (4 to 7) alone: what a folder's count holds.
    int32_t CountItemChildren(int32_t parentKey);
    // Distinct values among rows of the class; the empty text counts as one
    // value, NULL as none. Comparison ignores letter case.
    int32_t CountDistinctGenres(int32_t cls);
    int32_t CountDistinctAlbums(int32_t cls);
    int32_t CountDistinctCreators(int32_t cls);
    // Rows of classes 5, 4, 6 and 7; all 0 on failure.
    ItemClassCounts CountItemsByClass();

    bool SetDateT(int32_t key, std::time_t time, int32_t nanoseconds = 0);
    bool SetUpdateTag(int32_t key, int32_t tag);
    // Writes the count as decimal text into Deserialization.
    bool SetChildCount(int32_t key, int32_t count);
    // Writes a container's update id; false also when no row has the key.
    bool SetUpdateID(int32_t key, int32_t updateId);
    // The highest UpdateID of any row (0 for none, or on failure).
    int32_t HighestUpdateID();
    bool DeleteRow(int32_t key);
    bool DeleteChildren(int32_t parentKey);  // direct children only

    // Gives an item row new values in place: its key (the object id players
    // keep in bookmarks and playlists), parent, path, playlist flag, update
    // id and tag stay. Texts are cut as InsertRow cuts them; the key leaves
    // ReadAgain (read_again.h). The change is recorded as the row's removal
    // and insertion would be, and the item removal listener is told (what is
    // kept of the item outside the catalog, its thumbnail, describes the old
    // file). False, changing nothing, when no item row has the key.
    bool RewriteItemRow(int32_t key, std::string_view Title, std::string_view Creator,
                        std::string_view Genre, std::string_view Album, int32_t Class,
                        std::string_view Deserialization, std::string_view DateT);

    // Rows older readers described (read_again.h). Without those tables
    // (a read-only catalog) the revision reads 0, no key is listed and the
    // changes are refused.
    // The readers' revision the catalog was last looked through for (0: never).
    int32_t ReadersRevision();
    bool SetReadersRevision(int32_t revision);
    // At most `most` keys of ReadAgain above `afterKey`, lowest first.
    std::vector<int32_t> KeysToReadAgain(int32_t afterKey, std::size_t most);
    bool NoteToReadAgain(std::span<const int32_t> keys);
    // Takes a key out of ReadAgain (a row that is gone, or no item).
    bool ForgetReadAgain(int32_t key);

    // Runs a complete row-returning statement whose columns are the 13 of
    // MediaItems in order; the texts are bound to its "?" parameters in order.
    std::unique_ptr<CatalogRowSet> RunRowQuery(std::string_view statement,
                                               std::initializer_list<std::string_view> texts = {});
    // The same with numbers and texts bound in order.
    std::unique_ptr<CatalogRowSet> RunRowQuery(std::string_view statement,
                                               std::span<const QueryValue> values);

    // True while the open catalog carries its full-text index (search_index.h).
    bool HasSearchIndex() const;
    // The keys of the rows a search can find (kSearchPiecesRows) whose field
    // contains the text as LIKE finds it, letter case aside, for a text of
    // one or two characters (text_pieces.h), read from SearchPieces with the
    // rows whose changes still wait compared afresh: exactly the rows that
    // `field LIKE '%text%'` (wildcards escaped) finds among them now. None
    // for a longer or empty text, without that index, or when it is damaged.
    std::shared_ptr<const KeySet> KeysContaining(GroupField field, std::string_view text);

    // Lets statements call `name(text, selector)`: the function gets the
    // first argument as text (NULL as the empty text) and the second as a
    // number. Defined on the open catalog and again on every catalog opened
    // later; defining a name again replaces the function. Only statements
    // run through this store may call it (the schema must never depend on
    // it: other programs that open the file do not know it). The function
    // runs on the thread of the statement, under the store's lock, and must
    // not use the store.
    void DefineQueryFunction(
        const std::string& name,
        std::function<QueryFunctionValue(std::string_view text, int64_t selector)> function);

    // Row queries; nullptr when nothing matches. Text comparisons and text
    // order ignore letter case.
    std::unique_ptr<CatalogRowSet> SelectAllItems(SortSpec sort, PlaylistFilter filter);
    std::unique_ptr<CatalogRowSet> SelectItemsOfClass(int32_t cls, SortSpec sort,
                                                      PlaylistFilter filter);
    std::unique_ptr<CatalogRowSet> SelectChildren(int32_t parentKey, SortSpec sort);
    std::unique_ptr<CatalogRowSet> SelectChildrenUnsorted(int32_t parentKey);
    std::unique_ptr<CatalogRowSet> SelectSubContainers(int32_t parentKey);
    std::unique_ptr<CatalogRowSet> SelectFolders();
    std::unique_ptr<CatalogRowSet> SelectByKey(int32_t key);
    std::unique_ptr<CatalogRowSet> SelectByPath(std::string_view path);
    // Rows whose field equals value, of class cls when cls > 0.
    std::unique_ptr<CatalogRowSet> SelectByField(GroupField field, std::string_view value,
                                                 int32_t cls, SortSpec sort, PlaylistFilter filter);

    // Distinct values of the field among rows of class cls (all rows when
    // cls <= 0) with their counts, ordered by value; the empty value is a
    // group of its own.
    std::unique_ptr<GroupRowSet> SelectGroups(GroupField field, int32_t cls);

    // The changes gathered since the last call, which start a new gathering.
    CatalogChanges TakeChanges();
    // Called, under the store's lock, when a change is gathered after
    // TakeChanges had left none; it must not call the store. An empty function
    // removes it; once that call has returned the old one is not called again.
    void SetChangeListener(std::function<void()> listener);
    // Called, under the store's lock, with the keys of the item rows a
    // delete has just removed or RewriteItemRow has just rewritten (for what
    // is kept of items outside the catalog); the same rules as the change
    // listener.
    void SetItemRemovalListener(std::function<void(std::span<const int32_t> keys)> listener);

  private:
    // Records a change under the store's lock and tells the listener of the
    // first one after a take.
    template <typename Note>
    void RecordLocked(Note&& note);

    // Deletes the rows `deleteRows` names by `key` and records each of them
    // as read by `selectFacts` with the same key, under the store's lock.
    bool DeleteRowsLocked(const char* selectFacts, const char* deleteRows, int32_t key);
    // Takes a key out of ReadAgain; true without that table.
    bool ForgetReadAgainLocked(int32_t key);

    // Guarded by the connection's lock.
    CatalogChanges changes_;
    std::function<void()> changeListener_;
    std::function<void(std::span<const int32_t>)> itemRemovalListener_;

    // Created with the store and kept for its life; it carries the store's
    // lock, the SQLite handle (none while closed) and the kept statements.
    std::shared_ptr<detail::Connection> connection_;
};

}  // namespace kivo::catalog
