// Search on a fixed catalog built from the schema: what each criteria text
// finds in each container (through the full-text index and without it, and
// through the whole answer), the containers and criteria that are refused,
// paging, sorting, filtering and what a found object is described as.

#include "server/contentdirectory/search_answer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "server/catalog/search_index.h"
#include "server/contentdirectory/item_resources.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/contentdirectory/sort_criteria.h"
#include "tests/contentdirectory/case_label.h"
#include "tests/support/catalog_file.h"
#include "tests/support/param_name.h"
#include "tests/support/temp_dir.h"

namespace kivo::contentdirectory {
namespace {

namespace fs = std::filesystem;
using Titles = std::vector<std::string>;

// One address gives an item one resource. The value itself does not reach the links, since the
// callback below ignores it.
constexpr Ipv4Address kAddress = 0x0100007F;

// The resources the file server gives, with a plain link.
class ItemProducer : public ResourceProducer {
  public:
    std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const override {
        // The link depends on the title alone, so the expected texts do not change with address,
        // creator or extension.
        return MakeItemResources(row, addresses,
                                 [](Ipv4Address, std::string_view title, std::string_view,
                                    std::string_view) { return "http://h/" + std::string(title); });
    }
};

// The stored metadata line of an item: size, duration, track, date.
std::string Line(int64_t size, int32_t duration, int32_t track, const std::string& date) {
    // Fields are found by position: size is the 2nd, duration the 6th, track the 14th and date the
    // 15th. The empty fields between them must stay, or the later values would be read as
    // something else. Callers pass -1 or an empty date for a value the item lacks.
    return "0\n" + std::to_string(size) + "\nmp3\n-1\n-1\n" + std::to_string(duration) +
           "\n128000\n-1\n-1\n44100\n2\n\n\n" + std::to_string(track) + "\n" + date +
           "\n\n\n-1\n0\n";
}

// What one search produced, copied out of the sink so that it can be compared after the call.
// Objects stays empty when ErrorCode is not 0.
struct Outcome {
    int ErrorCode = 0;
    BrowseCounts Counts;
    std::vector<std::string> Objects;  // the escaped DIDL-Lite fragments
};

// The catalog every case searches, made once.
class SearchCatalog {
  public:
    // Opens the store on a freshly created catalog, then defines the search functions before any
    // search runs, then inserts the rows. The checks are EXPECT because the ASSERT macros return
    // from their function, which a constructor does not allow.
    SearchCatalog() {
        test::CreateCatalog(dir_.str());
        EXPECT_TRUE(store_.Open(dir_.str() + "/"));
        EXPECT_TRUE(store_.HasSearchIndex());
        DefineSearchFunctions(store_);
        producers_.RegisterProducer(std::make_shared<ItemProducer>());

        // Rock lies inside Music, so a search of Music has to descend one level to reach Rock's
        // items. Music, Photos and Empty are siblings in 13.
        const int32_t music = Folder(13, "Music");
        const int32_t rock = Folder(music, "Rock");
        const int32_t photos = Folder(13, "Photos");
        Folder(13, "Empty");
        using catalog::kClassAudio;
        // "Love Song" and "love me do" start with different letter case. Ignoring case, "love m"
        // sorts before "love s", so the lists below expect "love me do" first.
        Item(rock, "Love Song", "Artist 07", "Rock", "First", kClassAudio,
             Line(4000000, 245, 1, "2019"));
        Item(music, "love me do", "The Beatles", "Pop", "Please", kClassAudio,
             Line(2000000, 140, 2, "1963-03-22"));
        // The quotes in the title have to be escaped in a criteria text. Creator, genre, album,
        // duration, track and date are all missing, for the "exists false" cases.
        Item(rock, "Say \"Hi\"", "", "", "", kClassAudio, Line(100, -1, -1, ""));
        // Holds both LIKE wildcards, % and _, and spells the artist in lower case, so that "artist
        // 07" has to match two spellings.
        Item(rock, "50% off_sale", "artist 07", "Rock", "First", kClassAudio,
             Line(3000, 61, -1, ""));
        // "Artist 070" contains "Artist 07" without being equal to it, which tells "contains" from
        // "=". The backslash is the escape character of a criteria text.
        Item(rock, "Back\\slash", "Artist 070", "", "Second", kClassAudio, Line(5000, 30, -1, ""));
        // The accented letter lies outside ASCII, so its upper-case form must not match it.
        Item(music, "Caf\xC3\xA9", "Caf\xC3\xA9 Band", "Jazz", "", kClassAudio,
             Line(6000, 200, -1, ""));
        Item(photos, "Beach", "", "", "", catalog::kClassImage,
             Line(12000000, -1, -1, "2020-07-01"));
        Item(photos, "Holiday Film", "Director X", "Documentary", "", catalog::kClassVideo,
             Line(700000000, 5400, -1, ""));
        // This item is neither audio, image nor video, so of the class tests only those for plain
        // object.item find it.
        Item(music, "notes.txt", "", "", "", catalog::kClassOther, Line(1200, -1, -1, ""));
        // Never found: no title, so Browse would not describe it either.
        Item(music, "", "Artist 07", "Rock", "First", kClassAudio, Line(1, 1, 1, "2019"));
    }

    catalog::CatalogStore& Store() { return store_; }
    const ResourceProducer& Producers() const { return producers_; }
    BrowseCountCache& Cache() { return cache_; }

