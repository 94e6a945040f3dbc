#pragma once

// Answering one Browse from the catalog without describing what lies outside
// the requested window.
//
// The answer is the one PrepareBrowse and WriteResultObjects (browse_result.h)
// give: the same objects in the same order, the same NumberReturned and the
// same TotalMatches, which counts only the objects that can be serialized.
// For row lists it is reached differently: the catalog counts the rows and
// the rows that can be serialized (a row serializes unless its Title is
// empty or its Class is not one of the seven catalog classes), and only the
// rows of the window are fetched, through the very statement the catalog's
// own query runs, so that equal sort keys keep their order. Counts are kept
// until the catalog changes. A window far into a list would make SQLite step
// through every row before it; for those the keys of the whole list, in
// order, are written once into one of the catalog's kept listings and used
// until the catalog changes, and the window's rows are then read by position.
// Group categories (Albums, Artists, Genres) are listed the same way: the
// first page straight from the catalog, later ones from a kept listing of
// the groups with their counts. Nothing per row or group is held in memory.
//
// Two behaviours differ from the plain processing: a children request on a
// container that exists but lists nothing answers an empty result instead
// of 701; and a catalog statement that fails is reported (kInternalError)
// instead of cutting the answer short without notice.
//
// Thread-safety: WriteBrowseAnswer runs on the caller's thread (the query
// worker); BrowseCountCache may be shared by several threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/browse_result.h"

namespace kivo::contentdirectory {

class ResourceProducer;

inline constexpr int kInternalErrorCode = upnp::kActionFailed.code;

class BrowseCountCache {
  public:
    struct Counts {
        int64_t Rows = 0;         // every row of the query
        int64_t Describable = 0;  // rows that serialize
    };
    // The counts of the count statement run with `parameter`, if they were
    // taken while the catalog was in the state `stamp` names.
    bool Find(const std::string& key, int64_t stamp, Counts& counts) const;
    void Store(const std::string& key, int64_t stamp, Counts counts);

    // Which of the catalog's kept listings (CatalogStore::FillListing) holds
    // the rows of the listing statement `key` as they were while the catalog
    // was in the state `stamp`; none when no slot does.
    std::optional<int> FindListing(const std::string& key, int64_t stamp);
    // A slot for a new listing of `key`: a free one or the one used longest
    // ago, forgotten until StoreListing names what it holds.
    int ClaimListing();
    void StoreListing(const std::string& key, int64_t stamp, int slot);
    // Held from filling a slot until its window is read, so that two threads
    // never fill the same slot under each other.
    std::mutex& ListingLock() { return listingLock_; }

  private:
    static constexpr size_t kMaxEntries = 256;
    struct Listing {
        std::string Key;  // empty: the slot holds nothing known
        int64_t Stamp = 0;
        uint64_t LastUse = 0;
    };
    std::mutex listingLock_;
    Listing slots_[catalog::CatalogStore::kListingSlots];  // guarded by mutex_
    uint64_t uses_ = 0;                                    // guarded by mutex_
    struct Entry {
        int64_t Stamp;
        Counts Value;
    };
    mutable std::mutex mutex_;  // guards entries_ and the slots
    std::map<std::string, Entry, std::less<>> entries_;
};

// A window far into a list, read from a kept listing of the catalog.
struct KeptWindow {
    std::unique_lock<std::mutex> Lock;  // the cache's ListingLock, while Rows is read
    bool Listed = false;                // the listing could be had; otherwise Rows is none
    // The window's rows in the list's order; none when it holds none.
    std::unique_ptr<catalog::CatalogRowSet> Rows;
};
// What a kept listing holds and gives back.
enum class ListingKind {
    kRows,    // keys of MediaItems rows (the second column NULL); the rows themselves come back
    kGroups,  // group values with their counts (count, value); they come back as
              // rows whose Key is the count and whose Title is the value
};
// The entries at positions start+1 .. start+count of the list `select`
// delivers (two columns, see ListingKind; its values bound in order), from a
// kept listing made on first use and used while the catalog stays in the
// state `stamp` (CatalogChangeStamp). With `make` false, only a listing made
// already is used (none is made). `name` names the listing when the select's
// own text and values do not (they are the name when it is empty).
KeptWindow ReadKeptWindow(catalog::CatalogStore& catalog, BrowseCountCache& cache, ListingKind kind,
                          const std::string& select, std::span<const catalog::QueryValue> values,
                          int64_t stamp, uint32_t start, uint32_t count, bool make = true,
                          const std::string& name = "");

// Where the answer goes. Begin is called once, before the first object or,
// for an answer without objects, before the counts are returned; it is not
// called for an answer that is an error from the start.
struct BrowseAnswerSink {
    std::function<void()> Begin;
    ObjectSink Object;
};

struct BrowseOutcome {
    // 0 answered (Counts hold the figures), kNoSuchObjectCode,
    // kNotAContainerCode or kInternalErrorCode.
    int ErrorCode = 0;
    // Whether Begin was called (an error after it cannot be a fault any more).
    bool Begun = false;
    BrowseCounts Counts;
};

// Calls the sink's Begin once, before the first object or, for an answer
// without objects, when the answer is given.
class AnswerWriter {
  public:
    explicit AnswerWriter(const BrowseAnswerSink& sink) : sink_(sink) {}
    void Object(std::string_view text);
    void Begin();
    bool Begun() const { return begun_; }

