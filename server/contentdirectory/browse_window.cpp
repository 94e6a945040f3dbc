/*
 * Answers a Browse by letting SQLite count the rows and deliver only the requested window, instead
 * of describing the whole listing. WriteBrowseAnswer checks the request, plans it and sends row
 * lists to WriteRowWindow, group lists to ListGroups and single rows through RunQuery. Counts and
 * key lists are kept in BrowseCountCache under the statement text and a change stamp, so they
 * lapse once the catalog changes. Output passes through a Writer that begins the answer as late as
 * possible: an error found before the first object can still be reported in place of an answer.
 */
#include "server/contentdirectory/browse_window.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/trace.h"
#include "server/catalog/catalog_statements.h"
#include "server/contentdirectory/container_tree.h"
#include "server/contentdirectory/object_presence.h"
#include "server/contentdirectory/resource_producer.h"

namespace kivo::contentdirectory {
namespace {

using Operation = QueryPlan::Operation;
namespace statements = catalog::statements;

// A row that SerializeObject accepts: DescribeRow gives every row an
// identifier and a parent identifier ("-1" at worst), so only an empty title
// and a class without a UPnP class code make it fail.
constexpr std::string_view kDescribable = "length(Title) > 0 AND Class BETWEEN 1 AND 7";

// The rest of the 13 columns a row statement must deliver, for statements
// whose figures travel in Key and ParentKey.
// From this starting index on, a window is read through the kept key list.
constexpr uint32_t kListingStart = 1000;

// Eleven values, which follow two figures to make up the 13 columns. A statement that delivers a
// third value of its own has to write out its shorter filler itself, as ListGroups does.
constexpr std::string_view kFillerColumns =
    ", NULL, NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0";

// Makes a catalog statement fit to stand inside parentheses as a subquery, where a closing
// semicolon would be a syntax error. "SELECT 1; " becomes "SELECT 1".
std::string WithoutSemicolon(std::string statement) {
    while (!statement.empty() && (statement.back() == ';' || statement.back() == ' '))
        statement.pop_back();
    return statement;
}

// The catalog's statement for a row-list plan, and the text bound to its one
// parameter (none for the category lists).
struct RowStatement {
    std::string Text;
    std::optional<std::string> Parameter;
};

// The sort is a parameter of its own rather than plan.Sort, so that one plan yields both the
// ordered statement for reading and, with sort 0, the one for counting. Plans that are no row list
// give nullopt, which callers must check.
std::optional<RowStatement> RowStatementOf(const QueryPlan& plan, catalog::SortSpec sort) {
    switch (plan.Op) {
        case Operation::SelectChildren:
            return RowStatement{statements::SelectChildren(sort), std::to_string(plan.Key)};
        case Operation::SelectAllItems:
            return RowStatement{statements::SelectAllItems(sort, plan.Playlists), std::nullopt};
        case Operation::SelectItemsOfClass:
            return RowStatement{statements::SelectItemsOfClass(plan.Class, sort, plan.Playlists),
                                std::nullopt};
        case Operation::SelectByField: {
            std::string text =
                statements::SelectByField(plan.Field, plan.Class, sort, plan.Playlists);
            // An empty text means there is no statement for this field and class, so the caller
            // gets nullopt instead of a query that cannot run.
            if (text.empty())
                return std::nullopt;
            return RowStatement{std::move(text), plan.Value};
        }
        default:
            return std::nullopt;
    }
}

std::unique_ptr<catalog::CatalogRowSet> Run(catalog::CatalogStore& catalog, const std::string& text,
                                            const std::optional<std::string>& parameter) {
    // The parameter is bound, not pasted into the text, so quotes in a group's name need no
    // escaping.
    if (parameter)
        return catalog.RunRowQuery(text, {*parameter});
    return catalog.RunRowQuery(text);
}

// A number that changes whenever the catalog's rows change: the changes made
// through the store's connection and the commits of any other connection.
std::optional<int64_t> ChangeStamp(catalog::CatalogStore& catalog) {
    // Neither figure is enough alone: total_changes() counts only what this connection changed,
    // and data_version moves only when another connection commits.
    static const std::string text =
        "SELECT total_changes(), (SELECT data_version FROM pragma_data_version)" +
        std::string(kFillerColumns) + ";";
    auto row = catalog.RunRowQuery(text);
    if (!row)
        return std::nullopt;
    // The first figure fills the upper 32 bits and the second the lower ones: 5 and 2 give 5 *
    // 4294967296 + 2 = 21474836482. Without the cast to unsigned, a negative second figure would
    // be sign-extended and flip the upper half as well.
    return (int64_t{row->Row().Key} << 32) ^ static_cast<uint32_t>(row->Row().ParentKey);
}

// True when the rows changed since `before` was taken; false when they did
// not, or when the catalog cannot tell (it fails).
bool ChangedMeanwhile(catalog::CatalogStore& catalog, std::optional<int64_t> before) {
    const std::optional<int64_t> now = ChangeStamp(catalog);
    // Both stamps are needed to claim a change, so a missing one makes callers treat a shortfall
    // as a failure and not as a deletion.
    return before && now && *now != *before;
}

// The two figures a counting statement delivers in Key and ParentKey, kept
// until the catalog changes.
std::optional<BrowseCountCache::Counts> CountFigures(catalog::CatalogStore& catalog,
                                                     BrowseCountCache& cache,
                                                     const std::string& text,
                                                     const std::optional<std::string>& parameter) {
    // The parameter belongs to the key because listings of the same shape share their text: two
    // containers differ only in the bound key.
    const std::string key = text + '\n' + parameter.value_or("");
    // Taken before the count runs. If a change slips in between, the figures are stored under the
    // older stamp and the next lookup misses them; a stamp taken afterwards could pass old figures
    // off as current.
    const std::optional<int64_t> stamp = ChangeStamp(catalog);
    BrowseCountCache::Counts counts;
    if (stamp && cache.Find(key, *stamp, counts))
        return counts;
    auto row = Run(catalog, text, parameter);
    if (!row)
        return std::nullopt;
    counts.Rows = row->Row().Key;
    counts.Describable = row->Row().ParentKey;
    // Without a stamp nobody could tell later whether the figures still hold, so they are returned
    // but not kept.
    if (stamp)
        cache.Store(key, *stamp, counts);
    return counts;
}

std::optional<BrowseCountCache::Counts> CountRows(catalog::CatalogStore& catalog,
                                                  BrowseCountCache& cache,
                                                  const RowStatement& unordered) {
    // Rows counts everything the statement lists and Describable only what can be written: three
    // rows, one with an empty title, give 3 and 2. A NULL title makes the condition NULL, which
    // total() skips, and over no rows total() gives 0 where sum() would give NULL.
    const std::string text = "SELECT count(*), total(" + std::string(kDescribable) + ")" +
                             std::string(kFillerColumns) + " FROM (" +
                             WithoutSemicolon(unordered.Text) + ");";
    return CountFigures(catalog, cache, text, unordered.Parameter);
}

// Compares as the catalog's NOCASE collation does: ASCII letters without
// regard to case, every other byte as it is.
struct NoCaseLess {
    // Folding both sides makes "Jazz" and "JAZZ" equal keys of the map. Bytes outside A to Z,
    // including those of multi-byte UTF-8 characters, compare as unsigned values, so accented
    // letters keep their case.
    bool operator()(const std::string& a, const std::string& b) const {
        const auto fold = [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
        };
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [&](char x, char y) { return fold(static_cast<unsigned char>(x)) < fold(y); });
    }
};

// The group containers a group category lists: the catalog's groups, each
// counting what its own Browse lists, that is without the rows of no title
// (which cannot be described). Rows marked as playlists are not looked for:
// the server never marks one, and finding them would mean reading every row
// of the class instead of its index.
std::optional<std::vector<catalog::GroupRow>> ListGroups(catalog::CatalogStore& catalog,
                                                         const QueryPlan& plan) {
    // The column name is pasted into the SQL below, so only a name GroupFieldColumn knows may get
    // there.
    const char* column = statements::GroupFieldColumn(plan.Field);
    if (column == nullptr)
        return std::nullopt;
    std::vector<catalog::GroupRow> groups;
    auto all = catalog.SelectGroups(plan.Field, plan.Class);
    for (; all && !all->AtEnd(); all->MoveNext())
        groups.push_back(all->Row());
    if (all)
        all->Close();
    // One row for each group that has untitled rows: their number travels in Key and the group's
    // value in the third column, which is read back as Title. The filler is one value shorter to
    // keep the total at 13.
    const std::string untitledText = "SELECT count(*), 0, " + std::string(column) +
                                     ", NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0 FROM "
                                     "MediaItems WHERE (Class=" +
                                     std::to_string(plan.Class) +
                                     ") AND (Title IS NULL OR Title = '') GROUP BY " + column + ";";
    std::map<std::string, int32_t, NoCaseLess> untitled;
    auto rows = catalog.RunRowQuery(untitledText);
    for (; rows && !rows->AtEnd(); rows->MoveNext())
        untitled[rows->Row().Title] = rows->Row().Key;
    for (catalog::GroupRow& group : groups) {
        // A group of 12 rows, 2 of them untitled, is listed with 10. The two statements run one
        // after the other and rows may change in between, so the difference is kept from going
        // below zero. A group left with 0 stays in the list, and CountGroups counts it too.
        if (auto found = untitled.find(group.Value); found != untitled.end())
            group.Count = std::max(0, group.Count - found->second);
    }
    return groups;
}

// The number of group containers a group category lists.
std::optional<uint32_t> CountGroups(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                    const QueryPlan& plan) {
    const char* column = statements::GroupFieldColumn(plan.Field);
    if (column == nullptr)
        return std::nullopt;
    // The inner statement yields one row per group and the outer one counts them. Comparing with
    // '' drops NULL values as well as empty ones, in step with WriteGroupObjects, which skips
    // groups without a value.
    const std::string text =
        "SELECT count(*), 0" + std::string(kFillerColumns) +
        " FROM (SELECT 1 FROM MediaItems WHERE (Class=" + std::to_string(plan.Class) + ") AND (" +
        column + " <> '') GROUP BY " + column + ");";
    const auto counts = CountFigures(catalog, cache, text, std::nullopt);
    if (!counts)
        return std::nullopt;
    return static_cast<uint32_t>(counts->Rows);
}

// What a BrowseDirectChildren of a described container lists, counted the
// way that Browse counts its TotalMatches. A playlist container keeps the
// count it was stored with.
std::optional<uint32_t> CountListedChildren(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                            const ObjectDescription& container) {
    if (container.ClassCode == ClassCodeOfCatalogClass(catalog::kClassPlaylistContainer))
        return std::nullopt;
    const std::optional<ObjectRef> listed = ParseObjectID(container.Id);
    if (!listed)
        return std::nullopt;
    // The order of the children has no bearing on their number, so the plan is made with sort 0;
    // every parent listing then shares the same cached figure.
    const QueryPlan plan = PlanQuery(*listed, BrowseKind::Children, 0);
    if (plan.Op == Operation::SelectGroups)
        return CountGroups(catalog, cache, plan);
    const std::optional<RowStatement> unordered = RowStatementOf(plan, 0);
    if (!unordered)
        return std::nullopt;
    const std::optional<BrowseCountCache::Counts> counts = CountRows(catalog, cache, *unordered);
    if (!counts)
        return std::nullopt;
    // Describable and not Rows, because a Browse of this container leaves out the rows that cannot
    // be written.
    return static_cast<uint32_t>(counts->Describable);
}

// True when the request names a container that exists, so that a children
// request listing nothing is an empty container rather than an unknown one.
bool ContainerExists(catalog::CatalogStore& catalog, const ObjectRef& request) {
    // Only forms 0, 1 and 3 can be empty containers. A form 3 identifier must be a bare category:
    // one that carries a name stands for a group, and a group without rows does not exist.
    int32_t key;
    switch (request.Form) {
        case 0:
            key = static_cast<int32_t>(request.ContainerNumber);
            break;
        case 1:
            key = static_cast<int32_t>(request.PlaylistKey);
            break;
        case 3:
            if (!request.Name.empty() || !IsCategoryNumber(request.ContainerNumber))
                return false;
            key = static_cast<int32_t>(request.ContainerNumber);
            break;
        default:
            return false;
    }
    auto row = catalog.SelectByKey(key);
    // The row has to be a container as well as exist, or the key of a media item would pass for an
    // empty container.
    return row && catalog::IsContainerClass(row->Row().Class);
}

// Calls Begin once, before the first object or at the end.
class Writer {
  public:
    explicit Writer(const BrowseAnswerSink& sink) : sink_(sink) {}
    void Object(std::string_view text) {
        // Begins the answer on the first object only; later calls find begun_ set and go straight
        // on.
        Begin();
        sink_.Object(text);
    }
    void Begin() {
        if (!begun_ && sink_.Begin)
            sink_.Begin();
        // Set even when the sink has no Begin callback, since Begun() tells whether the answer is
        // under way and not whether a callback ran.
        begun_ = true;
    }
    bool Begun() const { return begun_; }