    // at() throws for a title that was never inserted, so a misspelt placeholder stops the test
    // instead of searching for a wrong key.
    int32_t KeyOf(const std::string& title) const { return keys_.at(title); }
    // The reverse lookup walks the whole map. An unknown key becomes "#" and its number, so a
    // failed comparison shows which row turned up.
    std::string TitleOf(int32_t key) const {
        for (const auto& [title, k] : keys_) {
            if (k == key)
                return title;
        }
        return "#" + std::to_string(key);
    }

    // "{Title}" replaced by the key of the row of that title.
    std::string WithKeys(std::string text) const {
        size_t open;
        while ((open = text.find('{')) != std::string::npos) {
            const size_t close = text.find('}', open);
            text.replace(open, close - open + 1,
                         std::to_string(KeyOf(text.substr(open + 1, close - open - 1))));
        }
        return text;
    }

  private:
    // Records the key under the title. Titles must be unique across folders and items, because a
    // repeated one would overwrite the earlier key.
    int32_t Folder(int32_t parent, const std::string& title) {
        const int32_t key = store_.InsertRow(parent, title, "", "", "", catalog::kClassFolder,
                                             false, "0", "/srv/" + title, 0, "");
        keys_[title] = key;
        return key;
    }
    void Item(int32_t parent, const std::string& title, const std::string& creator,
              const std::string& genre, const std::string& album, int32_t cls,
              const std::string& line) {
        // The right side of an assignment is evaluated first, so keys_.size() does not count this
        // title yet. With four folders inserted, the first item gets the path /srv/file4, and each
        // further new title gets the next number.
        keys_[title] =
            store_.InsertRow(parent, title, creator, genre, album, cls, false, line,
                             "/srv/file" + std::to_string(keys_.size()), 0, "2024-05-01 10:00:00");
    }

