/*
 * Answers a Search by turning container, criteria and sort text into catalog statements and
 * writing the matching objects to the sink. WriteSearchAnswer resolves the container to a
 * SearchScope, composes the statements twice, once to name cache entries and once to run, and
 * takes the total from the composed statements, the cache or a count query. WriteWindowRows then
 * walks the requested window and hands its rows to WriteRow. The catalog's change stamp ties
 * cached counts and listings to the state they were read from.
 */
#include "server/contentdirectory/search_answer.h"

#include <algorithm>

#include "platform/trace.h"
#include "server/contentdirectory/container_tree.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/contentdirectory/sort_criteria.h"

namespace kivo::contentdirectory {
namespace {

using Operation = QueryPlan::Operation;

// The fixed containers that hold one kind of media (the seed rows).
constexpr uint32_t kMusicKey = 2;
constexpr uint32_t kPicturesKey = 3;
constexpr uint32_t kVideoKey = 4;

// The count cache's name of a statement with its values.
std::string CacheKey(const std::string& statement, const std::vector<catalog::QueryValue>& values) {
    std::string key = statement;
    for (const catalog::QueryValue& value : values) {
        // The values belong in the name because the same statement with other values has another
        // count. A mark per type keeps the number 5 ("#5") apart from the text 5 ("$1:5").
        if (const auto* number = std::get_if<int64_t>(&value)) {
            key += "\n#" + std::to_string(*number);
        } else if (const auto* keys = std::get_if<std::shared_ptr<const catalog::KeySet>>(&value)) {
            key += "\n&";
            // The set is spelled out by its contents, not its address, so equal blocks give the
            // same name wherever the set lives.
            for (int64_t block : (*keys)->Blocks())
                key += std::to_string(block) + ":" + (*keys)->StoredBlock(block) + ";";
        } else {
            const std::string& text = std::get<std::string>(value);
            // The length in front keeps a text that itself holds a line break and a mark from
            // reading as two values.
            key += "\n$" + std::to_string(text.size()) + ":" + text;
        }
    }
    return key;
}

SearchScope ItemsOf(int32_t cls) {
    SearchScope scope;
    scope.Type = SearchScope::Kind::Items;
    scope.Class = cls;
    return scope;
}

SearchScope SubtreeOf(int32_t key) {
    SearchScope scope;
    scope.Type = SearchScope::Kind::Subtree;
    scope.Key = key;
    return scope;
}

std::optional<int64_t> CountMatches(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                    const SearchStatements& statements,
                                    const SearchStatements& named, std::optional<int64_t> stamp) {
    // The cache name comes from `named`, while the query that runs is the one in `statements`;
    // both must be composed from the same criteria, scope and sort.
    const std::string key = CacheKey(named.Count, named.Parameters);
    BrowseCountCache::Counts counts;
    // Without a stamp the cache is neither read nor filled, since nothing would tell when the
    // count had gone stale.
    if (stamp && cache.Find(key, *stamp, counts))
        return counts.Describable;
    auto row = catalog.RunRowQuery(statements.Count, statements.Parameters);
    if (!row)
        return std::nullopt;
    // The count statement delivers its number in the Key column of its single row. Rows and
    // Describable get the same figure.
    counts.Rows = row->Row().Key;
    counts.Describable = row->Row().Key;
    row->Close();
    if (stamp)
        cache.Store(key, *stamp, counts);
    return counts.Describable;
}

// Describes one found row as the object its own key names and hands it on.
// A folder is written with the count its own Browse gives, so that a client
// following a found folder sees as many children as it was told.
bool WriteRow(catalog::CatalogStore& catalog, BrowseCountCache& cache,
              const catalog::CatalogRow& row, FilterMask mask, const ResourceProducer& producers,
              std::span<const Ipv4Address> addresses, AnswerWriter& writer) {
    // Form 0 with the metadata kind makes GetObjectID return the bare key and GetRefID return
    // none, so a found item 31 is named 31 whichever container was searched.
    ObjectRef own;
    own.Form = 0;
    own.ContainerNumber = static_cast<uint32_t>(row.Key);
    ObjectDescription object = DescribeRow(row, own, BrowseKind::Metadata, producers, addresses);
    if (IsContainerCode(object.ClassCode)) {
        // When no count can be had, ChildCount stays as DescribeRow left it.
        if (const std::optional<uint32_t> count = ListedChildCount(catalog, cache, object))
            object.ChildCount = *count;
    }
    const SerializedObject out = SerializeObject(object, mask);
    // Tested before the writer is touched, so a row that cannot be serialized leaves no partial
    // text in the answer.
    if (!out.Ok()) {
        platform::Trace("Search: object %d cannot be described, reason=%d\n", row.Key, out.Reason);
        return false;
    }
    writer.Object(out.Text);
    return true;
}

}  // namespace

std::optional<SearchScope> ScopeOfContainer(catalog::CatalogStore& catalog,
                                            const ObjectRef& container) {
    switch (container.Form) {
        case 0: {
            if (container.ContainerNumber == kRootKey)
                return SearchScope{};
            // 2, 3 and 4 become scopes by item class, so their matches are chosen by class and not
            // by walking down from the container.
            switch (container.ContainerNumber) {
                case kMusicKey:
                    return ItemsOf(catalog::kClassAudio);
                case kPicturesKey:
                    return ItemsOf(catalog::kClassImage);
                case kVideoKey:
                    return ItemsOf(catalog::kClassVideo);
                default:
                    break;
            }
            auto row = catalog.SelectByKey(static_cast<int32_t>(container.ContainerNumber));
            if (!row || !catalog::IsContainerClass(row->Row().Class))
                return std::nullopt;
            return SubtreeOf(row->Row().Key);
        }
        // P alone sets the scope: 4//20 searches below row 20.
        case 1: {
            auto row = catalog.SelectByKey(static_cast<int32_t>(container.PlaylistKey));
            if (!row || !catalog::IsContainerClass(row->Row().Class))
                return std::nullopt;
            return SubtreeOf(row->Row().Key);
        }
        case 3:
            break;
        default:
            return std::nullopt;  // an item
    }
    // A category or a group: the rows its Browse lists, or whose groups it lists.
    const QueryPlan plan = PlanQuery(container, BrowseKind::Children, 0);
    // Categories and groups take the item class from the plan of their own Browse, which keeps a
    // Search in step with what the container lists.
    SearchScope scope = ItemsOf(plan.Class);
    switch (plan.Op) {
        case Operation::SelectAllItems:
            // Catalog class codes start at 1, so 0 names no particular class.
            return ItemsOf(0);
        case Operation::SelectItemsOfClass:
            return scope;
        case Operation::SelectGroups:
            // A field without a value covers the rows behind all the groups the category lists;
            // the next case adds the value to narrow it to one group.
            scope.Field = plan.Field;
            return scope;
        case Operation::SelectByField: {
            scope.Field = plan.Field;
            scope.Value = plan.Value;
            // A group exists only by its rows.
            const SearchStatements any = ComposeSearch(SearchCriteria{true, {}}, scope, 0, {});
            auto row = catalog.RunRowQuery(any.Count, any.Parameters);
            // A count of 0 and a failed query both give none, so searching a group with no rows
            // ends in the no-such-container error and not in an empty answer.
            if (!row || row->Row().Key <= 0)
                return std::nullopt;
            return scope;
        }
        default:
            return std::nullopt;
    }
}

void DefineSearchFunctions(catalog::CatalogStore& catalog) {
    // A statement that calls this function can run only once it is registered, so this belongs
    // before the first such Search.
    catalog.DefineQueryFunction(std::string(kItemValueFunction), ItemValue);
}

BrowseOutcome WriteSearchAnswer(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                std::string_view containerId, std::string_view criteriaText,
                                std::string_view sortCriteria, FilterMask mask,
                                uint32_t startingIndex, uint32_t requestedCount,
                                const ResourceProducer& producers,
                                std::span<const Ipv4Address> addresses,
                                const BrowseAnswerSink& sink) {
    // Made first because every way out, refusals included, finishes the answer through it.
    AnswerWriter writer(sink);
    const std::optional<ObjectRef> container = ParseObjectID(containerId);
    if (!container)
        return Failed(writer, kNoSuchContainerCode);
    const ParsedSearchCriteria criteria = ParseSearchCriteria(criteriaText);
    if (!criteria.Criteria) {
        platform::Trace("Search criteria refused at %zu: %s\n", criteria.Position,
                        criteria.Error.c_str());
        return Failed(writer, kBadSearchCriteriaCode);
    }
    // Comes after the criteria because it may read the catalog. Malformed criteria are therefore
    // reported even when the container does not exist.
    const std::optional<SearchScope> scope = ScopeOfContainer(catalog, *container);
    if (!scope)
        return Failed(writer, kNoSuchContainerCode);

    SearchOptions options;
    options.TextIndex = catalog.HasSearchIndex();
    const catalog::SortSpec sort = ParseSortCriteria(sortCriteria, *container);
    // Named in the count cache by the statements that compare the texts:
    // the key sets of the others are the catalog's state, which the stamp names.
    const SearchStatements named = ComposeSearch(*criteria.Criteria, *scope, sort, options);
    // Set only after `named` has been composed, which keeps key sets out of the cache names. The
    // lambda holds the catalog by reference.
    options.ShortTexts = [&catalog](catalog::GroupField field, std::string_view text) {
        return catalog.KeysContaining(field, text);
    };
    // Taken before the second ComposeSearch, which may read key sets from the catalog. If the
    // catalog changes in between, the result is filed under the older stamp; a stamp taken
    // afterwards could file old key sets as the new state.
    const std::optional<int64_t> stamp = CatalogChangeStamp(catalog);
    const SearchStatements statements = ComposeSearch(*criteria.Criteria, *scope, sort, options);
    platform::Trace("Search: %s\n", statements.Window.c_str());

    const std::optional<int64_t> total =
        statements.KnownCount ? statements.KnownCount
                              : CountMatches(catalog, cache, statements, named, stamp);
    if (!total)
        return Failed(writer, kInternalErrorCode);
    BrowseCounts result;
    // A total of 5000000000 is reported as 4294967295; the window arithmetic below goes on with
    // the full 64-bit total.
    result.TotalMatches = static_cast<uint32_t>(std::clamp<int64_t>(*total, 0, UINT32_MAX));
    // A start at or past the end is answered as a success with the total and no rows: 40 matches
    // with startingIndex 40, for example. No matches at all ends here too.
    if (*total <= startingIndex)
        return Answered(writer, result);
    const int64_t available = *total - startingIndex;
    // With 40 matches and startingIndex 30, 10 are available: a request for 20 expects 10, a
    // request for 4 expects 4, and 0 expects all 10.
    const int64_t expected =
        requestedCount == 0 ? available : std::min<int64_t>(available, requestedCount);

    RowWindowStatements window;
    window.Window = statements.Window;
    window.Listing = statements.Keys;
    // The key statement becomes a subquery below, and a semicolon inside the parentheses would be
    // a syntax error.
    while (!window.Listing.empty() &&
           (window.Listing.back() == ';' || window.Listing.back() == ' '))
        window.Listing.pop_back();
    window.Listing = "SELECT Key, NULL FROM (" + window.Listing + ");";
    window.Parameters = statements.Parameters;
    // Named by the statement that compares the texts, as the counts are.
    window.ListingName = CacheKey(named.Keys, named.Parameters);
    const WindowOutcome written = WriteWindowRows(catalog, cache, window, stamp, startingIndex,
                                                  expected, [&](const catalog::CatalogRow& row) {
                                                      return WriteRow(catalog, cache, row, mask,
                                                                      producers, addresses, writer);
                                                  });
    if (written.ErrorCode != 0)
        return Failed(writer, written.ErrorCode);
    // Reports the rows written and not `expected`, since WriteRow can turn a row down.
    result.NumberReturned = written.Written;
    return Answered(writer, result);
}

}  // namespace kivo::contentdirectory