  private:
    const BrowseAnswerSink& sink_;
    bool begun_ = false;
};
// The outcome of an answer with these figures (Begin called when it was not).
BrowseOutcome Answered(AnswerWriter& writer, BrowseCounts counts);
// The outcome of an answer that failed with the code.
BrowseOutcome Failed(const AnswerWriter& writer, int code);

// True when the catalog's rows changed since `before` was taken; false when
// they did not, or when the catalog cannot tell.
bool ChangedMeanwhile(catalog::CatalogStore& catalog, std::optional<int64_t> before);

// From this starting index on, a window is read through a kept listing: an
// OFFSET that far would make SQLite step through every row before it.
inline constexpr uint32_t kListingStart = 1000;

// One list of catalog rows, as Browse and Search read a window of it.
struct RowWindowStatements {
    // The rows (the 13 columns) in the list's order; its last two "?" take
    // LIMIT and OFFSET.
    std::string Window;
    // The keys of the same rows in the same order ("SELECT Key, NULL ..."),
    // for a kept listing.
    std::string Listing;
    // Bound in order to both statements (before LIMIT and OFFSET).
    std::vector<catalog::QueryValue> Parameters;
    // Names the kept listing; when empty, its own text and values do.
    std::string ListingName;
};
// Writes one row of a window; false when the row could not be written (it is
// then not counted).
using RowWriter = std::function<bool(const catalog::CatalogRow& row)>;
struct WindowOutcome {
    int ErrorCode = 0;     // 0, or kInternalErrorCode
    uint32_t Written = 0;  // rows `write` wrote
};
// Hands the rows at positions startingIndex+1 .. startingIndex+expected of
// the list to `write`, in order: from a kept listing when the window lies far
// into the list (kListingStart) and the catalog can tell its state (`stamp`,
// taken before the list was counted), else through the window statement.
// Fewer rows than expected while the catalog did not change since `stamp`
// mean a statement failed: kInternalErrorCode.
WindowOutcome WriteWindowRows(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                              const RowWindowStatements& statements, std::optional<int64_t> stamp,
                              uint32_t startingIndex, int64_t expected, const RowWriter& write);

// A number that changes whenever the catalog's rows change (through the
// store or through another program); none when the catalog cannot tell.
std::optional<int64_t> CatalogChangeStamp(catalog::CatalogStore& catalog);

// The childCount a described container is written with wherever it appears:
// what a BrowseDirectChildren of its identifier lists. None for a playlist
// container (it keeps its stored count) or when the catalog cannot tell.
std::optional<uint32_t> ListedChildCount(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                         const ObjectDescription& container);

BrowseOutcome WriteBrowseAnswer(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                const ObjectRef& request, BrowseKind kind, catalog::SortSpec sort,
                                FilterMask mask, uint32_t startingIndex, uint32_t requestedCount,
                                const ResourceProducer& producers,
                                std::span<const Ipv4Address> addresses,
                                const BrowseAnswerSink& sink);

}  // namespace kivo::contentdirectory