    test::TempDir dir_;
    catalog::CatalogStore store_;
    ResourceProducerTable producers_;
    BrowseCountCache cache_;
    std::map<std::string, int32_t> keys_;
};

// Built on the first call and then shared by the tests that use it, along with its count cache.
// Those tests must not insert rows, since the expected lists and totals describe exactly this
// content. The case tables can be set up without it, because they hold placeholders instead of
// keys.
SearchCatalog& Catalog() {
    static SearchCatalog* catalog = new SearchCatalog;
    return *catalog;
}

// Runs the complete answer, from container and criteria text to DIDL-Lite fragments, after putting
// keys in place of the placeholders. A count of 0 asks for all matches from start on.
Outcome Search(const std::string& container, const std::string& criteria,
               const std::string& sort = "", uint32_t start = 0, uint32_t count = 0,
               const std::string& filter = "*") {
    SearchCatalog& c = Catalog();
    Outcome outcome;
    int begins = 0;
    BrowseAnswerSink sink;
    sink.Begin = [&] { ++begins; };
    // The sink hands over a view, so the text is copied into a string that no longer depends on
    // the buffer behind it.
    sink.Object = [&](std::string_view text) { outcome.Objects.emplace_back(text); };
    const Ipv4Address addresses[] = {kAddress};
    const BrowseOutcome result =
        WriteSearchAnswer(c.Store(), c.Cache(), c.WithKeys(container), c.WithKeys(criteria), sort,
                          ParseFilter(filter), start, count, c.Producers(), addresses, sink);
    outcome.ErrorCode = result.ErrorCode;
    outcome.Counts = result.Counts;
    // A successful answer begins exactly once, even with no matches, and a refused one never
    // begins, so an error can still be sent in place of a result.
    EXPECT_EQ(begins, result.ErrorCode == 0 ? 1 : 0);
    return outcome;
}

// The value of an escaped attribute (id=&quot;V&quot;) in a fragment.
std::string Attribute(std::string_view fragment, std::string_view name) {
    // The leading space makes the name match whole, not as the tail of a longer one. The first
    // occurrence in the fragment is taken, whichever element it belongs to.
    const std::string key = " " + std::string(name) + "=&quot;";
    const size_t at = fragment.find(key);
    if (at == std::string_view::npos)
        return "(none)";
    // The value runs up to the next escaped quote and is returned as it stands, without
    // unescaping.
    const size_t begin = at + key.size();
    return std::string(fragment.substr(begin, fragment.find("&quot;", begin) - begin));
}

// Works because a search names its objects by bare row keys. std::stoi stops at the first
// character that is not a digit, so an identifier such as 5/120 would be read as 5.
Titles TitlesOf(const Outcome& outcome) {
    Titles titles;
    for (const std::string& object : outcome.Objects)
        titles.push_back(Catalog().TitleOf(std::stoi(Attribute(object, "id"))));
    return titles;
}

// The ways Composed can run one search. They may differ in how texts are looked up, but must not
// differ in what is found.
enum class Indexes { kNone, kText, kTextAndPieces, kTextAndPiecesTestedPerRow };

// The titles the composed statements find, with or without the text index
// and the key sets of short texts; a count the sets tell is the count.
Titles Composed(const std::string& container, const std::string& criteria, const std::string& sort,
                Indexes indexes) {
    // Composes and runs the SQL directly, without the paging, count cache and serialization of the
    // whole answer, so that each lookup strategy can be chosen by hand.
    SearchCatalog& c = Catalog();
    const std::optional<ObjectRef> ref = ParseObjectID(c.WithKeys(container));
    EXPECT_TRUE(ref);
    const std::optional<SearchScope> scope = ScopeOfContainer(c.Store(), *ref);
    const ParsedSearchCriteria parsed = ParseSearchCriteria(c.WithKeys(criteria));
    EXPECT_TRUE(scope && parsed.Criteria);
    // EXPECT reports a failure but goes on, and ASSERT cannot be used in a function that returns a
    // value. This return keeps the empty optionals from being dereferenced below.
    if (!scope || !parsed.Criteria)
        return {};
    SearchOptions options;
    options.TextIndex = indexes != Indexes::kNone;
    if (indexes == Indexes::kTextAndPieces || indexes == Indexes::kTextAndPiecesTestedPerRow) {
        // Supplies the keys of the rows whose field contains a short text, so the statement can
        // test keys instead of comparing texts. Without this callback, short texts are compared
        // directly.
        options.ShortTexts = [&c](catalog::GroupField field, std::string_view text) {
            return c.Store().KeysContaining(field, text);
        };
    }
    // The catalog is small: every set would be listed.
    if (indexes == Indexes::kTextAndPiecesTestedPerRow)
        options.ListedKeys = 0;
    const SearchStatements statements =
        ComposeSearch(*parsed.Criteria, *scope, ParseSortCriteria(sort, *ref), options);
    std::vector<catalog::QueryValue> values = statements.Parameters;
    // The window statement takes two more parameters after those of the criteria: the limit, where
    // -1 means none, and the offset.
    values.emplace_back(int64_t{-1});
    values.emplace_back(int64_t{0});
    Titles titles;
    auto rows = c.Store().RunRowQuery(statements.Window, values);
    // The cursor already stands on the first row, so it is read before it moves. A failed query
    // gives no cursor and leaves the list empty.
    for (; rows && !rows->AtEnd(); rows->MoveNext())
        titles.push_back(c.TitleOf(rows->Row().Key));
    // The count statement takes the criteria's parameters without limit and offset, and its single
    // number is read through the Key of the row. It must agree with the rows just listed.
    auto count = c.Store().RunRowQuery(statements.Count, statements.Parameters);
    EXPECT_TRUE(count);
    EXPECT_EQ(count ? static_cast<size_t>(count->Row().Key) : 0u, titles.size());
    // A count told by the key sets is optional, but where it is given it has to equal the number
    // of rows found.
    if (statements.KnownCount) {
        EXPECT_EQ(static_cast<size_t>(*statements.KnownCount), titles.size());
    }
    return titles;
}

// One search and the titles it must find. Order matters: without a Sort the answer comes by title,
// ignoring ASCII case.
struct Case {
    std::string Container;
    std::string Criteria;
    Titles Expected;  // in answer order
    std::string Sort = "";
};

[[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) {
    *os << CaseLabel(c.Container) + " " + CaseLabel(c.Criteria) +
               (c.Sort.empty() ? "" : " " + CaseLabel(c.Sort));
}

class SearchFinds : public testing::TestWithParam<Case> {};

// One expectation is held against five routes: the complete answer and the four ways of composing
// the statements. Since no window is set, the total and the returned number both equal the size of
// the expected list.
TEST_P(SearchFinds, WhatTheCriteriaSelectInTheContainer) {
    const Case& c = GetParam();
    const Outcome outcome = Search(c.Container, c.Criteria, c.Sort);
    ASSERT_EQ(outcome.ErrorCode, 0);
    EXPECT_EQ(TitlesOf(outcome), c.Expected);
    EXPECT_EQ(outcome.Counts.TotalMatches, c.Expected.size());
    EXPECT_EQ(outcome.Counts.NumberReturned, c.Expected.size());
    EXPECT_EQ(Composed(c.Container, c.Criteria, c.Sort, Indexes::kTextAndPieces), c.Expected)
        << "with both indexes";
    EXPECT_EQ(Composed(c.Container, c.Criteria, c.Sort, Indexes::kTextAndPiecesTestedPerRow),
              c.Expected)
        << "with both indexes, key sets tested row by row";
    EXPECT_EQ(Composed(c.Container, c.Criteria, c.Sort, Indexes::kText), c.Expected)
        << "with the text index";
    EXPECT_EQ(Composed(c.Container, c.Criteria, c.Sort, Indexes::kNone), c.Expected)
        << "without either";
}

// What a search of 0 finds: inserted rows with a title. Built-in containers such as 13 are not
// among them, nor is the untitled audio row.
const Titles kEveryObject = {"50% off_sale", "Back\\slash", "Beach",     "Caf\xC3\xA9", "Empty",
                             "Holiday Film", "love me do",  "Love Song", "Music",       "notes.txt",
                             "Photos",       "Rock",        "Say \"Hi\""};
// The nine items without the four folders. The paging test relies on this number and order.
const Titles kEveryItem = {"50% off_sale", "Back\\slash",  "Beach",
                           "Caf\xC3\xA9",  "Holiday Film", "love me do",
                           "Love Song",    "notes.txt",    "Say \"Hi\""};
const Titles kAudio = {"50% off_sale", "Back\\slash", "Caf\xC3\xA9",
                       "love me do",   "Love Song",   "Say \"Hi\""};
const Titles kFolders = {"Empty", "Music", "Photos", "Rock"};

// Values sit on the edges of the comparisons. res@size < "5000" takes 3000, 1200 and 100 but not
// 5000 itself, and as text 12000000 would wrongly sort below it. A duration below 00:01:01.5 still
// includes the 61-second item, so the fraction must not be cut off. "!=" passes over rows that
// lack the value, which "exists false" finds. A folder's search covers its descendants but not the
// folder itself, as {Music} shows by listing Rock and not Music.
INSTANTIATE_TEST_SUITE_P(
    Criteria, SearchFinds,
    testing::Values(
        Case{"0", "*", kEveryObject},
        // Texts: equal and ordered without regard to ASCII letter case only.
        Case{"0", R"(dc:title = "LOVE SONG")", {"Love Song"}},
        Case{"0", "dc:title = \"caf\xC3\xA9\"", {"Caf\xC3\xA9"}},
        Case{"0", "dc:title = \"CAF\xC3\x89\"", {}}, Case{"0", R"(dc:title = "Love")", {}},
        Case{"0", R"(dc:title contains "LOVE")", {"love me do", "Love Song"}},
        Case{"0", R"(dc:title contains "e so")", {"Love Song"}},
        Case{"0",
             R"(dc:title contains "o")",
             {"50% off_sale", "Holiday Film", "love me do", "Love Song", "notes.txt", "Photos",
              "Rock"}},
        Case{"0", R"(dc:title contains "ve")", {"love me do", "Love Song"}},
        Case{"0", R"(dc:title contains "E ")", {"love me do", "Love Song"}},
        Case{"0", R"(dc:title contains "qz")", {}},
        // Short texts joined: counted from their key sets, alone or with
        // conditions that compare rows.
        Case{"0",
             R"(dc:title contains "y" or upnp:genre contains "z")",
             {"Caf\xC3\xA9", "Empty", "Holiday Film", "Say \"Hi\""}},
        Case{"0",
             R"((dc:title contains "o" and dc:creator contains "7") or upnp:album contains "ec")",
             {"50% off_sale", "Back\\slash", "Love Song"}},
        Case{"0",
             R"(dc:title contains "o" and upnp:class derivedfrom "object.container")",
             {"Photos", "Rock"}},
        Case{"{Music}",
             R"(dc:creator contains "7" or dc:title contains "m")",
             {"50% off_sale", "Back\\slash", "love me do", "Love Song"}},
        Case{"0", "dc:title contains \"\xC3\xA9\"", {"Caf\xC3\xA9"}},
        Case{"0",
             R"(dc:title doesNotContain "o")",
             {"Back\\slash", "Beach", "Caf\xC3\xA9", "Empty", "Music", "Say \"Hi\""}},
        Case{"0", R"(dc:title contains "")", kEveryObject},
        // Escapes, and LIKE's wildcards taken as themselves.
        Case{"0", R"(dc:title = "Say \"Hi\"")", {"Say \"Hi\""}},
        Case{"0", R"(dc:title contains "\"h")", {"Say \"Hi\""}},
        Case{"0", R"(dc:title contains "\\")", {"Back\\slash"}},
        Case{"0", R"(dc:title contains "\\sla")", {"Back\\slash"}},
        Case{"0", R"(dc:title contains "%")", {"50% off_sale"}},
        Case{"0", R"(dc:title contains "_")", {"50% off_sale"}},
        Case{"0", R"(dc:title contains "0% o")", {"50% off_sale"}},
        Case{"0", R"(dc:title < "B")", {"50% off_sale"}},
        Case{"0", R"(dc:title >= "s")", {"Say \"Hi\""}},
        // Creators, artists, albums, genres; a missing value is no value.
        Case{"0", R"(dc:creator = "artist 07")", {"50% off_sale", "Love Song"}},
        Case{"0", R"(upnp:artist contains "IST 07")", {"50% off_sale", "Back\\slash", "Love Song"}},
        Case{"0",
             R"(dc:creator exists false)",
             {"Beach", "Empty", "Music", "notes.txt", "Photos", "Rock", "Say \"Hi\""}},
        Case{"0", R"(dc:creator = "")", {}},
        Case{"0",
             R"(dc:creator != "artist 07")",
             {"Back\\slash", "Caf\xC3\xA9", "Holiday Film", "love me do"}},
        Case{"0",
             R"(upnp:genre exists true and upnp:genre != "rock")",
             {"Caf\xC3\xA9", "Holiday Film", "love me do"}},
        Case{"0", R"(upnp:album < "Please")", {"50% off_sale", "Love Song"}},
        Case{"0",
             R"(upnp:album contains "eco" or upnp:genre = "JAZZ")",
             {"Back\\slash", "Caf\xC3\xA9"}},
        // Classes and their hierarchy.
        Case{"0", R"(upnp:class derivedfrom "object.item.audioItem")", kAudio},
        Case{"0", R"(upnp:class derivedfrom "OBJECT.ITEM")", kEveryItem},
        Case{"0", R"(upnp:class derivedfrom "object.container")", kFolders},
        Case{"0", R"(upnp:class = "object.container.storageFolder")", kFolders},
        Case{"0", R"(upnp:class = "object.item")", {"notes.txt"}},
        Case{"0", R"(upnp:class derivedfrom "object.item.audio")", {}},
        Case{
            "0",
            R"(upnp:class derivedfrom "object.item.videoItem" or upnp:class derivedfrom "object.item.imageItem")",
            {"Beach", "Holiday Film"}},
        Case{"0", R"(upnp:class exists false)", {}},
        // Numbers compare as numbers.
        Case{"0", R"(res@size < "5000")", {"50% off_sale", "notes.txt", "Say \"Hi\""}},
        Case{"0", R"(res@size >= "700000000")", {"Holiday Film"}},
        Case{"0", R"(res@size = "4000000")", {"Love Song"}},
        Case{"0", R"(res@size exists false)", kFolders},
        Case{"0", R"(res@duration >= "0:04:00")", {"Holiday Film", "Love Song"}},
        Case{"0", R"(res@duration < "00:01:01.5")", {"50% off_sale", "Back\\slash"}},
        Case{"0", R"(res@duration = "245")", {"Love Song"}},
        Case{"0",
             R"(res@duration exists false)",
             {"Beach", "Empty", "Music", "notes.txt", "Photos", "Rock", "Say \"Hi\""}},
        Case{"0", R"(upnp:originalTrackNumber = "2")", {"love me do"}},
        Case{"0", R"(upnp:originalTrackNumber exists true)", {"love me do", "Love Song"}},
        Case{"0", R"(dc:date >= "2000")", {"Beach", "Love Song"}},
        Case{"0", R"(dc:date contains "-03-")", {"love me do"}},
        // Identifiers: a found object is the row itself, never a reference.
        Case{"0", R"(@id = "{Love Song}")", {"Love Song"}},
        Case{"0", R"(@id = "0{Love Song}")", {}},
        Case{"0",
             R"(@parentID = "{Rock}")",
             {"50% off_sale", "Back\\slash", "Love Song", "Say \"Hi\""}},
        Case{"0", R"(@parentID = "13")", {"Empty", "Music", "Photos"}},
        Case{"0",
             R"(@refID exists false and dc:title contains "love")",
             {"love me do", "Love Song"}},
        Case{"0", R"(@refID exists true or @refID = "{Love Song}")", {}},
        // The scope of each kind of container.
        Case{"{Music}",
             "*",
             {"50% off_sale", "Back\\slash", "Caf\xC3\xA9", "love me do", "Love Song", "notes.txt",
              "Rock", "Say \"Hi\""}},
        Case{"{Rock}", R"(dc:title contains "o")", {"50% off_sale", "Love Song"}},
        Case{"{Empty}", "*", {}},
        Case{"13", R"(upnp:class derivedfrom "object.item.imageItem")", {"Beach"}},
        Case{"13", R"(dc:title = "Music")", {"Music"}}, Case{"1", "*", kEveryItem},
        Case{"1", R"(dc:title = "Music")", {}}, Case{"2", "*", kAudio},
        Case{"6", R"(dc:creator = "artist 07")", {"50% off_sale", "Love Song"}},
        Case{"3", "*", {"Beach"}}, Case{"9", "*", {"Beach"}}, Case{"4", "*", {"Holiday Film"}},
        Case{"11", "*", {"Holiday Film"}},
        Case{"5", "*", {"50% off_sale", "Back\\slash", "love me do", "Love Song"}},
        Case{"5/\"FIRST\"", "*", {"50% off_sale", "Love Song"}},
        Case{"7", "*", {"50% off_sale", "Back\\slash", "Caf\xC3\xA9", "love me do", "Love Song"}},
        Case{"8", R"(dc:title contains "o")", {"50% off_sale", "love me do", "Love Song"}},
        Case{"10", "*", {"Holiday Film"}},
        // SortCriteria as Browse reads it.
        Case{
            "6",
            "*",
            {"Say \"Hi\"", "Love Song", "love me do", "Caf\xC3\xA9", "Back\\slash", "50% off_sale"},
            "-dc:title"},
        Case{
            "6",
            "*",
            {"Say \"Hi\"", "50% off_sale", "Love Song", "Back\\slash", "Caf\xC3\xA9", "love me do"},
            "+dc:creator,+dc:title"}),
    kivo::test::PrintedName());