  private:
    const BrowseAnswerSink& sink_;
    bool begun_ = false;
};

BrowseOutcome Answered(Writer& writer, BrowseCounts counts) {
    // An answer without objects has to be begun too, so this call covers listings that wrote
    // nothing.
    writer.Begin();
    BrowseOutcome outcome;
    outcome.Begun = true;
    outcome.Counts = counts;
    return outcome;
}

// Does not begin the answer. An outcome can hold an error code and Begun together, when the
// catalog failed after some objects had gone out; the caller then can no longer send a plain
// error.
BrowseOutcome Failed(const Writer& writer, int code) {
    BrowseOutcome outcome;
    outcome.ErrorCode = code;
    outcome.Begun = writer.Begun();
    return outcome;
}

// Calls countChildren without testing it, so it must hold a function. When it gives no number, the
// object keeps the count from its description.
ObjectDescription WithListedCount(ObjectDescription object, const ChildCounter& countChildren) {
    if (IsContainerCode(object.ClassCode)) {
        if (const std::optional<uint32_t> count = countChildren(object))
            object.ChildCount = *count;
    }
    return object;
}

BrowseOutcome WriteRowWindow(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                             const ObjectRef& request, const QueryPlan& plan, FilterMask mask,
                             uint32_t startingIndex, uint32_t requestedCount,
                             const ResourceProducer& producers,
                             std::span<const Ipv4Address> addresses,
                             const ChildCounter& countChildren, Writer& writer) {
    const std::optional<RowStatement> ordered = RowStatementOf(plan, plan.Sort);
    const std::optional<RowStatement> unordered = RowStatementOf(plan, 0);
    if (!ordered || !unordered)
        return Failed(writer, kNoSuchObjectCode);
    // Taken before the count, so that every later comparison covers the whole time from counting
    // to the last row read.
    const std::optional<int64_t> stampBefore = ChangeStamp(catalog);
    const std::optional<BrowseCountCache::Counts> counts = CountRows(catalog, cache, *unordered);
    if (!counts)
        return Failed(writer, kInternalErrorCode);
    // No rows can mean an empty container or an unknown one, and only the catalog's row for the
    // container tells them apart.
    if (counts->Rows == 0) {
        if (!ContainerExists(catalog, request))
            return Failed(writer, kNoSuchObjectCode);
        return Answered(writer, {});
    }

    BrowseCounts result;
    result.TotalMatches = static_cast<uint32_t>(counts->Describable);
    // A start at or past the end is a valid request: with 5 describable rows and startingIndex 5
    // the answer holds no objects but still reports 5 matches.
    if (counts->Describable <= startingIndex)
        return Answered(writer, result);
    // With 250 describable rows, startingIndex 240 and requestedCount 20, available is 10 and so
    // is expected; with requestedCount 0 it is whatever remains.
    const int64_t available = counts->Describable - startingIndex;
    const int64_t expected =
        requestedCount == 0 ? available : std::min<int64_t>(available, requestedCount);

    // The catalog's own statement runs unchanged inside: the subquery's LIMIT
    // keeps SQLite from merging or rewriting it, so rows come in its order.
    const std::string source =
        "(" + WithoutSemicolon(ordered->Text) + " LIMIT -1) WHERE " + std::string(kDescribable);

    std::vector<int32_t> keys;
    // The source contains the sort order, so each order of a container has a key list of its own.
    const std::string listingKey = source + '\n' + ordered->Parameter.value_or("");
    // A kept list serves any starting index, even 0; only building one is reserved for windows
    // that start far in.
    bool listed = stampBefore && cache.FindKeys(listingKey, *stampBefore, keys);
    // An OFFSET makes SQLite step over every skipped row again for each page. Reading all keys
    // once lets the following pages of the same listing fetch just their own rows.
    if (!listed && startingIndex >= kListingStart && stampBefore) {
        auto list =
            Run(catalog, "SELECT Key, 0" + std::string(kFillerColumns) + " FROM " + source + ";",
                ordered->Parameter);
        if (list) {
            for (; !list->AtEnd(); list->MoveNext())
                keys.push_back(list->Row().Key);
            list->Close();
            // If the catalog changed while the keys were read, the list may mix two states; it is
            // then neither used nor kept, and the window statement below takes over.
            listed = !ChangedMeanwhile(catalog, stampBefore);
            if (listed)
                cache.StoreKeys(listingKey, *stampBefore, keys);
        }
    }
    if (listed) {
        ObjectRef described = request;
        // With startingIndex 1000 and expected 20 the keys at 1000 to 1019 are read. The bound by
        // keys.size() keeps the loop inside the list should it be shorter than the count promised.
        const size_t end = std::min(
            keys.size(), static_cast<size_t>(startingIndex) + static_cast<size_t>(expected));
        for (size_t i = startingIndex; i < end; ++i) {
            auto row = catalog.SelectByKey(keys[i]);
            if (!row) {
                // A listed key without a row is harmless only if the catalog has changed since;
                // otherwise the lookup itself failed.
                if (!ChangedMeanwhile(catalog, stampBefore))
                    return Failed(writer, kInternalErrorCode);
                continue;  // deleted meanwhile
            }
            row->Normalize();
            described.ItemKey = static_cast<uint32_t>(row->Row().Key);
            const SerializedObject out = SerializeObject(
                WithListedCount(
                    DescribeRow(row->Row(), described, BrowseKind::Children, producers, addresses),
                    countChildren),
                mask);
            if (out.Ok()) {
                writer.Object(out.Text);
                ++result.NumberReturned;
            }
        }
        return Answered(writer, result);
    }

    // LIMIT is the expected number and not requestedCount, because a LIMIT of 0 would deliver
    // nothing where a request for 0 means all.
    const std::string window = "SELECT * FROM " + source + " LIMIT " + std::to_string(expected) +
                               " OFFSET " + std::to_string(startingIndex) + ";";
    auto rows = Run(catalog, window, ordered->Parameter);
    if (!rows) {
        // The rows counted a moment ago are gone: deleted meanwhile, or the
        // statement failed.
        if (ChangedMeanwhile(catalog, stampBefore))
            return Answered(writer, result);
        return Failed(writer, kInternalErrorCode);
    }
    ObjectRef described = request;
    for (; !rows->AtEnd(); rows->MoveNext()) {
        rows->Normalize();
        described.ItemKey = static_cast<uint32_t>(rows->Row().Key);
        const SerializedObject out = SerializeObject(
            WithListedCount(
                DescribeRow(rows->Row(), described, BrowseKind::Children, producers, addresses),
                countChildren),
            mask);
        if (!out.Ok()) {
            platform::Trace(
                "void ContentDirectoryServer::Handle_OnQuery() failed to serialize object %d. "
                "Reason=%d.\r\n",
                rows->Row().Key, out.Reason);
            continue;
        }
        // Each object goes out as soon as its row is read, so memory use does not grow with the
        // window, but an error after this point finds the answer already begun.
        writer.Object(out.Text);
        ++result.NumberReturned;
    }
    rows->Close();
    if (result.NumberReturned < expected && !ChangedMeanwhile(catalog, stampBefore)) {
        // Nothing changed the catalog, so the rows stopped because a step failed.
        return Failed(writer, kInternalErrorCode);
    }
    return Answered(writer, result);
}

}  // namespace

