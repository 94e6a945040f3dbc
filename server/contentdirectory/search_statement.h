#pragma once

// A Search turned into SQL: the criteria tree and the searched container's
// scope become the statements that count the matching rows, list their keys
// in order, and read one window of them. Every value of the request is
// bound as a parameter; the texts composed here hold only column names,
// operators and class codes.
//
// What a Search finds is the catalog's own objects: items (classes 4 to 7)
// and folders (1, and playlist containers 2), each as BrowseMetadata of its
// own key describes it (id its key, parentID its parent's key, no refID).
// The fixed containers and the group containers of the categories are
// never found. A row without a title is left out, as Browse leaves it out.
//
// A condition on a property that an object does not carry is false (dc:creator
// of an item without creator, res@size of a folder, any test of @refID); "exists"
// tells whether it carries it. Texts compare as the catalog compares them:
// without regard to ASCII letter case, "contains" as a substring. Numbers
// compare as numbers, res@duration in milliseconds.
//
// Pure functions over values; callable from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/catalog_row.h"
#include "server/catalog/key_set.h"
#include "server/contentdirectory/search_criteria.h"

namespace kivo::contentdirectory {

// The rows a searched container holds below itself.
struct SearchScope {
    enum class Kind {
        Everything,  // every item and folder (the root)
        Subtree,     // the rows below the container Key, however deep (folders)
        Items,       // items, no playlist rows (the category containers)
    };
    Kind Type = Kind::Everything;
    int32_t Key = 0;    // Subtree
    int32_t Class = 0;  // Items: 0 for every item class, else only this class
    // Items: only rows whose field is not empty (a group category), or,
    // with a value, equals it (one group).
    std::optional<catalog::GroupField> Field;
    std::optional<std::string> Value;

    bool operator==(const SearchScope&) const = default;
};

// The name of the query function that reads an item's stored metadata line
// (ItemValue), and its selectors.
inline constexpr std::string_view kItemValueFunction = "kivo_item_value";
enum ItemValueSelector : int64_t {
    kItemValueSize = 1,
    kItemValueDuration = 2,  // seconds
    kItemValueTrack = 3,
    kItemValueDate = 4,
};

// The value of an item's property as its description carries it, read from
// its stored metadata line; nothing when the description has none (a size
// below 0, a duration below 0, a track number below 1, an empty date).
catalog::QueryFunctionValue ItemValue(std::string_view storedLine, int64_t selector);

struct SearchStatements {
    std::string Count;  // one row: the number of matches in Key
    // The number of matches when the key sets of the criteria tell it
    // without a statement (see SearchOptions::ShortTexts).
    std::optional<int64_t> KnownCount;
    std::string Keys;    // the keys of all matches in order (Key; the other columns filler)
    std::string Window;  // the matching rows in order; its last two "?" take LIMIT and OFFSET
    std::vector<catalog::QueryValue> Parameters;  // bound in order to each statement
};

struct SearchOptions {
    // Whether the catalog carries SearchText (search_index.h), so that
    // "contains" of three or more characters is looked up in it.
    bool TextIndex = false;
    // The keys of the rows a search can find whose field contains a text
    // of one or two characters (CatalogStore::KeysContaining); none, or no
    // function, and the texts are compared row by row. A "contains" answered
    // so tests the key instead of the text, and criteria made of such
    // conditions alone, joined by "and" and "or", are counted from the sets
    // when they search everything.
    std::function<std::shared_ptr<const catalog::KeySet>(catalog::GroupField, std::string_view)>
        ShortTexts;
    // Below this many keys a key set is handed to SQLite as the list of its
    // keys, which a statement reads row by row, rather than as a set tested
    // at every row it walks: few matches are found faster from their keys,
    // many by walking an index in the order asked for until the window is full.
    int64_t ListedKeys = 1000;
};

// The statements of a search in the scope, in the order of the sort word
// (ties in key order).
SearchStatements ComposeSearch(const SearchCriteria& criteria, const SearchScope& scope,
                               catalog::SortSpec sort, const SearchOptions& options);

// The catalog classes whose UPnP class text meets a upnp:class condition.
std::vector<int32_t> ClassesMeeting(const SearchCondition& condition);

}  // namespace kivo::contentdirectory