// A search that must fail, with the code it has to answer.
struct Refusal {
    std::string Container;
    std::string Criteria;
    int ErrorCode;
};

[[maybe_unused]] void PrintTo(const Refusal& c, std::ostream* os) {
    *os << CaseLabel(c.Container) + " " + CaseLabel(c.Criteria);
}

class SearchRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(SearchRefuses, WithTheErrorCode) {
    const Outcome outcome = Search(GetParam().Container, GetParam().Criteria);
    EXPECT_EQ(outcome.ErrorCode, GetParam().ErrorCode);
    // No object may have been written before the refusal, or the error would follow part of a
    // result.
    EXPECT_TRUE(outcome.Objects.empty());
}

// The first group names things that are not searchable containers: an item by key or by path, an
// unknown key, malformed or empty text, a group value no row carries, and a value on a container
// without groups. The second group has a valid container but faulty criteria: no operator, an
// unclosed quote, an unknown property, a word where a number belongs, and derivedfrom on a
// property other than the class.
INSTANTIATE_TEST_SUITE_P(
    Containers, SearchRefuses,
    testing::Values(Refusal{"{Love Song}", "*", kNoSuchContainerCode},
                    Refusal{"99999", "*", kNoSuchContainerCode},
                    Refusal{"abc", "*", kNoSuchContainerCode},
                    Refusal{"", "*", kNoSuchContainerCode},
                    Refusal{"6/{Love Song}", "*", kNoSuchContainerCode},
                    Refusal{"5/\"Nope\"", "*", kNoSuchContainerCode},
                    Refusal{"5/\"First\"/{Love Song}", "*", kNoSuchContainerCode},
                    Refusal{"13/\"x\"", "*", kNoSuchContainerCode},
                    Refusal{"0", "dc:title", kBadSearchCriteriaCode},
                    Refusal{"0", R"(dc:title = "x)", kBadSearchCriteriaCode},
                    Refusal{"0", R"(upnp:author = "x")", kBadSearchCriteriaCode},
                    Refusal{"{Music}", R"(res@size > "big")", kBadSearchCriteriaCode},
                    Refusal{"0", R"(dc:title derivedfrom "x")", kBadSearchCriteriaCode}),
    kivo::test::PrintedName());

