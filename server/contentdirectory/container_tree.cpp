/*
 * Picks the catalog query that answers a Browse of an object identifier, runs it, and recomputes
 * the stored child counts of the fixed containers. PlanQuery looks only at the request and returns
 * a QueryPlan whose Op decides which other fields matter; RunQuery then makes the matching store
 * call. GroupCategoryOf ties a category number to a field and an item class for both planning and
 * counting, so a group listing and its count draw on the same values.
 */
#include "server/contentdirectory/container_tree.h"

namespace kivo::contentdirectory {
namespace {

using Operation = QueryPlan::Operation;

// The key is cast to the signed type the plan stores, so 4294967295 becomes -1. RunQuery reads no
// other field for SelectByKey.
QueryPlan ByKey(uint32_t key) {
    QueryPlan plan;
    plan.Op = Operation::SelectByKey;
    plan.Key = static_cast<int32_t>(key);
    return plan;
}

// Plans the listing behind a form 3 identifier. The four fixed categories return from the switch
// before Name is read; group categories split on Name. For kAudioGenresKey an empty Name plans
// SelectGroups on Genre, while the Name Jazz plans SelectByField for the audio rows whose Genre is
// Jazz.
QueryPlan CategoryChildren(const ObjectRef& request, catalog::SortSpec sort) {
    QueryPlan plan;
    plan.Sort = sort;
    plan.Playlists = catalog::PlaylistFilter::ExcludePlaylists;
    switch (request.ContainerNumber) {
        case kAllMediaKey:
            plan.Op = Operation::SelectAllItems;
            return plan;
        case kAllAudioKey:
            plan.Op = Operation::SelectItemsOfClass;
            plan.Class = catalog::kClassAudio;
            return plan;
        case kAllPicturesKey:
            plan.Op = Operation::SelectItemsOfClass;
            plan.Class = catalog::kClassImage;
            return plan;
        case kAllVideoKey:
            plan.Op = Operation::SelectItemsOfClass;
            plan.Class = catalog::kClassVideo;
            return plan;
        default:
            break;
    }
    // On false a fresh plan is returned, so the Sort set above does not linger and the result
    // compares equal to a default QueryPlan.
    if (!GroupCategoryOf(request.ContainerNumber, plan.Field, plan.Class))
        return QueryPlan{};
    if (request.Name.empty()) {
        // Group lists are always ordered by their value.
        plan.Op = Operation::SelectGroups;
        // The requested sort is dropped, so two plans for the same group list compare equal
        // whatever order was asked for.
        plan.Sort = 0;
        return plan;
    }
    plan.Op = Operation::SelectByField;
    plan.Value = request.Name;
    return plan;
}

// Group containers of a category that a Browse lists: its non-empty values.
int32_t CountListedGroups(catalog::CatalogStore& catalog, uint32_t category) {
    catalog::GroupField field;
    int32_t itemClass;
    if (!GroupCategoryOf(category, field, itemClass))
        return 0;
    auto groups = catalog.SelectGroups(field, itemClass);
    int32_t count = 0;
    // A null row set skips the loop and counts as 0. An empty value, Jazz and Rock give 2.
    for (; groups && !groups->AtEnd(); groups->MoveNext()) {
        if (!groups->Row().Value.empty())
            ++count;
    }
    return count;
}

}  // namespace

// The outputs are written only when the result is true. CountListedGroups passes uninitialized
// variables and must not read them after false. Creator and Genre occur twice, so only the item
// class separates artists from video creators.
bool GroupCategoryOf(uint32_t number, catalog::GroupField& field, int32_t& itemClass) {
    switch (number) {
        case kAlbumsKey:
            field = catalog::GroupField::Album;
            itemClass = catalog::kClassAudio;
            return true;
        case kArtistsKey:
            field = catalog::GroupField::Creator;
            itemClass = catalog::kClassAudio;
            return true;
        case kAudioGenresKey:
            field = catalog::GroupField::Genre;
            itemClass = catalog::kClassAudio;
            return true;
        case kVideoCreatorsKey:
            field = catalog::GroupField::Creator;
            itemClass = catalog::kClassVideo;
            return true;
        case kVideoGenresKey:
            field = catalog::GroupField::Genre;
            itemClass = catalog::kClassVideo;
            return true;
        default:
            return false;
    }
}

QueryPlan PlanQuery(const ObjectRef& request, BrowseKind kind, catalog::SortSpec sort) {
    // A group value is only meaningful on a category number.
    if ((request.Form == 3 || request.Form == 5) && !IsCategoryNumber(request.ContainerNumber))
        return QueryPlan{};

    if (kind == BrowseKind::Metadata) {
        switch (request.Form) {
            case 0:
                return ByKey(request.ContainerNumber);
            case 3: {
                QueryPlan plan;
                if (request.Name.empty() ||
                    !GroupCategoryOf(request.ContainerNumber, plan.Field, plan.Class))
                    return ByKey(request.ContainerNumber);
                // A group has no row of its own to fetch by key, so it is described from the rows
                // that carry its value.
                plan.Op = Operation::SelectGroup;
                plan.Value = request.Name;
                plan.Playlists = catalog::PlaylistFilter::ExcludePlaylists;
                return plan;
            }
            case 1:
                return ByKey(request.PlaylistKey);
            case 2:
            case 4:
            case 5:
                return request.ItemKey ? ByKey(*request.ItemKey) : QueryPlan{};
            default:
                return QueryPlan{};
        }
    }

    switch (request.Form) {
        case 0: {
            QueryPlan plan;
            plan.Op = Operation::SelectChildren;
            plan.Key = static_cast<int32_t>(request.ContainerNumber);
            plan.Sort = sort;
            return plan;
        }
        case 1: {
            // The entries of a playlist container are its own children.
            QueryPlan plan;
            plan.Op = Operation::SelectChildren;
            plan.Key = static_cast<int32_t>(request.PlaylistKey);
            plan.Sort = sort;
            return plan;
        }
        case 3:
            return CategoryChildren(request, sort);
        default:
            // Items have no children.
            return QueryPlan{};
    }
}

QueryResult RunQuery(catalog::CatalogStore& catalog, const QueryPlan& plan) {
    QueryResult result;
    switch (plan.Op) {
        case Operation::None:
            break;
        case Operation::SelectByKey:
            result.Rows = catalog.SelectByKey(plan.Key);
            break;
        case Operation::SelectChildren:
            result.Rows = catalog.SelectChildren(plan.Key, plan.Sort);
            break;
        case Operation::SelectAllItems:
            result.Rows = catalog.SelectAllItems(plan.Sort, plan.Playlists);
            break;
        case Operation::SelectItemsOfClass:
            result.Rows = catalog.SelectItemsOfClass(plan.Class, plan.Sort, plan.Playlists);
            break;
        case Operation::SelectByField:
            result.Rows = catalog.SelectByField(plan.Field, plan.Value, plan.Class, plan.Sort,
                                                plan.Playlists);
            break;
        case Operation::SelectGroups:
            result.Groups = catalog.SelectGroups(plan.Field, plan.Class);
            break;
        // Order cannot change a count, hence the sort of 0. Without a row set Group stays unset,
        // which means no match. Rows without a title or of an unknown class are skipped: five
        // rows, one of them untitled, give a Count of 4.
        case Operation::SelectGroup: {
            auto rows =
                catalog.SelectByField(plan.Field, plan.Value, plan.Class, 0, plan.Playlists);
            if (!rows)
                break;
            catalog::GroupRow group;
            group.Value = plan.Value;
            for (; !rows->AtEnd(); rows->MoveNext()) {
                const catalog::CatalogRow& row = rows->Row();
                if (!row.Title.empty() &&
                    (catalog::IsContainerClass(row.Class) || catalog::IsItemClass(row.Class)))
                    ++group.Count;  // a row the listing can describe
            }
            result.Group = std::move(group);
            break;
        }
    }
    return result;
}

void RefreshContainerCounts(catalog::CatalogStore& catalog) {
    const catalog::ItemClassCounts items = catalog.CountItemsByClass();
    // Items of other classes are counted only here, so 10 audio, 5 image, 3 video and 2 other
    // items give 20, not 18.
    catalog.SetChildCount(kAllMediaKey, items.Audio + items.Image + items.Video + items.Other);
    catalog.SetChildCount(kAllAudioKey, items.Audio);
    catalog.SetChildCount(kAllPicturesKey, items.Image);
    catalog.SetChildCount(kAllVideoKey, items.Video);
    for (uint32_t category :
         {kArtistsKey, kAlbumsKey, kAudioGenresKey, kVideoCreatorsKey, kVideoGenresKey})
        catalog.SetChildCount(static_cast<int32_t>(category), CountListedGroups(catalog, category));
    // Shared folders are child rows of this container, so they are counted by parent key and not
    // by class or value.
    catalog.SetChildCount(kSharedFoldersKey,
                          catalog.CountChildren(static_cast<int32_t>(kSharedFoldersKey)));
}

}  // namespace kivo::contentdirectory
