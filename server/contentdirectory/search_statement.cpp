/*
 * Turns a criteria tree and a container's scope into three SQL statements over MediaItems: the
 * count, the ordered keys and the rows of one window. ComposeSearch writes the scope's condition,
 * then a Composer walks the tree and appends SQL text and bound values in step, so the values must
 * be pushed in the order of their ? marks. On the way, conditions answered by key sets are joined
 * through the "and" and "or" nodes; when sets answer the whole tree in a search of everything, the
 * count is known without SQL and the condition shrinks to a test of the key. ItemValue serves the
 * finished statements, reading one value out of a row's stored line.
 */
#include "server/contentdirectory/search_statement.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "server/catalog/catalog_statements.h"
#include "server/catalog/key_set.h"
#include "server/catalog/search_index.h"
#include "server/catalog/stored_metadata_line.h"
#include "server/contentdirectory/didl_lite.h"

namespace kivo::contentdirectory {
namespace {

// The catalog classes a Search can find.
constexpr int32_t kFoundClasses[] = {catalog::kClassFolder, catalog::kClassPlaylistContainer,
                                     catalog::kClassImage,  catalog::kClassAudio,
                                     catalog::kClassVideo,  catalog::kClassOther};
// Classes writes a plain 1 when all of kFoundClasses meet a condition, which is right only while
// the scope lets no other class through. The array and this condition therefore have to name the
// same classes.
constexpr std::string_view kFoundClassList = catalog::kFoundClassCondition;
constexpr std::string_view kIsItem = catalog::kItemClassCondition;
// A row that Browse can describe (browse_window.cpp counts the same way).
constexpr std::string_view kDescribable = "length(Title) > 0";

// Pads the count and key statements to thirteen columns: the value wanted, a 0, and these eleven
// constants.
constexpr std::string_view kFillerColumns =
    ", NULL, NULL, NULL, NULL, 0, 0, NULL, NULL, 0, NULL, 0";

// Folds ASCII letters only, as SQLite's NOCASE does, and leaves the bytes of longer UTF-8
// characters alone.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The number of characters of a UTF-8 text (bytes that do not continue one).
size_t Characters(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // For "é", the bytes C3 A9, the first masks to C0 and counts, the second masks to 80 and
        // does not, so the result is 1.
        return (static_cast<unsigned char>(c) & 0xC0u) != 0x80u;
    }));
}