// The limit counts characters, not bytes. Three characters with two accented letters take 5 bytes
// and use the index, while an accented letter and a t take 3 bytes but are only two characters,
// and do not. Negated conditions and dates stay out of the index at any length.
TEST(SearchStatements, LookUpContainsOfThreeCharactersOrMoreInTheTextIndex) {
    const auto uses = [](const std::string& criteria, bool textIndex) {
        SearchOptions options;
        options.TextIndex = textIndex;
        // The parsed criteria are a temporary that lives until the end of this statement, long
        // enough for the call.
        const SearchStatements statements = ComposeSearch(
            *ParseSearchCriteria(criteria).Criteria, SearchScope{}, catalog::SortSpec{2}, options);
        // Looking for the table's name in the SQL shows the chosen strategy, which the results
        // alone could not reveal.
        return statements.Count.find(catalog::kSearchTextTable) != std::string::npos;
    };
    EXPECT_TRUE(uses(R"(dc:title contains "abc")", true));
    EXPECT_TRUE(uses("dc:creator contains \"\xC3\xA9t\xC3\xA9\"", true));
    EXPECT_FALSE(uses(R"(dc:title contains "ab")", true));
    EXPECT_FALSE(uses("upnp:album contains \"\xC3\xA9t\"", true));
    EXPECT_FALSE(uses(R"(dc:title contains "abc")", false));
    EXPECT_FALSE(uses(R"(dc:title doesNotContain "abc")", true));
    EXPECT_FALSE(uses(R"(dc:date contains "2019")", true));
}

