#pragma once

// The SearchCriteria argument of a Search, taken apart into a tree of
// conditions. The grammar is the UPnP ContentDirectory's:
//
//   criteria  := "*" | orExp
//   orExp     := andExp { "or" andExp }          ("and" binds tighter)
//   andExp    := primary { "and" primary }
//   primary   := "(" orExp ")" | property op quotedValue | property "exists" bool
//   op        := "=" | "!=" | "<" | "<=" | ">" | ">=" |
//                "contains" | "doesNotContain" | "derivedfrom"
//   bool      := "true" | "false"
//
// A quoted value escapes its quote and backslash as \" and \\; any other
// backslash is an error. Blanks (space, tab, line feed, vertical tab, form
// feed, carriage return) separate the parts; the symbolic operators need
// none around them. Words (operators, "and", "or", "true", "false") and
// property names are read without regard to letter case. An empty criteria
// text means everything, as "*" does.
//
// A criteria text is refused when it breaks the grammar, names a property
// the server does not search (SearchCapabilities lists them), applies
// "derivedfrom" to anything but upnp:class or a text operator to a number,
// compares a number with a value that is not one, nests parentheses deeper
// than kMaxSearchDepth or holds more than kMaxSearchConditions conditions.
//
// Pure functions over values; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::contentdirectory {

// The properties a Search may test.
enum class SearchProperty {
    Title,        // dc:title
    Creator,      // dc:creator
    Artist,       // upnp:artist (the creator column, as dc:creator)
    Album,        // upnp:album
    Genre,        // upnp:genre
    Class,        // upnp:class
    Date,         // dc:date of an item
    Size,         // res@size, bytes
    Duration,     // res@duration, compared in milliseconds
    Id,           // @id
    ParentId,     // @parentID
    RefId,        // @refID
    TrackNumber,  // upnp:originalTrackNumber
};

enum class SearchOperator {
    Equal,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    Contains,
    DoesNotContain,
    DerivedFrom,
    Exists,
};

// The property names in the order SearchCapabilities lists them.
struct SearchPropertyName {
    std::string_view Name;
    SearchProperty Property;
};
extern const std::vector<SearchPropertyName> kSearchProperties;

// "dc:title,dc:creator,...": every property of kSearchProperties.
std::string SearchCapabilitiesText();

// True for the properties compared as numbers (res@size, res@duration,
// upnp:originalTrackNumber).
bool IsNumericProperty(SearchProperty property);

// One condition: property, operator and value.
struct SearchCondition {
    SearchProperty Property = SearchProperty::Title;
    SearchOperator Operator = SearchOperator::Equal;
    std::string Value;    // the unescaped text of the quoted value
    int64_t Number = 0;   // the value of a numeric property (Duration: milliseconds)
    bool Exists = false;  // the boolean of "exists"

    bool operator==(const SearchCondition&) const = default;
};

// A node of the tree: one condition, or the conjunction or disjunction of
// two or more nodes.
struct SearchNode {
    enum class Kind { Condition, And, Or };
    Kind Type = Kind::Condition;
    SearchCondition Condition;         // Kind::Condition
    std::vector<SearchNode> Children;  // Kind::And, Kind::Or

    bool operator==(const SearchNode&) const = default;
};

inline constexpr std::size_t kMaxSearchDepth = 32;
inline constexpr std::size_t kMaxSearchConditions = 64;

struct SearchCriteria {
    bool Everything = false;  // "*": Root is unused
    SearchNode Root;

    bool operator==(const SearchCriteria&) const = default;
};

struct ParsedSearchCriteria {
    std::optional<SearchCriteria> Criteria;  // none when refused
    std::string Error;                       // why, for the trace
    std::size_t Position = 0;                // byte offset where it went wrong
};

ParsedSearchCriteria ParseSearchCriteria(std::string_view text);

// The milliseconds of a duration text: "H+:MM:SS" with an optional fraction
// ".F+" or ".F0/F1" (as res@duration is written), or whole seconds "S+".
std::optional<int64_t> ParseDurationMilliseconds(std::string_view text);

}  // namespace kivo::contentdirectory