// A LIKE pattern finding the text anywhere, with "\" escaping the wildcards.
std::string ContainsPattern(std::string_view text) {
    std::string pattern = "%";
    for (char c : text) {
        // The text 50%_a becomes %50\%\_a%, so its own % and _ match only themselves. The
        // statements must say ESCAPE '\' for this to hold.
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// An FTS5 query for the phrase in one column: quotes doubled inside it.
std::string PhraseQuery(std::string_view column, std::string_view text) {
    std::string query(column);
    query += " : \"";
    // For the column Title and the text a"b the query is Title : "a""b".
    for (char c : text) {
        if (c == '"')
            query += '"';
        query += c;
    }
    query += '"';
    return query;
}

// A decimal key as identifiers write it; none for any other text.
std::optional<int64_t> KeyOfIdentifier(std::string_view text) {
    // Unsigned, so that from_chars takes no sign either.
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    // Accepts only the one spelling an identifier has: "7" gives 7, while "007" and "2147483648",
    // one above the 32-bit maximum, give none. Ten digits cannot overflow the 64-bit value, so
    // checking where from_chars stopped is enough.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0') ||
        std::from_chars(text.data(), end, value).ptr != end ||
        value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    return static_cast<int64_t>(value);
}

std::string_view ComparisonOf(SearchOperator op) {
    switch (op) {
        case SearchOperator::Equal:
            return " = ";
        case SearchOperator::NotEqual:
            return " <> ";
        case SearchOperator::Less:
            return " < ";
        case SearchOperator::LessEqual:
            return " <= ";
        case SearchOperator::Greater:
            return " > ";
        case SearchOperator::GreaterEqual:
            return " >= ";
        default:
            return " = ";
    }
}

// Names the field for the ShortTexts lookup, as ColumnOf names the SQL column; the two must agree
// for each text property, or the key set would answer for another column than the SQL does.
catalog::GroupField FieldOf(SearchProperty property) {
    switch (property) {
        case SearchProperty::Creator:
        case SearchProperty::Artist:
            return catalog::GroupField::Creator;
        case SearchProperty::Album:
            return catalog::GroupField::Album;
        case SearchProperty::Genre:
            return catalog::GroupField::Genre;
        default:
            return catalog::GroupField::Title;
    }
}

// A JSON array of the keys, for json_each.
std::string KeyList(const catalog::KeySet& keys) {
    // The keys 3 and 7 give [3,7], and an empty set gives []. The whole list is bound as one
    // value, so the number of ? marks does not depend on the number of keys.
    std::string list = "[";
    for (int64_t key : keys.Keys()) {
        if (list.size() > 1)
            list += ',';
        list += std::to_string(key);
    }
    return list + "]";
}

// Call it for the text properties only: TextColumn takes a std::string, which must not be built
// from the null returned for the others.
const char* ColumnOf(SearchProperty property) {
    switch (property) {
        case SearchProperty::Title:
            return "Title";
        case SearchProperty::Creator:
        case SearchProperty::Artist:
            return "Creator";
        case SearchProperty::Album:
            return "Album";
        case SearchProperty::Genre:
            return "Genre";
        default:
            return nullptr;
    }
}

// A condition that a key set answers: it holds exactly the rows of any
// scope that meet it.
void KeyCondition(const std::shared_ptr<const catalog::KeySet>& keys, int64_t listed,
                  std::string& sql, std::vector<catalog::QueryValue>& parameters) {
    // An empty set needs no parameter, as no row can meet it. A set smaller than listed is spelled
    // out for SQLite to look up, a larger one is bound as it is and asked about each Key. With
    // listed at 100, 99 keys are spelled out and 100 are not.
    if (keys->Empty()) {
        sql += '0';
    } else if (keys->Count() < listed) {
        sql += "Key IN (SELECT value FROM json_each(?))";
        parameters.emplace_back(KeyList(*keys));
    } else {
        sql += std::string(catalog::kKeyInFunction) + "(?, Key)";
        parameters.emplace_back(keys);
    }
}

// Serves one tree: Node is called once on the root, and Matches has its answer only after that
// call returns. Both constructor arguments are kept by reference and must outlive the composer;
// the parameters may already hold the scope's values, and new ones go behind them.
class Composer {
  public:
    Composer(const SearchOptions& options, std::vector<catalog::QueryValue>& parameters)
        : options_(options), parameters_(parameters) {}

    void Node(const SearchNode& node, std::string& sql) {
        if (node.Type == SearchNode::Kind::Condition) {
            Condition(node.Condition, sql);
            return;
        }
        // Opened before the children are visited, so that each child can count Pending down in
        // Answered. A node without children would never be counted down and would stay on the
        // stack, so none is opened for it.
        if (!node.Children.empty())
            openJoints_.push_back({node.Type == SearchNode::Kind::And, node.Children.size(), {}});
        const std::string_view joint = node.Type == SearchNode::Kind::And ? " AND " : " OR ";
        // SQL binds AND tighter than OR, so the parentheses keep an "or" below an "and" together.
        sql += '(';
        for (size_t i = 0; i < node.Children.size(); ++i) {
            if (i > 0)
                sql += joint;
            Node(node.Children[i], sql);
        }
        sql += ')';
    }

    // The matches of the whole criteria, when every condition was answered
    // by a key set; none otherwise.
    std::shared_ptr<const catalog::KeySet> Matches() const { return matches_; }

  private:
    // A condition answered by a key set, or by none (nullptr): joined with
    // its siblings once the last of them is known.
    void Answered(std::shared_ptr<const catalog::KeySet> keys) {
        // Each finished joint becomes an answer to the joint around it, hence the loop. For (a or
        // b) and c, a is stored in the inner joint and b is united with it; that joint is then
        // complete, is popped, and its set becomes the first of the outer one. When c arrives it
        // is intersected, the stack runs empty and matches_ is set. A lone condition finds the
        // stack empty and sets matches_ at once.
        while (!openJoints_.empty()) {
            Joint& joint = openJoints_.back();
            if (!joint.Failed) {
                if (!keys) {
                    // One child without a set spoils the joint: an "or" would miss rows, and an
                    // "and" would hold too many. The countdown goes on all the same, so that the
                    // joint is still popped after its last child.
                    joint.Failed = true;
                } else if (!joint.Keys) {
                    joint.Keys = keys;
                } else {
                    // Joined in a copy, because the set may be shared with whoever supplied it.
                    auto joined = std::make_shared<catalog::KeySet>(*joint.Keys);
                    if (joint.All)
                        joined->IntersectWith(*keys);
                    else
                        joined->AddAll(*keys);
                    joint.Keys = joined;
                }
            }
            if (--joint.Pending > 0)
                return;
            keys = joint.Failed ? nullptr : joint.Keys;
            openJoints_.pop_back();
        }
        matches_ = keys;
    }

    void Bind(catalog::QueryValue value) { parameters_.push_back(std::move(value)); }

    void Condition(const SearchCondition& condition, std::string& sql) {
        // Cleared first, because only a "contains" answered by ShortTexts sets it; otherwise the
        // set of an earlier condition would be credited to this one.
        answered_ = nullptr;
        ConditionSql(condition, sql);
        Answered(std::move(answered_));
    }

    void ConditionSql(const SearchCondition& condition, std::string& sql) {
        switch (condition.Property) {
            case SearchProperty::Title:
            case SearchProperty::Creator:
            case SearchProperty::Artist:
            case SearchProperty::Album:
            case SearchProperty::Genre:
                TextColumn(ColumnOf(condition.Property), FieldOf(condition.Property), condition,
                           sql);
                return;
            case SearchProperty::Class:
                Classes(condition, sql);
                return;
            case SearchProperty::Id:
                Identifier("Key", condition, sql);
                return;
            case SearchProperty::ParentId:
                Identifier("ParentKey", condition, sql);
                return;
            case SearchProperty::RefId:
                // A found object is never a reference to another.
                sql +=
                    condition.Operator == SearchOperator::Exists && !condition.Exists ? "1" : "0";
                return;
            case SearchProperty::Date:
                ItemText(kItemValueDate, condition, sql);
                return;
            case SearchProperty::Size:
                ItemNumber(kItemValueSize, 1, condition, sql);
                return;
            case SearchProperty::Duration:
                ItemNumber(kItemValueDuration, 1000, condition, sql);
                return;
            case SearchProperty::TrackNumber:
                ItemNumber(kItemValueTrack, 1, condition, sql);
                return;
        }
        sql += '0';
    }

    // A text column, NULL and empty meaning the object does not carry it.
    // The columns compare without regard to case (COLLATE NOCASE), and so
    // does LIKE.
    void TextColumn(const std::string column, catalog::GroupField field,
                    const SearchCondition& condition, std::string& sql) {
        const std::string carried = "coalesce(" + column + ", '') <> ''";
        const std::string& value = condition.Value;
        switch (condition.Operator) {
            case SearchOperator::Exists:
                sql += condition.Exists ? carried : "coalesce(" + column + ", '') = ''";
                return;
            case SearchOperator::Equal:
                // An empty column means the property is absent, so no object equals the empty
                // text. Any other value needs no test for presence, as neither NULL nor an empty
                // column equals it.
                if (value.empty()) {
                    sql += '0';
                    return;
                }
                sql += column + " = ?";
                Bind(value);
                return;
            case SearchOperator::Contains:
                // Every text that is present contains the empty one.
                if (value.empty()) {
                    sql += carried;
                    return;
                }
                // Both the callback and its answer are optional: without a set the condition falls
                // through to LIKE. With one, the SQL tests the keys and answered_ carries the set
                // on to the joints.
                if (options_.ShortTexts) {
                    if (auto keys = options_.ShortTexts(field, value)) {
                        KeyCondition(keys, options_.ListedKeys, sql, parameters_);
                        answered_ = std::move(keys);
                        return;
                    }
                }
                // LIKE remains the deciding test, and the text index only narrows the rows it has
                // to look at. A value with fewer characters than the index needs goes by LIKE
                // alone. The pattern's ? comes first in the text, so it is bound before the
                // phrase.
                sql += "(" + column + " LIKE ? ESCAPE '\\'";
                Bind(ContainsPattern(value));
                if (options_.TextIndex && Characters(value) >= catalog::kSearchTextMinCharacters) {
                    // The index's candidates and the rows it does not hold yet.
                    sql += " AND Key IN (SELECT rowid FROM ";
                    sql += catalog::kSearchTextTable;
                    sql += " WHERE ";
                    sql += catalog::kSearchTextTable;
                    sql += " MATCH ? UNION ALL SELECT Key FROM ";
                    sql += catalog::kSearchAddedTable;
                    sql += ")";
                    Bind(PhraseQuery(column, value));
                }
                sql += ')';
                return;
            case SearchOperator::DoesNotContain:
                // An object without the property does not meet the condition. For an empty value
                // the pattern is %%, which fits every text, so nothing is found.
                sql += "(" + carried + " AND " + column + " NOT LIKE ? ESCAPE '\\')";
                Bind(ContainsPattern(value));
                return;
            default:
                // Without the test for presence an empty column would pass "<" and "!=", since the
                // empty text sorts before any other.
                sql += "(" + carried + " AND " + column +
                       std::string(ComparisonOf(condition.Operator)) + "?)";
                Bind(value);
                return;
        }
    }

    void Classes(const SearchCondition& condition, std::string& sql) {
        // The condition is settled here for each class, not in SQL for each row, so nothing is
        // bound. The numbers written into the text come from kFoundClasses and never from the
        // request.
        const std::vector<int32_t> classes = ClassesMeeting(condition);
        if (classes.empty()) {
            sql += '0';
            return;
        }
        if (classes.size() == std::size(kFoundClasses)) {
            sql += '1';
            return;
        }
        sql += "Class IN (";
        for (size_t i = 0; i < classes.size(); ++i) {
            if (i > 0)
                sql += ", ";
            sql += std::to_string(classes[i]);
        }
        sql += ')';
    }

    // @id and @parentID: the key as the identifier's decimal text.
    void Identifier(const std::string column, const SearchCondition& condition, std::string& sql) {
        const std::optional<int64_t> key = KeyOfIdentifier(condition.Value);
        const std::string text = "CAST(" + column + " AS TEXT)";
        switch (condition.Operator) {
            case SearchOperator::Exists:
                sql += condition.Exists ? column + " IS NOT NULL" : column + " IS NULL";
                return;
            case SearchOperator::Equal:
            case SearchOperator::NotEqual:
                if (!key) {
                    // No identifier is written so; every one differs from it.
                    sql +=
                        condition.Operator == SearchOperator::Equal ? "0" : column + " IS NOT NULL";
                    return;
                }
                // Compares the numbers themselves, without the cast to text that the other
                // operators need.
                sql += column + std::string(ComparisonOf(condition.Operator)) + "?";
                Bind(*key);
                return;
            case SearchOperator::Contains:
                sql += text + " LIKE ? ESCAPE '\\'";
                Bind(ContainsPattern(condition.Value));
                return;
            case SearchOperator::DoesNotContain:
                sql += text + " NOT LIKE ? ESCAPE '\\'";
                Bind(ContainsPattern(condition.Value));
                return;
            default:
                // The order is that of the texts, so "10" comes before "9".
                sql += text + std::string(ComparisonOf(condition.Operator)) + "? COLLATE NOCASE";
                Bind(condition.Value);
                return;
        }
    }

    std::string ItemCall(ItemValueSelector selector) const {
        return std::string(kItemValueFunction) + "(Deserialization, " + std::to_string(selector) +
               ")";
    }

    // A value of an item's stored line: NULL where the item does not carry
    // it, so that every comparison with it is false there; the function is
    // called once per row.
    void ItemText(ItemValueSelector selector, const SearchCondition& condition, std::string& sql) {
        const std::string value = ItemCall(selector);
        const std::string carried = "(" + std::string(kIsItem) + " AND " + value + " IS NOT NULL)";
        switch (condition.Operator) {
            case SearchOperator::Exists:
                // The negation covers the whole test, so a folder meets "exists false" just as an
                // item without the value does.
                sql += condition.Exists ? carried : "NOT " + carried;
                return;
            case SearchOperator::Contains:
            case SearchOperator::DoesNotContain:
                // NOT LIKE on NULL is NULL and not true, so an item without the value meets
                // neither operator.
                sql += "(" + std::string(kIsItem) + " AND " + value +
                       (condition.Operator == SearchOperator::Contains ? " LIKE" : " NOT LIKE") +
                       " ? ESCAPE '\\')";
                Bind(ContainsPattern(condition.Value));
                return;
            default:
                // Compared as text: a stored 2004-05-01 is greater than "2004" but not equal to
                // it.
                sql += "(" + std::string(kIsItem) + " AND " + value +
                       std::string(ComparisonOf(condition.Operator)) + "? COLLATE NOCASE)";
                Bind(condition.Value);
                return;
        }
    }

    void ItemNumber(ItemValueSelector selector, int64_t scale, const SearchCondition& condition,
                    std::string& sql) {
        std::string value = ItemCall(selector);
        if (condition.Operator == SearchOperator::Exists) {
            const std::string carried =
                "(" + std::string(kIsItem) + " AND " + value + " IS NOT NULL)";
            sql += condition.Exists ? carried : "NOT " + carried;
            return;
        }
        // A duration is multiplied up to the milliseconds of Number: "0:03:00.5" is bound as
        // 180500, and a stored 181 compares as 181000.
        if (scale != 1)
            value += " * " + std::to_string(scale);
        sql += "(" + std::string(kIsItem) + " AND " + value +
               std::string(ComparisonOf(condition.Operator)) + "?)";
        Bind(condition.Number);
    }

    // An "and" or "or" whose children are still being composed. Pending counts the children yet to
    // answer, and Keys stays null until the first set arrives.
    struct Joint {
        bool All = true;  // "and", else "or"
        size_t Pending = 0;
        std::shared_ptr<const catalog::KeySet> Keys;
        bool Failed = false;
    };

    const SearchOptions& options_;
    std::vector<catalog::QueryValue>& parameters_;
    std::vector<Joint> openJoints_;  // the "and" and "or" being composed, innermost last
    std::shared_ptr<const catalog::KeySet> answered_;
    std::shared_ptr<const catalog::KeySet> matches_;
};

int Compare(std::string_view a, std::string_view b) {
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

// The monostate at the end stands for a value the item does not carry and reaches SQL as NULL, on
// which the tests of ItemText and ItemNumber rely.
catalog::QueryFunctionValue ItemValue(std::string_view storedLine, int64_t selector) {
    // Read as the descriptions read the line (catalog::ReadStoredMetadataLine),
    // one field at a time: this runs for every row a search compares.
    switch (selector) {
        // A size that cannot be read counts as 0 and so as present; only a negative one is absent.
        // A duration or track that cannot be read is absent, a duration of 0 is a value, and
        // tracks start at 1.
        case kItemValueSize:
            if (const int64_t size =
                    catalog::StoredMetadataNumberOf<int64_t>(storedLine, catalog::kFileSizeField)
                        .value_or(0);
                size >= 0)
                return size;
            break;
        case kItemValueDuration:
            if (const int32_t duration =
                    catalog::StoredMetadataNumberOf<int32_t>(storedLine, catalog::kDurationField)
                        .value_or(-1);
                duration >= 0)
                return int64_t{duration};
            break;
        case kItemValueTrack:
            if (const int32_t track =
                    catalog::StoredMetadataNumberOf<int32_t>(storedLine, catalog::kTrackField)
                        .value_or(-1);
                track >= 1)
                return int64_t{track};
            break;
        case kItemValueDate:
            if (const std::string_view date =
                    catalog::StoredMetadataFieldOf(storedLine, catalog::kDateField).value_or("");
                !date.empty())
                return std::string(date);
            break;
        default:
            break;
    }
    return std::monostate{};
}

// Tests the condition against the class name of each entry of kFoundClasses, both sides in lower
// case. A class without a name is left out whatever the operator, even for "!=" and
// "doesNotContain".
std::vector<int32_t> ClassesMeeting(const SearchCondition& condition) {
    std::vector<int32_t> classes;
    const std::string value = Lower(condition.Value);
    for (int32_t cls : kFoundClasses) {
        const std::optional<std::string> text = ClassCodeText(ClassCodeOfCatalogClass(cls));
        if (!text)
            continue;
        const std::string name = Lower(*text);
        bool meets = false;
        switch (condition.Operator) {
            case SearchOperator::Exists:
                meets = condition.Exists;
                break;
            case SearchOperator::Equal:
                meets = name == value;
                break;
            case SearchOperator::NotEqual:
                meets = name != value;
                break;
            case SearchOperator::Less:
                meets = Compare(name, value) < 0;
                break;
            case SearchOperator::LessEqual:
                meets = Compare(name, value) <= 0;
                break;
            case SearchOperator::Greater:
                meets = Compare(name, value) > 0;
                break;
            case SearchOperator::GreaterEqual:
                meets = Compare(name, value) >= 0;
                break;
            case SearchOperator::Contains:
                // An empty value is found in every name, so "contains" then meets all named
                // classes and "doesNotContain" none.
                meets = name.find(value) != std::string::npos;
                break;
            case SearchOperator::DoesNotContain:
                meets = name.find(value) == std::string::npos;
                break;
            case SearchOperator::DerivedFrom:
                // A prefix counts only up to a dot. For the name object.item.audioitem.musictrack,
                // object.item.audioitem is followed by a dot and meets; object.item.audio is
                // followed by an i and does not.
                meets = name == value ||
                        (name.size() > value.size() && name.compare(0, value.size(), value) == 0 &&
                         name[value.size()] == '.');
                break;
        }
        if (meets)
            classes.push_back(cls);
    }
    return classes;
}

// The parameters stand in the order of the ? marks: the subtree's key or the group's value, then
// those of the criteria. Count and Keys take them as they are; Window ends with two more marks,
// the limit and the offset, which are not among them and have to be bound after them.
SearchStatements ComposeSearch(const SearchCriteria& criteria, const SearchScope& scope,
                               catalog::SortSpec sort, const SearchOptions& options) {
    SearchStatements out;
    std::string prefix;
    std::string where;
    switch (scope.Type) {
        case SearchScope::Kind::Everything:
            where = kFoundClassList;
            break;
        case SearchScope::Kind::Subtree:
            // The container and every folder below it; a folder that is its
            // own ancestor (a damaged catalog) is visited once.
            prefix =
                "WITH RECURSIVE Scope(Key) AS (SELECT ? UNION SELECT MediaItems.Key FROM "
                "MediaItems JOIN Scope ON MediaItems.ParentKey = Scope.Key WHERE "
                "MediaItems." +
                std::string(catalog::kDescendedClassCondition) + ") ";
            // Pushed first, because the prefix holding its ? stands at the front of each
            // statement.
            out.Parameters.emplace_back(int64_t{scope.Key});
            where = "ParentKey IN (SELECT Key FROM Scope) AND " + std::string(kFoundClassList);
            break;
        case SearchScope::Kind::Items:
            where =
                scope.Class > 0 ? "Class = " + std::to_string(scope.Class) : std::string(kIsItem);
            where += " AND Playlist = 0";
            if (scope.Field) {
                // With a value only the items of that one group remain; without one, the items
                // that carry the field at all. A field without a column adds no condition.
                if (const char* column = catalog::statements::GroupFieldColumn(*scope.Field)) {
                    if (scope.Value) {
                        where += " AND " + std::string(column) + " = ?";
                        out.Parameters.emplace_back(*scope.Value);
                    } else {
                        where += " AND coalesce(" + std::string(column) + ", '') <> ''";
                    }
                }
            }
            break;
    }
    where += " AND ";
    where += kDescribable;
    if (!criteria.Everything) {
        where += " AND ";
        Composer composer(options, out.Parameters);
        composer.Node(criteria.Root, where);
        // The sets hold only the rows that a search of everything may find:
        // when they answer the whole criteria there, the matches are their
        // keys, and a statement walking an index of Title and Key in order
        // needs no row but those of the window.
        if (const auto matches = composer.Matches();
            matches && scope.Type == SearchScope::Kind::Everything) {
            // The condition and its parameters are dropped together and written anew, so that
            // marks and values still match. That is possible only for the scope Everything, which
            // binds no value of its own.
            out.KnownCount = matches->Count();
            out.Parameters.clear();
            where.clear();
            KeyCondition(matches, options.ListedKeys, where, out.Parameters);
        }
    }

    // Key settles ties, so the order is total, and over an unchanged catalog successive windows
    // neither repeat nor skip a row. Window uses this order twice: inside to choose the keys, and
    // outside because IN keeps no order of its own.
    std::string order = catalog::statements::ComposeOrderBy(sort);
    order += order.empty() ? " ORDER BY Key" : ", Key";

    const std::string from = " FROM MediaItems WHERE " + where;
    out.Count = prefix + "SELECT count(*), 0" + std::string(kFillerColumns) + from + ";";
    out.Keys = prefix + "SELECT Key, 0" + std::string(kFillerColumns) + from + order + ";";
    // Only the keys of the window are sorted out of the matches; the rows,
    // with their long metadata lines and paths, are read for those alone.
    out.Window = prefix + "SELECT * FROM MediaItems WHERE Key IN (SELECT Key" + from + order +
                 " LIMIT ? OFFSET ?)" + order + ";";
    return out;
}

}  // namespace kivo::contentdirectory