// A short "contains" tests keys instead of texts anywhere; the sets count
// the matches only where they answer the whole search of everything.
TEST(SearchStatements, CountFromTheKeySetsOnlyWhenTheyAnswerAWholeSearchOfEverything) {
    SearchCatalog& c = Catalog();
    // Counted and Compared vary independently. "contains o" joined with an exact creator has no
    // known count, as the equality needs the rows, yet uses no LIKE.
    struct Row {
        std::string Container, Criteria;
        bool Counted;   // KnownCount
        bool Compared;  // some text still compared with LIKE
    };
    // Key sets span the whole catalog, so inside Music or 6 they still replace the text comparison
    // but cannot tell the count. "lov" has three characters and is no short text, so with these
    // options it falls back to LIKE, and so does the negated condition.
    const Row rows[] = {
        {"0", R"(dc:title contains "o")", true, false},
        {"0", R"(dc:title contains "o" and (upnp:genre contains "k" or dc:creator contains "7"))",
         true, false},
        {"0", R"(dc:title contains "o" and dc:creator = "artist 07")", false, false},
        {"0", R"(dc:title contains "o" or dc:title contains "lov")", false, true},
        {"0", R"(dc:title doesNotContain "o")", false, true},
        {"{Music}", R"(dc:title contains "o")", false, false},
        {"6", R"(dc:title contains "o")", false, false},
    };
    for (const Row& row : rows) {
        // The optionals are dereferenced unchecked here and below, so the table may hold only
        // containers that exist and criteria that parse.
        const ObjectRef ref = *ParseObjectID(c.WithKeys(row.Container));
        SearchOptions options;
        options.ShortTexts = [&c](catalog::GroupField field, std::string_view text) {
            return c.Store().KeysContaining(field, text);
        };
        const SearchStatements statements =
            ComposeSearch(*ParseSearchCriteria(row.Criteria).Criteria,
                          *ScopeOfContainer(c.Store(), ref), catalog::SortSpec{2}, options);
        EXPECT_EQ(statements.KnownCount.has_value(), row.Counted)
            << row.Container << " " << row.Criteria;
        EXPECT_EQ(statements.Count.find("LIKE") != std::string::npos, row.Compared)
            << row.Container << " " << row.Criteria;
    }
}

