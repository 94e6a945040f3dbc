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
// order, are taken once and kept until the catalog changes, and the window's
// rows are then read by key.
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

inline constexpr int kInternalErrorCode = 501;
inline constexpr std::string_view kInternalErrorText = "Action failed. Internal error encountered.";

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

    // The keys of the rows that serialize, in the order of the window
    // statement `key`, taken while the catalog was in the state `stamp`.
    bool FindKeys(const std::string& key, int64_t stamp, std::vector<int32_t>& keys) const;
    void StoreKeys(const std::string& key, int64_t stamp, std::vector<int32_t> keys);

  private:
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxListings = 16;
    static constexpr size_t kMaxListedKeys = 1 << 20;
    struct Listing {
        int64_t Stamp;
        std::vector<int32_t> Keys;
    };
    std::map<std::string, Listing, std::less<>> listings_;  // guarded by mutex_
    size_t listedKeys_ = 0;                                 // guarded by mutex_
    struct Entry {
        int64_t Stamp;
        Counts Value;
    };
    mutable std::mutex mutex_;  // guards entries_
    std::map<std::string, Entry, std::less<>> entries_;
};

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
