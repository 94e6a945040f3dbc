#pragma once

// Which catalog query answers a Browse of an identifier, and the child counts
// of the fixed containers.
//
// PlanQuery is pure; ResolveQuery and RefreshContainerCounts use the catalog
// and may be called from any thread (the store serialises its statements).

#include <memory>
#include <optional>
#include <string>

#include "server/catalog/catalog_row.h"
#include "server/catalog/catalog_row_set.h"
#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/object_id.h"

namespace kivo::contentdirectory {

// A catalog query described, not yet run.
struct QueryPlan {
    enum class Operation {
        None,                // the identifier names nothing that can be listed
        SelectByKey,         // Key
        SelectChildren,      // Key, Sort
        SelectAllItems,      // Sort, Playlists
        SelectItemsOfClass,  // Class, Sort, Playlists
        SelectByField,       // Field, Value, Class, Sort, Playlists
        SelectGroups,        // Field, Class
        SelectGroup,         // Field, Value, Class: the metadata of one group container
    };
    Operation Op = Operation::None;
    int32_t Key = 0;
    int32_t Class = 0;
    catalog::GroupField Field = catalog::GroupField::Title;
    std::string Value;
    catalog::SortSpec Sort = 0;
    catalog::PlaylistFilter Playlists = catalog::PlaylistFilter::ExcludePlaylists;

    bool operator==(const QueryPlan&) const = default;
};

// The field and item class whose values a group category lists (5 albums,
// 7 artists, 8 genres of audio; 10 creators, 12 genres of video). False for
// any other number.
bool GroupCategoryOf(uint32_t number, catalog::GroupField& field, int32_t& itemClass);

// The query for a request. Metadata: the row named (forms 0, 1, 2, 3, 4, 5),
// or the group a group category's N/"V" names. Children: the rows of a
// plain container, of a playlist container, of a category or of a group, or
// the groups of a group category. A name on a number that is not a category
// (13/"V"), and children of an item form, plan nothing.
QueryPlan PlanQuery(const ObjectRef& request, BrowseKind kind, catalog::SortSpec sort);

// The result of running a plan: at most one of the three is set; none when
// the plan is None or nothing matched.
struct QueryResult {
    std::unique_ptr<catalog::CatalogRowSet> Rows;
    std::unique_ptr<catalog::GroupRowSet> Groups;
    // The group of SelectGroup: its value as the request names it, and the
    // number of objects a Browse of its children lists. A group exists only
    // by its rows: one that no row carries is no group.
    std::optional<catalog::GroupRow> Group;
};

QueryResult RunQuery(catalog::CatalogStore& catalog, const QueryPlan& plan);

inline QueryResult ResolveQuery(catalog::CatalogStore& catalog, const ObjectRef& request,
                                BrowseKind kind, catalog::SortSpec sort) {
    return RunQuery(catalog, PlanQuery(request, kind, sort));
}

// Rewrites the child counts of the all-media container 1, the categories 5
// to 12 and the shared-folders container 13 so that each equals what a
// Browse of its children lists. A group category counts its non-empty
// values only, since an empty value forms no group container.
void RefreshContainerCounts(catalog::CatalogStore& catalog);

}  // namespace kivo::contentdirectory