// The values a search compares are the ones the descriptions carry: what
// ItemValue reads from a stored line agrees with catalog::ReadStoredMetadataLine.
TEST(SearchItemValues, AgreeWithTheDescriptionsReadingOfTheStoredLine) {
    // Besides regular lines these include sizes beyond 32 bits, the largest 32-bit duration (the
    // conditional is always true), numbers with trailing letters, a sign or a leading space, a
    // duration too large for its field, and lines that end early. Both readers have to agree on
    // each of them, whatever they make of it.
    const std::string lines[] = {
        Line(4000000, 245, 1, "2019"),
        Line(-1, -1, -1, ""),
        Line(0, 0, 0, "1963-03-22"),
        Line(5000000000LL, 3000000000LL > INT32_MAX ? 2147483647 : 0, 99, "2020-07-01T10:00:00"),
        "0\n12abc\nmp3\n-1\n-1\n 5\n",
        "0\n+7\nmp3\n-1\n-1\n3000000000\n",
        "0\n123",
        "0\n123\n",
        "",
        "5",
        "0\n\n\n\n\n\n\n\n\n\n\n\n\n7\n2001",
    };
    // Turns the description reader's result into a query value, with monostate for a missing one.
    // The lower bounds differ: a size or duration of 0 is a value, while a track counts only from
    // 1.
    const auto expected = [](const std::string& line,
                             int64_t selector) -> catalog::QueryFunctionValue {
        const catalog::StoredMetadataLine meta = catalog::ReadStoredMetadataLine(line);
        switch (selector) {
            case kItemValueSize:
                return meta.filesize >= 0 ? catalog::QueryFunctionValue{meta.filesize}
                                          : std::monostate{};
            case kItemValueDuration:
                return meta.duration >= 0 ? catalog::QueryFunctionValue{int64_t{meta.duration}}
                                          : std::monostate{};
            case kItemValueTrack:
                return meta.track >= 1 ? catalog::QueryFunctionValue{int64_t{meta.track}}
                                       : std::monostate{};
            // The loop below passes four selectors, so the one left for this branch is the date.
            default:
                return meta.date.empty() ? catalog::QueryFunctionValue{}
                                         : catalog::QueryFunctionValue{meta.date};
        }
    };
    for (const std::string& line : lines) {
        for (int64_t selector :
             {kItemValueSize, kItemValueDuration, kItemValueTrack, kItemValueDate}) {
            EXPECT_EQ(ItemValue(line, selector), expected(line, selector))
                << CaseLabel(line) << " selector " << selector;
        }
    }
    // The first line has a value for each of the four selectors, so an empty answer shows that 0
    // selects none of them.
    EXPECT_EQ(ItemValue(lines[0], 0), catalog::QueryFunctionValue{});
}

TEST(SearchPaging, WindowsCountEveryMatchAndReturnOnlyTheirOwn) {
    struct Page {
        uint32_t Start, Count;
        Titles Expected;
    };
    // Nine items match. Starting at 7 leaves two of the five asked for, and starting at 8 with
    // count 0 gives the rest, which is one. Starting at 9 is just past the end. 4000000000 does
    // not fit a signed 32-bit number, so it must not turn into a negative offset.
    const Page pages[] = {
        {0, 3, {"50% off_sale", "Back\\slash", "Beach"}},
        {2, 3, {"Beach", "Caf\xC3\xA9", "Holiday Film"}},
        {7, 5, {"notes.txt", "Say \"Hi\""}},
        {8, 0, {"Say \"Hi\""}},
        {9, 3, {}},
        {4000000000u, 1, {}},
    };
    for (const Page& page : pages) {
        const Outcome outcome = Search("1", "*", "", page.Start, page.Count);
        ASSERT_EQ(outcome.ErrorCode, 0);
        EXPECT_EQ(TitlesOf(outcome), page.Expected) << page.Start << "+" << page.Count;
        // The total stays nine for each window, even one that starts past the end.
        EXPECT_EQ(outcome.Counts.TotalMatches, kEveryItem.size());
        EXPECT_EQ(outcome.Counts.NumberReturned, page.Expected.size());
    }
}

TEST(SearchObjects, AreTheRowsThemselvesWithTheFilterBrowseApplies) {
    SearchCatalog& c = Catalog();
    const Outcome all =
        Search("0", R"(dc:title = "Love Song" or dc:title = "Rock")", "", 0, 0, "*");
    ASSERT_EQ(all.Objects.size(), 2u);
    // The objects come by title, so the song stands before the folder.
    const std::string& song = all.Objects[0];
    const std::string& folder = all.Objects[1];
    EXPECT_EQ(Attribute(song, "id"), std::to_string(c.KeyOf("Love Song")));
    EXPECT_EQ(Attribute(song, "parentID"), std::to_string(c.KeyOf("Rock")));
    // A found item goes by its own key under its real folder, unlike an item listed in a Browse,
    // so there is nothing for it to refer to.
    EXPECT_EQ(Attribute(song, "refID"), "(none)");
    EXPECT_NE(song.find("&lt;dc:creator&gt;Artist 07&lt;/dc:creator&gt;"), std::string::npos);
    EXPECT_EQ(Attribute(song, "size"), "4000000");
    // 245 seconds are 4 minutes and 5 seconds.
    EXPECT_EQ(Attribute(song, "duration"), "00:04:05");
    EXPECT_EQ(Attribute(folder, "id"), std::to_string(c.KeyOf("Rock")));
    EXPECT_EQ(Attribute(folder, "parentID"), std::to_string(c.KeyOf("Music")));
    EXPECT_NE(folder.find("object.container.storageFolder"), std::string::npos);
    // The count is what the folder's own Browse lists (its stored line says 0).
    EXPECT_EQ(Attribute(folder, "childCount"), "4");

    // Every found object is written exactly as BrowseMetadata of its id
    // writes it, so a client may follow what it found.
    const Outcome found =
        Search("0", R"(dc:title = "Love Song" or dc:title = "Music" or dc:title = "Empty")", "", 0,
               0, "*");
    ASSERT_EQ(found.Objects.size(), 3u);
    for (const std::string& object : found.Objects) {
        std::vector<std::string> browsed;
        BrowseAnswerSink sink;
        sink.Object = [&](std::string_view text) { browsed.emplace_back(text); };
        const Ipv4Address addresses[] = {kAddress};
        const BrowseOutcome outcome = WriteBrowseAnswer(
            c.Store(), c.Cache(), *ParseObjectID(Attribute(object, "id")), BrowseKind::Metadata, 0,
            kFilterAll, 0, 0, c.Producers(), addresses, sink);
        ASSERT_EQ(outcome.ErrorCode, 0);
        // Comparing whole vectors also proves that BrowseMetadata writes exactly one object for
        // the identifier.
        EXPECT_EQ(browsed, std::vector<std::string>{object});
    }

    // The Filter of Browse: only the properties it names.
    const Outcome bare = Search("0", R"(dc:title = "Love Song")", "", 0, 0, "dc:title");
    ASSERT_EQ(bare.Objects.size(), 1u);
    EXPECT_EQ(bare.Objects[0].find("dc:creator"), std::string::npos);
    // A filter that names no resource property leaves out the whole res element, not just its
    // attributes.
    EXPECT_EQ(bare.Objects[0].find("&lt;res"), std::string::npos);
    // Naming one res attribute brings in the element with that attribute, while the duration stays
    // out.
    const Outcome sized = Search("0", R"(dc:title = "Love Song")", "", 0, 0, "res@size");
    ASSERT_EQ(sized.Objects.size(), 1u);
    EXPECT_EQ(Attribute(sized.Objects[0], "size"), "4000000");
    EXPECT_EQ(Attribute(sized.Objects[0], "duration"), "(none)");
}

