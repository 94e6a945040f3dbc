/*
 * Answers one Browse by turning the request into catalog statements and streaming each serialized
 * object to the caller's sink. WriteBrowseAnswer checks the request, plans the query and branches:
 * row lists are counted and then written window by window, group categories are listed from their
 * values, and a single row goes through the plain processing. The total comes before the objects,
 * because the expected size of the window is worked out from it and a shorter result is then told
 * apart from a catalog that changed. Counts and listings are kept in a BrowseCountCache and hold
 * only for the change stamp they were taken under, so a stamp is read before the query it vouches
 * for. AnswerWriter remembers whether output has begun, which an error outcome passes on to the
 * caller.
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
const std::string kDescribable =
    std::string("length(Title) > 0 AND ") + catalog::kCatalogClassCondition;

// The rest of the 13 columns a row statement must deliver, for statements
// whose figures travel in Key and ParentKey.
constexpr std::string_view kFillerColumns =
    ", NULL, NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0";

// Makes a statement fit to stand inside parentheses as a subquery, where a closing semicolon would
// be a syntax error: "SELECT 1; " becomes "SELECT 1". Only semicolons and blanks are taken off the
// end, so one followed by a line feed would stay.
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

// Callers pass the wanted sort to read rows and 0 to count them. Plans for groups and for a single
// key have no row list and give none, which each caller must check before using the text.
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
            // An empty text means there is no statement for this field and class; it must not
            // reach the catalog as a query.
            if (text.empty())
                return std::nullopt;
            return RowStatement{std::move(text), plan.Value};
        }
        default:
            return std::nullopt;
    }
}

// The result may be null when the query could not be run, so callers test it before touching a
// row. The parameter, when there is one, fills the statement's single placeholder.
std::unique_ptr<catalog::CatalogRowSet> Run(catalog::CatalogStore& catalog, const std::string& text,
                                            const std::optional<std::string>& parameter) {
    if (parameter)
        return catalog.RunRowQuery(text, {*parameter});
    return catalog.RunRowQuery(text);
}

// A number that changes whenever the catalog's rows change: the changes made
// through the store's connection and the commits of any other connection.
std::optional<int64_t> ChangeStamp(catalog::CatalogStore& catalog) {
    return catalog.ChangeStamp();
}

// The two figures a counting statement delivers in Key and ParentKey, kept
// until the catalog changes.
std::optional<BrowseCountCache::Counts> CountFigures(catalog::CatalogStore& catalog,
                                                     BrowseCountCache& cache,
                                                     const std::string& text,
                                                     const std::optional<std::string>& parameter) {
    // The parameter is part of the key because the same text serves many containers: the children
    // of 5 and of 7 differ only in the bound value.
    const std::string key = text + '\n' + parameter.value_or("");
    // Read before the count runs. If the catalog changes in between, the figures are filed under
    // the older stamp and the next lookup, with the newer one, misses them instead of serving them
    // as current.
    const std::optional<int64_t> stamp = ChangeStamp(catalog);
    BrowseCountCache::Counts counts;
    if (stamp && cache.Find(key, *stamp, counts))
        return counts;
    auto row = Run(catalog, text, parameter);
    if (!row)
        return std::nullopt;
    // The row is read without an AtEnd test because the counting statements are aggregates without
    // an outer GROUP BY, which deliver exactly one row even over an empty table.
    counts.Rows = row->Row().Key;
    counts.Describable = row->Row().ParentKey;
    // Without a stamp nothing could tell when the figures go stale, so they are used once and not
    // kept.
    if (stamp)
        cache.Store(key, *stamp, counts);
    return counts;
}

// Gives two figures for a list: Rows, how many it holds, and Describable, how many of those can be
// written. Five rows, one of them with an empty title, give 5 and 4. total() is used since it
// yields 0 over no rows, where sum() yields NULL, and it skips the NULL that a NULL title makes of
// the condition. The unordered statement is enough, as order does not change a count, and it lets
// every sort order share one cached result.
std::optional<BrowseCountCache::Counts> CountRows(catalog::CatalogStore& catalog,
                                                  BrowseCountCache& cache,
                                                  const RowStatement& unordered) {
    const std::string text = "SELECT count(*), total(" + std::string(kDescribable) + ")" +
                             std::string(kFillerColumns) + " FROM (" +
                             WithoutSemicolon(unordered.Text) + ");";
    return CountFigures(catalog, cache, text, unordered.Parameter);
}

// Compares as the catalog's NOCASE collation does: ASCII letters without
// regard to case, every other byte as it is.
struct NoCaseLess {
    // Both the fold and the comparison work on unsigned bytes: where char is signed, bytes from
    // 0x80 on would otherwise sort before the ASCII letters. "Abba" and "ABBA" are neither less
    // than the other, so they are one key in the map.
    bool operator()(const std::string& a, const std::string& b) const {
        const auto fold = [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
        };
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [&](char x, char y) { return fold(static_cast<unsigned char>(x)) < fold(y); });
    }
};

// The rows of no title (which cannot be described) in each group of a group
// category, by value: a group container counts what its own Browse lists.
std::map<std::string, int32_t, NoCaseLess> UntitledByGroup(catalog::CatalogStore& catalog,
                                                           const QueryPlan& plan,
                                                           const char* column) {
    // The columns are placed by what the row set reads from them: the count arrives in Key and the
    // group's value in Title, third of the 13.
    const std::string untitledText = "SELECT count(*), 0, " + std::string(column) +
                                     ", NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0 FROM "
                                     "MediaItems WHERE (Class=" +
                                     std::to_string(plan.Class) +
                                     ") AND (Title IS NULL OR Title = '') GROUP BY " + column + ";";
    std::map<std::string, int32_t, NoCaseLess> untitled;
    auto rows = catalog.RunRowQuery(untitledText);
    // A query that failed leaves the map empty, and the group counts then stay uncorrected rather
    // than failing the Browse.
    for (; rows && !rows->AtEnd(); rows->MoveNext())
        untitled[rows->Row().Title] = rows->Row().Key;
    return untitled;
}

// The group containers of a group category in the window: the catalog's
// groups in the order and with the values its group statement gives (that
// statement runs unchanged inside), those of an empty value left out (they
// form no container), each counting what its own Browse lists. The first
// page is read from the catalog, a later one from a kept listing of the
// groups. Rows marked as playlists are not looked for: the server never
// marks one, and finding them would mean reading every row of the class
// instead of its index.
std::optional<std::vector<catalog::GroupRow>> GroupWindow(catalog::CatalogStore& catalog,
                                                          BrowseCountCache& cache,
                                                          const QueryPlan& plan,
                                                          uint32_t startingIndex, uint32_t count) {
    const char* column = statements::GroupFieldColumn(plan.Field);
    const std::string groups = statements::SelectGroups(plan.Field, plan.Class);
    if (column == nullptr || groups.empty())
        return std::nullopt;
    // The comparison with '' drops NULL values too, since it yields NULL for them. The count
    // stands first and the value second because a kept listing hands them back as Key and Value;
    // the direct query below wraps the same text and spreads it over the 13 columns.
    const std::string listed = "SELECT CountOfMediaItems, " + std::string(column) + " FROM (" +
                               WithoutSemicolon(groups) + " LIMIT -1) WHERE " + column + " <> ''";
    const std::optional<int64_t> stamp = ChangeStamp(catalog);
    std::vector<catalog::GroupRow> window;
    // Serves both sources, the kept listing and the direct query, because each delivers the value
    // in Title and the count in Key. A null row set adds nothing.
    const auto take = [&](catalog::CatalogRowSet* rows) {
        for (; rows && !rows->AtEnd(); rows->MoveNext())
            window.push_back(catalog::GroupRow{rows->Row().Title, false, rows->Row().Key});
    };
    // The first page comes from the listing only when one is at hand.
    bool read = false;
    if (stamp) {
        // The last argument allows a listing to be made only for a later page; at index 0 an
        // existing one is used but none is built. The rows are taken inside this block, while
        // `kept` still holds the listing lock.
        KeptWindow kept = ReadKeptWindow(catalog, cache, ListingKind::kGroups, listed + ";", {},
                                         *stamp, startingIndex, count, startingIndex > 0);
        read = kept.Listed;
        take(kept.Rows.get());
    }
    // Reached without a stamp, with no listing at hand for the first page, or when filling one
    // failed or the catalog changed during it.
    if (!read) {
        // The order follows the placeholders, LIMIT before OFFSET; swapped, a page of 10 from 200
        // would become 200 groups from 10.
        const std::vector<catalog::QueryValue> bounds{int64_t{count}, int64_t{startingIndex}};
        auto rows =
            catalog.RunRowQuery("SELECT CountOfMediaItems, 0, " + std::string(column) +
                                    ", NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0 FROM (" +
                                    listed + ") LIMIT ? OFFSET ?;",
                                bounds);
        take(rows.get());
    }
    // Spares the grouping query over the class when there is no count to correct.
    if (window.empty())
        return window;
    const auto untitled = UntitledByGroup(catalog, plan, column);
    for (catalog::GroupRow& group : window) {
        // A group of 12 rows with 2 untitled ones is written with 10. The two figures come from
        // separate statements, so a change between them could make the second larger; the floor of
        // 0 keeps the count from going negative.
        if (auto found = untitled.find(group.Value); found != untitled.end())
            group.Count = std::max(0, group.Count - found->second);
    }
    return window;
}

// The number of group containers a group category lists.
std::optional<uint32_t> CountGroups(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                                    const QueryPlan& plan) {
    const char* column = statements::GroupFieldColumn(plan.Field);
    if (column == nullptr)
        return std::nullopt;
    // The inner query yields one row for each distinct non-empty value and the outer one counts
    // them, so the number of groups arrives in Rows, and Describable is a constant 0 that must not
    // be read here.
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
    // Returning none, here and below, makes WithListedCount leave the description's own count as
    // it is.
    if (container.ClassCode == ClassCodeOfCatalogClass(catalog::kClassPlaylistContainer))
        return std::nullopt;
    const std::optional<ObjectRef> listed = ParseObjectID(container.Id);
    if (!listed)
        return std::nullopt;
    // The container's identifier is planned as if a client had asked for its children, so the
    // count follows the same path as the list itself. A category then counts its groups, anything
    // else its rows.
    const QueryPlan plan = PlanQuery(*listed, BrowseKind::Children, 0);
    if (plan.Op == Operation::SelectGroups)
        return CountGroups(catalog, cache, plan);
    const std::optional<RowStatement> unordered = RowStatementOf(plan, 0);
    if (!unordered)
        return std::nullopt;
    const std::optional<BrowseCountCache::Counts> counts = CountRows(catalog, cache, *unordered);
    if (!counts)
        return std::nullopt;
    // Describable rather than Rows, because WriteRowList gives that figure as TotalMatches.
    return static_cast<uint32_t>(counts->Describable);
}

// True when the request names a container that exists, so that a children
// request listing nothing is an empty container rather than an unknown one.
bool ContainerExists(catalog::CatalogStore& catalog, const ObjectRef& request) {
    int32_t key;
    // Forms 0 and 1 carry the container's key directly. Form 3 has a row of its own only when it
    // names a bare category; with a name it stands for a group, which exists only through its
    // rows, so an empty one counts as unknown.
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
    // The key may belong to an item, hence the class test as well as the test for a row.
    auto row = catalog.SelectByKey(key);
    return row && catalog::IsContainerClass(row->Row().Class);
}

// `countChildren` must hold a callable: it is called for every container without a test, and an
// empty std::function would throw.
ObjectDescription WithListedCount(ObjectDescription object, const ChildCounter& countChildren) {
    if (IsContainerCode(object.ClassCode)) {
        if (const std::optional<uint32_t> count = countChildren(object))
            object.ChildCount = *count;
    }
    return object;
}

// The window of a kept listing (a window far into the list), or none when no
// listing could be had.
std::optional<WindowOutcome> WriteListedWindow(catalog::CatalogStore& catalog,
                                               BrowseCountCache& cache,
                                               const RowWindowStatements& statements, int64_t stamp,
                                               uint32_t startingIndex, int64_t expected,
                                               const RowWriter& write) {
    // `kept` has to outlive the loop, since it holds the lock that stops another request from
    // refilling the table under these rows.
    KeptWindow kept = ReadKeptWindow(catalog, cache, ListingKind::kRows, statements.Listing,
                                     statements.Parameters, stamp, startingIndex,
                                     static_cast<uint32_t>(expected), true, statements.ListingName);
    if (!kept.Listed)
        return std::nullopt;
    WindowOutcome outcome;
    for (; kept.Rows && !kept.Rows->AtEnd(); kept.Rows->MoveNext()) {
        kept.Rows->Normalize();
        if (write(kept.Rows->Row()))
            ++outcome.Written;
    }
    // Fewer rows than were counted is legitimate if the catalog changed meanwhile, and an error
    // otherwise. Rows that `write` refused are missing from Written too, so they count towards the
    // shortfall.
    if (outcome.Written < expected && !ChangedMeanwhile(catalog, stamp))
        outcome.ErrorCode = kInternalErrorCode;
    return outcome;
}

// The window read by position from the list's own statement: LIMIT and
// OFFSET are bound, so that one prepared statement serves every page.
WindowOutcome WriteOffsetWindow(catalog::CatalogStore& catalog,
                                const RowWindowStatements& statements, std::optional<int64_t> stamp,
                                uint32_t startingIndex, int64_t expected, const RowWriter& write) {
    // The list's own parameters come first because its placeholders stand in the inner query,
    // ahead of the LIMIT and OFFSET added around it.
    std::vector<catalog::QueryValue> values = statements.Parameters;
    values.emplace_back(expected);
    values.emplace_back(int64_t{startingIndex});
    WindowOutcome outcome;
    auto rows = catalog.RunRowQuery(statements.Window, values);
    if (!rows) {
        // The rows counted a moment ago are gone: deleted meanwhile, or the
        // statement failed.
        if (!ChangedMeanwhile(catalog, stamp))
            outcome.ErrorCode = kInternalErrorCode;
        return outcome;
    }
    for (; !rows->AtEnd(); rows->MoveNext()) {
        rows->Normalize();
        if (write(rows->Row()))
            ++outcome.Written;
    }
    rows->Close();
    // Nothing changed the catalog, so the rows stopped because a step failed.
    if (outcome.Written < expected && !ChangedMeanwhile(catalog, stamp))
        outcome.ErrorCode = kInternalErrorCode;
    return outcome;
}

// A children request of a row list: an empty list (an empty container, or no
// container at all), a window past its end, or the rows of the window.
BrowseOutcome WriteRowList(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                           const ObjectRef& request, const QueryPlan& plan, FilterMask mask,
                           uint32_t startingIndex, uint32_t requestedCount,
                           const ResourceProducer& producers,
                           std::span<const Ipv4Address> addresses,
                           const ChildCounter& countChildren, AnswerWriter& writer) {
    const std::optional<RowStatement> ordered = RowStatementOf(plan, plan.Sort);
    const std::optional<RowStatement> unordered = RowStatementOf(plan, 0);
    if (!ordered || !unordered)
        return Failed(writer, kNoSuchObjectCode);
    // Taken before the count so that a change at any point from here to the last row of the window
    // is noticed when the window turns out short.
    const std::optional<int64_t> stampBefore = ChangeStamp(catalog);
    const std::optional<BrowseCountCache::Counts> counts = CountRows(catalog, cache, *unordered);
    if (!counts)
        return Failed(writer, kInternalErrorCode);
    // Rows decides here, not Describable: a list holding only untitled rows does exist and is
    // answered further down with a total of 0, without looking the container up.
    if (counts->Rows == 0) {
        if (!ContainerExists(catalog, request))
            return Failed(writer, kNoSuchObjectCode);
        return Answered(writer, {});
    }

    BrowseCounts result;
    result.TotalMatches = static_cast<uint32_t>(counts->Describable);
    // A window past the end is no error; the answer still carries the total, with nothing
    // returned.
    if (counts->Describable <= startingIndex)
        return Answered(writer, result);
    // With 120 describable rows and a start of 100, 20 are available: a request for 50 expects 20,
    // one for 5 expects 5, and 0 asks for all 20. The test above keeps `available` at 1 or more.
    const int64_t available = counts->Describable - startingIndex;
    const int64_t expected =
        requestedCount == 0 ? available : std::min<int64_t>(available, requestedCount);

    // The catalog's own statement runs unchanged inside: the subquery's LIMIT
    // keeps SQLite from merging or rewriting it, so rows come in its order.
    const std::string source =
        "(" + WithoutSemicolon(ordered->Text) + " LIMIT -1) WHERE " + std::string(kDescribable);
    // Two forms of one list: Window reads whole rows by position, while Listing collects only keys
    // in order, to be joined back to their rows later. Both filter by the same condition as the
    // count, so positions and total agree.
    RowWindowStatements statements;
    statements.Window = "SELECT * FROM " + source + " LIMIT ? OFFSET ?;";
    statements.Listing = "SELECT Key, NULL FROM " + source + ";";
    if (ordered->Parameter)
        statements.Parameters.emplace_back(*ordered->Parameter);

    ObjectRef described = request;
    const WindowOutcome window = WriteWindowRows(
        catalog, cache, statements, stampBefore, startingIndex, expected,
        [&](const catalog::CatalogRow& row) {
            // `described` is one copy reused for each row; only the item key changes, the rest of
            // the request still tells through which container the row was reached.
            described.ItemKey = static_cast<uint32_t>(row.Key);
            const SerializedObject out = SerializeObject(
                WithListedCount(
                    DescribeRow(row, described, BrowseKind::Children, producers, addresses),
                    countChildren),
                mask);
            if (!out.Ok()) {
                platform::Trace(
                    "void ContentDirectoryServer::Handle_OnQuery() failed to serialize object "
                    "%d. Reason=%d.\r\n",
                    row.Key, out.Reason);
                return false;
            }
            // The text leaves for the sink at once, so an error found later in the window cannot
            // take it back; Failed then reports the answer as begun.
            writer.Object(out.Text);
            return true;
        });
    if (window.ErrorCode != 0)
        return Failed(writer, window.ErrorCode);
    result.NumberReturned = window.Written;
    return Answered(writer, result);
}

}  // namespace

// An entry under another stamp counts as absent and leaves `counts` untouched. It is not removed
// here; the Store that follows the new count overwrites it.
bool BrowseCountCache::Find(const std::string& key, int64_t stamp, Counts& counts) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.Stamp != stamp)
        return false;
    counts = found->second.Value;
    return true;
}

void BrowseCountCache::Store(const std::string& key, int64_t stamp, Counts counts) {
    std::lock_guard lock(mutex_);
    // A full cache is emptied as a whole when a new key arrives, which costs some recounting but
    // bounds its size. Refreshing a key that is already present does not trigger this.
    if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end())
        entries_.clear();
    entries_[key] = Entry{stamp, counts};
}

std::optional<int> BrowseCountCache::FindListing(const std::string& key, int64_t stamp) {
    std::lock_guard lock(mutex_);
    for (int slot = 0; slot < catalog::CatalogStore::kListingSlots; ++slot) {
        Listing& listing = slots_[slot];
        // An empty key marks a slot that holds no usable listing. A match also renews the slot's
        // last use, which keeps it from being the next one claimed.
        if (!listing.Key.empty() && listing.Stamp == stamp && listing.Key == key) {
            listing.LastUse = ++uses_;
            return slot;
        }
    }
    return std::nullopt;
}

// Picks the slot used longest ago, the lowest on a tie, and forgets its entry before the table is
// refilled. If the fill then fails, no key points at a half-written table; StoreListing names the
// slot only once it has succeeded.
int BrowseCountCache::ClaimListing() {
    std::lock_guard lock(mutex_);
    int oldest = 0;
    for (int slot = 1; slot < catalog::CatalogStore::kListingSlots; ++slot) {
        if (slots_[slot].LastUse < slots_[oldest].LastUse)
            oldest = slot;
    }
    slots_[oldest] = Listing{};
    slots_[oldest].LastUse = ++uses_;
    return oldest;
}

void BrowseCountCache::StoreListing(const std::string& key, int64_t stamp, int slot) {
    std::lock_guard lock(mutex_);
    slots_[slot] = Listing{key, stamp, ++uses_};
}

// Finds or makes a listing and reads the positions after `start`, at most `count` of them. Listed
// false means that the caller must read another way; Listed true with null Rows means that the
// listing exists but the read failed. The returned window carries the listing lock, so its rows
// must be consumed before it is dropped.
KeptWindow ReadKeptWindow(catalog::CatalogStore& catalog, BrowseCountCache& cache, ListingKind kind,
                          const std::string& select, std::span<const catalog::QueryValue> values,
                          int64_t stamp, uint32_t start, uint32_t count, bool make,
                          const std::string& name) {
    KeptWindow window;
    window.Lock = std::unique_lock(cache.ListingLock());
    // A given name replaces both the text and the values in the key, so it must by itself tell
    // apart any two listings that differ.
    std::string key = name.empty() ? select : name;
    for (const catalog::QueryValue& value :
         name.empty() ? values : std::span<const catalog::QueryValue>()) {
        // The kind mark and the length keep values from running together: 5 adds "\n#5" and the
        // text "ab" adds "\n$2:ab", so a text that itself holds a line feed cannot pass for two
        // values.
        if (const auto* number = std::get_if<int64_t>(&value)) {
            key += "\n#" + std::to_string(*number);
        } else {
            const std::string& text = std::get<std::string>(value);
            key += "\n$" + std::to_string(text.size()) + ":" + text;
        }
    }
    std::optional<int> slot = cache.FindListing(key, stamp);
    if (!slot && !make)
        return window;
    if (!slot) {
        const int claimed = cache.ClaimListing();
        // If the catalog changed during the fill, the table may not match `stamp`. It is then left
        // unnamed, and the caller falls back.
        if (catalog.FillListing(claimed, select, values) < 0 || ChangedMeanwhile(catalog, stamp))
            return window;
        cache.StoreListing(key, stamp, claimed);
        slot = claimed;
    }
    const std::string table = catalog::CatalogStore::ListingTable(*slot);
    // The table's rowid serves as the position in the list. For rows the join fetches current data
    // by key, so a row deleted since the fill simply drops out; for groups the listing already
    // holds count and value, padded to 13 columns.
    const std::string read =
        kind == ListingKind::kRows
            ? "SELECT m.* FROM " + table +
                  " AS l JOIN MediaItems AS m ON m.Key = l.Key WHERE l.rowid > ? AND l.rowid <= "
                  "? ORDER BY l.rowid;"
            : "SELECT Key, 0, Value, NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0 FROM " + table +
                  " WHERE rowid > ? AND rowid <= ? ORDER BY rowid;";
    // Positions start at 1, so a start of 200 and a count of 50 read rowids 201 to 250. The sum is
    // made in 64 bits and cannot wrap.
    const std::vector<catalog::QueryValue> bounds{int64_t{start}, int64_t{start} + count};
    window.Listed = true;
    window.Rows = catalog.RunRowQuery(read, bounds);
    return window;
}

std::optional<int64_t> CatalogChangeStamp(catalog::CatalogStore& catalog) {
    return ChangeStamp(catalog);
}

void AnswerWriter::Object(std::string_view text) {
    Begin();
    sink_.Object(text);
}

// Runs the sink's Begin at most once, before the first object. The flag is set even if the sink
// has no Begin, so Begun() still tells that output has started.
void AnswerWriter::Begin() {
    if (!begun_ && sink_.Begin)
        sink_.Begin();
    begun_ = true;
}

// Begins the answer even when no object was written, so an empty result still gets its opening.
BrowseOutcome Answered(AnswerWriter& writer, BrowseCounts counts) {
    writer.Begin();
    BrowseOutcome outcome;
    outcome.Begun = true;
    outcome.Counts = counts;
    return outcome;
}

// Does not begin the answer. Begun tells the caller whether a plain error can still be sent or
// part of the answer has already gone out.
BrowseOutcome Failed(const AnswerWriter& writer, int code) {
    BrowseOutcome outcome;
    outcome.ErrorCode = code;
    outcome.Begun = writer.Begun();
    return outcome;
}

// False also when either stamp is missing: change cannot be shown then, and a short window is
// treated as a failure.
bool ChangedMeanwhile(catalog::CatalogStore& catalog, std::optional<int64_t> before) {
    const std::optional<int64_t> now = catalog.ChangeStamp();
    return before && now && *now != *before;
}

WindowOutcome WriteWindowRows(catalog::CatalogStore& catalog, BrowseCountCache& cache,
                              const RowWindowStatements& statements, std::optional<int64_t> stamp,
                              uint32_t startingIndex, int64_t expected, const RowWriter& write) {
    // OFFSET makes SQLite step over every skipped row, so deep windows go by a listing's positions
    // instead. A listed outcome is final even with an error code, because some of its rows may
    // already have been written and a second reading would repeat them.
    if (startingIndex >= kListingStart && stamp) {
        if (std::optional<WindowOutcome> listed = WriteListedWindow(
                catalog, cache, statements, *stamp, startingIndex, expected, write))
            return *listed;
    }
    return WriteOffsetWindow(catalog, statements, stamp, startingIndex, expected, write);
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
    AnswerWriter writer(sink);
    const ChildCounter countChildren = [&](const ObjectDescription& container) {
        return CountListedChildren(catalog, cache, container);
    };
    const bool namesItem = request.Form == 2 || request.Form == 4 || request.Form == 5;
    // Tested before existence, so asking for the children of an item form gives this error whether
    // or not the item exists.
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
            return WriteRowList(catalog, cache, request, plan, mask, startingIndex, requestedCount,
                                producers, addresses, countChildren, writer);
        case Operation::SelectGroups: {
            const std::optional<uint32_t> total = CountGroups(catalog, cache, plan);
            if (!total)
                return Failed(writer, kInternalErrorCode);
            BrowseCounts result;
            result.TotalMatches = *total;
            if (*total <= startingIndex)
                return Answered(writer, result);
            const uint32_t available = *total - startingIndex;
            const uint32_t expected =
                requestedCount == 0 ? available : std::min(available, requestedCount);
            const std::optional<std::vector<catalog::GroupRow>> groups =
                GroupWindow(catalog, cache, plan, startingIndex, expected);
            if (!groups)
                return Failed(writer, kInternalErrorCode);
            // Every group of a value serializes: its title is that value.
            for (const catalog::GroupRow& group : *groups) {
                // No child counter is needed here: GroupWindow has already corrected the count.
                const SerializedObject out = SerializeObject(DescribeGroup(group, request), mask);
                if (out.Ok()) {
                    writer.Object(out.Text);
                    ++result.NumberReturned;
                }
            }
            return Answered(writer, result);
        }
        case Operation::SelectGroup: {
            // A group has no row of its own, so its metadata is made from its children: the same
            // request is planned as a children request and counted. No rows at all means that
            // there is no such group, while rows that are all untitled give a group with a count
            // of 0.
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
    // Only a single-key plan gets this far, so no rows means that the key names nothing.
    if (!result.Rows)
        return Failed(writer, kNoSuchObjectCode);
    const BrowseCounts counts = WriteResultObjects(
        result, request, kind, mask, startingIndex, requestedCount, producers, addresses,
        [&](std::string_view text) { writer.Object(text); }, countChildren);
    return Answered(writer, counts);
}

}  // namespace kivo::contentdirectory