bool BrowseCountCache::Find(const std::string& key, int64_t stamp, Counts& counts) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    // An entry with another stamp counts as a miss and stays until Store replaces it; counts is
    // left untouched then.
    if (found == entries_.end() || found->second.Stamp != stamp)
        return false;
    counts = found->second.Value;
    return true;
}

void BrowseCountCache::Store(const std::string& key, int64_t stamp, Counts counts) {
    std::lock_guard lock(mutex_);
    // A full cache is emptied as a whole when a new key arrives, with no record of use to keep.
    // Replacing a key already present does not grow the map, so nothing is dropped for it.
    if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end())
        entries_.clear();
    entries_[key] = Entry{stamp, counts};
}

bool BrowseCountCache::FindKeys(const std::string& key, int64_t stamp,
                                std::vector<int32_t>& keys) const {
    std::lock_guard lock(mutex_);
    auto found = listings_.find(key);
    if (found == listings_.end() || found->second.Stamp != stamp)
        return false;
    // Copied while the lock is held, so the caller can walk its list while other threads replace
    // or clear the kept ones.
    keys = found->second.Keys;
    return true;
}

// Keeps listedKeys_ equal to the number of keys in all kept listings, which bounds memory by keys
// as well as by lists. Every path that removes a listing has to lower it.
void BrowseCountCache::StoreKeys(const std::string& key, int64_t stamp, std::vector<int32_t> keys) {
    std::lock_guard lock(mutex_);
    auto found = listings_.find(key);
    // The old list goes first: its keys must not count against the limit, and emplace below would
    // leave an existing entry as it was.
    if (found != listings_.end()) {
        listedKeys_ -= found->second.Keys.size();
        listings_.erase(found);
    }
    // A list over the limit on its own could never fit, so it is turned away before it would clear
    // the others.
    if (keys.size() > kMaxListedKeys)
        return;
    if (listings_.size() >= kMaxListings || listedKeys_ + keys.size() > kMaxListedKeys) {
        listings_.clear();
        listedKeys_ = 0;
    }
    // Added before the move below, after which keys can no longer be relied on for its size.
    listedKeys_ += keys.size();
    listings_.emplace(key, Listing{stamp, std::move(keys)});
}

