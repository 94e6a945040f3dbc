#pragma once

// Answering one Search from the catalog: the container's scope, the
// criteria turned into SQL (search_statement.h), the matches counted in SQL
// and only the requested window fetched and described, with the DIDL-Lite
// writer, Filter and SortCriteria of Browse.
//
// Which rows a container holds below itself:
//   0 (root)                 every item and folder
//   13 and every folder      the folders and items below it, however deep
//   1 (all media)            every item
//   2, 6, 3, 9, 4, 11        the audio, image or video items
//   5, 7, 8, 10, 12          the items of the category's class whose album,
//                            creator or genre is not empty (they are the ones
//                            its group containers list)
//   N/"V" (a group)          the items of the group, as Browse lists them
// An identifier that names an item, names nothing, or a group without
// rows is no container (710).
//
// Thread-safety: WriteSearchAnswer runs on the caller's thread (the query
// worker); it uses the catalog (which serialises itself) and the count cache
// (which may be shared).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/browse_window.h"
#include "server/contentdirectory/search_statement.h"

namespace kivo::contentdirectory {

class ResourceProducer;

// UPnP errors of a Search (upnp_faults.h).
inline constexpr int kBadSearchCriteriaCode = upnp::kBadSearchCriteria.code;
inline constexpr int kNoSuchContainerCode = upnp::kNoSuchContainer.code;

// The scope of a container, or none when the identifier names no container.
std::optional<SearchScope> ScopeOfContainer(catalog::CatalogStore& catalog,
                                            const ObjectRef& container);

// Makes ItemValue callable by statements of this catalog (idempotent).
void DefineSearchFunctions(catalog::CatalogStore& catalog);

// Writes the answer of one Search to the sink. ErrorCode of the outcome is
// 0, kBadSearchCriteriaCode, kNoSuchContainerCode or kInternalErrorCode.
BrowseOutcome WriteSearchAnswer(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                std::string_view containerId, std::string_view criteria,
                                std::string_view sortCriteria, FilterMask mask,
                                uint32_t startingIndex, uint32_t requestedCount,
                                const ResourceProducer& producers,
                                std::span<const Ipv4Address> addresses,
                                const BrowseAnswerSink& sink);

}  // namespace kivo::contentdirectory
