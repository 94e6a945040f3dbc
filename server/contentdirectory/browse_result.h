#pragma once

// The catalog side of answering one Browse: from the request's identifier
// to the query result, and from the query result to the serialized objects
// of the requested window. What is written around them (the SOAP response,
// the DIDL-Lite opening and closing, the counts) is the caller's.
//
// Thread-safety: the functions keep no state; they run on the caller's
// thread (the query worker) and use the catalog, which serialises itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/container_tree.h"
#include "server/contentdirectory/didl_lite.h"
#include "server/contentdirectory/filter.h"
#include "server/contentdirectory/object_id.h"
#include "server/upnp/upnp_faults.h"

namespace kivo::contentdirectory {

class ResourceProducer;

// UPnP errors of a Browse that names nothing it can answer (upnp_faults.h).
inline constexpr int kNoSuchObjectCode = upnp::kNoSuchObject.code;
inline constexpr int kNotAContainerCode = upnp::kNotAContainer.code;

// The identifier taken apart and its query run, or the error to answer.
struct PreparedBrowse {
    int ErrorCode = 0;  // 0, kNoSuchObjectCode or kNotAContainerCode
    ObjectRef Request;
    QueryResult Result;
};

// Takes the identifier apart (an identifier the forms cannot represent is
// 701), refuses the children of an item form (710), and runs the query of
// the request (nothing found is 701).
PreparedBrowse PrepareBrowse(catalog::CatalogStore& catalog, std::string_view objectId,
                             BrowseKind kind, catalog::SortSpec sort);

struct BrowseCounts {
    uint32_t NumberReturned = 0;
    uint32_t TotalMatches = 0;
};

// Receives the serialized text of each object in the window, in query order.
using ObjectSink = std::function<void(std::string_view serialized)>;

// The child count a described container is written with: the number of
// objects a BrowseDirectChildren of its identifier lists. None keeps the
// count the description has (a playlist container keeps its own count).
using ChildCounter = std::function<std::optional<uint32_t>(const ObjectDescription& container)>;

// Describes and serializes every row (or every group with a non-empty value)
// of the result, closing it afterwards. Objects that cannot be serialized
// are left out and not counted; the others are all counted, and those from
// startingIndex on, at most requestedCount of them (0: all), go to the sink.
// Containers are written with the count `countChildren` gives (if any).
BrowseCounts WriteResultObjects(QueryResult& result, ObjectRef request, BrowseKind kind,
                                FilterMask mask, uint32_t startingIndex, uint32_t requestedCount,
                                const ResourceProducer& producers,
                                std::span<const Ipv4Address> addresses, const ObjectSink& sink,
                                const ChildCounter& countChildren = {});

// The same for a list of groups, described as the group containers of the
// category the request names.
BrowseCounts WriteGroupObjects(std::span<const catalog::GroupRow> groups, const ObjectRef& request,
                               FilterMask mask, uint32_t startingIndex, uint32_t requestedCount,
                               const ObjectSink& sink, const ChildCounter& countChildren = {});

}  // namespace kivo::contentdirectory