std::optional<int64_t> CatalogChangeStamp(catalog::CatalogStore& catalog) {
    return ChangeStamp(catalog);
}

std::optional<uint32_t> ListedChildCount(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                         const ObjectDescription& container) {
    return CountListedChildren(catalog, cache, container);
}

BrowseOutcome WriteBrowseAnswer(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                const ObjectRef& request, BrowseKind kind, catalog::SortSpec sort,
                                FilterMask mask, uint32_t startingIndex, uint32_t requestedCount,
                                const ResourceProducer& producers,
                                std::span<const Ipv4Address> addresses,
                                const BrowseAnswerSink& sink) {
    Writer writer(sink);
    const ChildCounter countChildren = [&](const ObjectDescription& container) {
        return CountListedChildren(catalog, cache, container);
    };
    // Metadata of an item is a valid request, so only the children of these forms are refused.
    const bool namesItem = request.Form == 2 || request.Form == 4 || request.Form == 5;
    if (namesItem && kind == BrowseKind::Children)
        return Failed(writer, kNotAContainerCode);
    if (!NamedObjectExists(catalog, request))
        return Failed(writer, kNoSuchObjectCode);

    const QueryPlan plan = PlanQuery(request, kind, sort);
    switch (plan.Op) {
        case Operation::None:
            return Failed(writer, kNoSuchObjectCode);
        case Operation::SelectChildren:
        case Operation::SelectAllItems:
        case Operation::SelectItemsOfClass:
        case Operation::SelectByField:
            return WriteRowWindow(catalog, cache, request, plan, mask, startingIndex,
                                  requestedCount, producers, addresses, countChildren, writer);
        case Operation::SelectGroups: {
            // A few thousand groups at most, none that fails to serialize,
            // each counted by the listing's own statement.
            const std::optional<std::vector<catalog::GroupRow>> groups = ListGroups(catalog, plan);
            if (!groups)
                return Failed(writer, kInternalErrorCode);
            // No child counter is passed, because ListGroups has already put the listed count into
            // each group.
            return Answered(writer,
                            WriteGroupObjects(*groups, request, mask, startingIndex, requestedCount,
                                              [&](std::string_view text) { writer.Object(text); }));
        }
        case Operation::SelectGroup: {
            // The metadata of a group is made from its own listing: the children plan of the same
            // request is counted, no rows at all means there is no such group, and the describable
            // rows become its count. A group of 3 rows, one untitled, is written with 2.
            const std::optional<RowStatement> unordered =
                RowStatementOf(PlanQuery(request, BrowseKind::Children, 0), 0);
            const std::optional<BrowseCountCache::Counts> counts =
                unordered ? CountRows(catalog, cache, *unordered) : std::nullopt;
            if (!counts)
                return Failed(writer, kInternalErrorCode);
            if (counts->Rows == 0)
                return Failed(writer, kNoSuchObjectCode);
            catalog::GroupRow group;
            group.Value = plan.Value;
            group.Count = static_cast<int32_t>(counts->Describable);
            const catalog::GroupRow groups[] = {group};
            return Answered(writer,
                            WriteGroupObjects(groups, request, mask, startingIndex, requestedCount,
                                              [&](std::string_view text) { writer.Object(text); }));
        }
        case Operation::SelectByKey:
            break;
    }

    // One row: the plain processing.
    QueryResult result = RunQuery(catalog, plan);
    if (!result.Rows)
        return Failed(writer, kNoSuchObjectCode);
    // This path takes its counts from the Pager, which sees every row of the result, so no
    // counting statement is needed for the object itself.
    const BrowseCounts counts = WriteResultObjects(
        result, request, kind, mask, startingIndex, requestedCount, producers, addresses,
        [&](std::string_view text) { writer.Object(text); }, countChildren);
    return Answered(writer, counts);
}

}  // namespace kivo::contentdirectory