// Uses a catalog of its own, because 1200 more rows would upset the expected lists of the shared
// one.
TEST(SearchDeepPages, ReadTheirWindowFromTheKeptKeyList) {
    test::TempDir dir;
    test::CreateCatalog(dir.str());
    catalog::CatalogStore store;
    ASSERT_TRUE(store.Open(dir.str() + "/"));
    DefineSearchFunctions(store);
    const int32_t folder =
        store.InsertRow(13, "F", "", "", "", catalog::kClassFolder, false, "0", "/f", 0, "");
    char title[16];
    // Inserting from the highest number down makes key order the reverse of title order, so a page
    // read in key order would show wrong titles. Even numbers get the creator "Even", which makes
    // 600 matches.
    for (int i = 1199; i >= 0; --i) {
        std::snprintf(title, sizeof title, "T%04d", i);
        store.InsertRow(folder, title, i % 2 ? "Odd" : "Even", "", "", catalog::kClassAudio, false,
                        Line(i, i, -1, ""), "/f/" + std::string(title), 0, "");
    }
    ResourceProducerTable producers;
    BrowseCountCache cache;
    const auto titles = [&](uint32_t start, uint32_t count, BrowseCounts& counts) {
        std::vector<std::string> found;
        BrowseAnswerSink sink;
        sink.Object = [&](std::string_view text) {
            // The searched text is 12 characters long, so this points at the first character of
            // the title. All item titles here have five characters.
            const size_t at = text.find("dc:title&gt;") + 12;
            found.emplace_back(text.substr(at, 5));
        };
        // No producer is registered and no address is passed, so the fragments need no resources.
        const BrowseOutcome outcome =
            WriteSearchAnswer(store, cache, std::to_string(folder), R"(dc:creator = "even")", "",
                              kFilterAll, start, count, producers, {}, sink);
        EXPECT_EQ(outcome.ErrorCode, 0);
        counts = outcome.Counts;
        return found;
    };
    BrowseCounts counts;
    // Twice each: the second answer comes from what the first one kept.
    for (int pass = 0; pass < 2; ++pass) {
        // The even titles run T0000, T0002 and so on, so position 598 is 2 * 598 = T1196. Only two
        // matches are left for a window of three.
        EXPECT_EQ(titles(598, 3, counts), (std::vector<std::string>{"T1196", "T1198"}));
        EXPECT_EQ(counts.TotalMatches, 600u);
        // With 600 matches, position 1000 lies past the end and must come back empty rather than
        // as an error.
        EXPECT_EQ(titles(1000, 3, counts), std::vector<std::string>{});
    }
    // Beyond the listing start with matches behind it.
    for (uint32_t start : {1000u, 1001u}) {
        std::vector<std::string> found;
        BrowseAnswerSink sink;
        sink.Object = [&](std::string_view text) {
            const size_t at = text.find("dc:title&gt;") + 12;
            found.emplace_back(text.substr(at, 5));
        };
        const BrowseOutcome outcome = WriteSearchAnswer(store, cache, "0", "*", "-dc:title",
                                                        kFilterAll, start, 2, producers, {}, sink);
        EXPECT_EQ(outcome.ErrorCode, 0);
        EXPECT_EQ(outcome.Counts.TotalMatches, 1201u);  // the items and the folder
        // In descending order position n holds the number 1199 - n, so 1000 gives T0199 and 1001
        // gives T0198. The folder "F" sorts below the "T" titles and therefore comes last, without
        // shifting these positions.
        EXPECT_EQ(found, start == 1000u ? (std::vector<std::string>{"T0199", "T0198"})
                                        : (std::vector<std::string>{"T0198", "T0197"}));
    }
}

}  // namespace
}  // namespace kivo::contentdirectory
