/*
 * Checks how object identifiers turn into catalog queries, in two stages. The table tests parse an
 * identifier, hand it to PlanQuery with no catalog at hand and compare the whole plan, so they pin
 * the choice of operation, key, class, field, value and sort order. The CatalogTreeTest cases then
 * fill a real catalog through Insert and follow ResolveQuery down to the rows, groups or single
 * group it delivers. Where stored counts are checked, RefreshContainerCounts runs after the last
 * insert and before the first read.
 */
#include "server/contentdirectory/container_tree.h"

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

#include "tests/contentdirectory/case_label.h"
#include "tests/support/catalog_file.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

namespace fs = std::filesystem;
using catalog::GroupField;
using Operation = QueryPlan::Operation;

// Builds an expected plan. The defaults matter: a row that gives no sort expects 0, although the
// test passes 0x82, and so states that this plan drops the criteria. Members not set here,
// Playlists among them, keep the values QueryPlan starts with.
QueryPlan Plan(Operation op, int32_t key = 0, int32_t cls = 0, GroupField field = GroupField::Title,
               std::string value = {}, catalog::SortSpec sort = 0) {
    QueryPlan plan;
    plan.Op = op;
    plan.Key = key;
    plan.Class = cls;
    plan.Field = field;
    plan.Value = std::move(value);
    plan.Sort = sort;
    return plan;
}

// Id is the identifier as a client would send it. An Expected of QueryPlan{} stands for an
// identifier that parses but leads to no query.
struct PlanCase {
    std::string Id;
    BrowseKind Kind;
    QueryPlan Expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlanCase. The quotes of 5/"Blue" are character 0x22, so that case is listed as 5/_22Blue_22.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << CaseLabel(c.Id);
}

class PlanQueryTest : public testing::TestWithParam<PlanCase> {};

// Each case gets the same sort value, 0x82, whether its plan uses one or not; this is what
// separates plans that carry the order from plans that ignore it.
TEST_P(PlanQueryTest, ChoosesTheCatalogQuery) {
    const auto request = ParseObjectID(GetParam().Id);
    // Fatal, because the next line dereferences the optional. A case that expects an empty plan
    // must still parse: the refusal belongs to PlanQuery, not to the parser.
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(PlanQuery(*request, GetParam().Kind, 0x82), GetParam().Expected) << GetParam().Id;
}

constexpr auto kMeta = BrowseKind::Metadata;
constexpr auto kChildren = BrowseKind::Children;
// Has to equal the literal that ChoosesTheCatalogQuery passes to PlanQuery, or the rows that
// expect the order to be carried through fail.
constexpr catalog::SortSpec kSort = 0x82;

// For metadata the last number of a path decides: 5/"Blue"/120 is row 120, with no trace of the
// album left in the plan. Only a path that ends in a name on a grouping category asks for a group,
// and then the category supplies class and field: 10 becomes class 6 with Creator.
INSTANTIATE_TEST_SUITE_P(
    Metadata, PlanQueryTest,
    testing::Values(PlanCase{"0", kMeta, Plan(Operation::SelectByKey, 0)},
                    PlanCase{"8", kMeta, Plan(Operation::SelectByKey, 8)},
                    PlanCase{"14", kMeta, Plan(Operation::SelectByKey, 14)},
                    // A group is described by its own value and rows.
                    PlanCase{"5/\"Blue\"", kMeta,
                             Plan(Operation::SelectGroup, 0, 5, GroupField::Album, "Blue")},
                    PlanCase{"10/\"Kubrick\"", kMeta,
                             Plan(Operation::SelectGroup, 0, 6, GroupField::Creator, "Kubrick")},
                    // A name on a category that lists no groups names the category.
                    PlanCase{"6/\"x\"", kMeta, Plan(Operation::SelectByKey, 6)},
                    PlanCase{"6/120", kMeta, Plan(Operation::SelectByKey, 120)},
                    PlanCase{"5/\"Blue\"/120", kMeta, Plan(Operation::SelectByKey, 120)},
                    PlanCase{"14//30", kMeta, Plan(Operation::SelectByKey, 30)},
                    PlanCase{"14//30/31", kMeta, Plan(Operation::SelectByKey, 31)},
                    // A name on a number that is no category names nothing.
                    PlanCase{"13/\"V\"", kMeta, QueryPlan{}},
                    PlanCase{"2/\"V\"", kMeta, QueryPlan{}},
                    PlanCase{"14/\"V\"/120", kMeta, QueryPlan{}}),
    kivo::test::PrintedName());

// PlanQuery sees only the identifier, so 40 is planned as a container without knowing what row 40
// is. The double slash makes the difference further down: 14//30 lists container 30, while
// 14//30/31 and 14/120 name items and give the empty plan. In 7/"AC/DC" the slash inside the
// quotes belongs to the value and separates nothing.
INSTANTIATE_TEST_SUITE_P(
    Children, PlanQueryTest,
    testing::Values(
        PlanCase{"0", kChildren,
                 Plan(Operation::SelectChildren, 0, 0, GroupField::Title, {}, kSort)},
        PlanCase{"13", kChildren,
                 Plan(Operation::SelectChildren, 13, 0, GroupField::Title, {}, kSort)},
        PlanCase{"40", kChildren,
                 Plan(Operation::SelectChildren, 40, 0, GroupField::Title, {}, kSort)},
        PlanCase{"14//30", kChildren,
                 Plan(Operation::SelectChildren, 30, 0, GroupField::Title, {}, kSort)},
        PlanCase{"1", kChildren,
                 Plan(Operation::SelectAllItems, 0, 0, GroupField::Title, {}, kSort)},
        PlanCase{"1/\"x\"", kChildren,
                 Plan(Operation::SelectAllItems, 0, 0, GroupField::Title, {}, kSort)},
        PlanCase{"6", kChildren,
                 Plan(Operation::SelectItemsOfClass, 0, 5, GroupField::Title, {}, kSort)},
        PlanCase{"9", kChildren,
                 Plan(Operation::SelectItemsOfClass, 0, 4, GroupField::Title, {}, kSort)},
        PlanCase{"11", kChildren,
                 Plan(Operation::SelectItemsOfClass, 0, 6, GroupField::Title, {}, kSort)},
        PlanCase{"11/\"x\"", kChildren,
                 Plan(Operation::SelectItemsOfClass, 0, 6, GroupField::Title, {}, kSort)},
        // Group lists are ordered by their value whatever the criteria.
        PlanCase{"5", kChildren, Plan(Operation::SelectGroups, 0, 5, GroupField::Album)},
        PlanCase{"7", kChildren, Plan(Operation::SelectGroups, 0, 5, GroupField::Creator)},
        PlanCase{"8", kChildren, Plan(Operation::SelectGroups, 0, 5, GroupField::Genre)},
        PlanCase{"10", kChildren, Plan(Operation::SelectGroups, 0, 6, GroupField::Creator)},
        PlanCase{"12", kChildren, Plan(Operation::SelectGroups, 0, 6, GroupField::Genre)},
        PlanCase{"5/\"Blue\"", kChildren,
                 Plan(Operation::SelectByField, 0, 5, GroupField::Album, "Blue", kSort)},
        PlanCase{"7/\"AC/DC\"", kChildren,
                 Plan(Operation::SelectByField, 0, 5, GroupField::Creator, "AC/DC", kSort)},
        PlanCase{"10/\"Kubrick\"", kChildren,
                 Plan(Operation::SelectByField, 0, 6, GroupField::Creator, "Kubrick", kSort)},
        PlanCase{"12/\"Drama\"", kChildren,
                 Plan(Operation::SelectByField, 0, 6, GroupField::Genre, "Drama", kSort)},
        // Items have no children; a name on a plain container lists nothing.
        PlanCase{"14/120", kChildren, QueryPlan{}},
        PlanCase{"5/\"Blue\"/120", kChildren, QueryPlan{}},
        PlanCase{"14//30/31", kChildren, QueryPlan{}},
        PlanCase{"13/\"V\"", kChildren, QueryPlan{}}),
    kivo::test::PrintedName());

// A plain TEST can share this suite name because the parameterized cases run as
// Metadata/PlanQueryTest and Children/PlanQueryTest. The three identifiers stand for the three
// kinds of item listing: all items, items of a class and items of a group.
TEST(PlanQueryTest, CategoryQueriesLeavePlaylistRowsOut) {
    for (const char* id : {"1", "6", "5/\"Blue\""}) {
        const auto request = ParseObjectID(id);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(PlanQuery(*request, kChildren, 2).Playlists,
                  catalog::PlaylistFilter::ExcludePlaylists);
    }
}

// A catalog made from the schema with a small library in it.
class CatalogTreeTest : public testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a catalog that
    // did not open.
    void SetUp() override {
        test::CreateCatalog(dir_.str());
        ASSERT_TRUE(store_.Open(dir_.str() + "/"));
    }

    // Adds one row under a path of its own, numbered by files_. Classes up to 3 store just "0",
    // the others a longer text that starts with a number too. The key must lie above 13, so that a
    // new row cannot be mistaken for one of the containers 0 to 13 that the tests address by
    // number.
    int32_t Insert(int32_t parent, std::string_view title, std::string_view creator,
                   std::string_view genre, std::string_view album, int32_t cls) {
        const std::string path = "/media/" + std::to_string(++files_);
        const int32_t key =
            store_.InsertRow(parent, title, creator, genre, album, cls, false,
                             cls <= 3 ? "0" : "0\n100\nmp3\n", path, 0, "2024-01-01 00:00:00");
        EXPECT_GT(key, 13);
        return key;
    }

    // Reads the count from the start of the row's text; std::stoul stops at the first character
    // that is no digit. A missing row returns 0 but has already failed the expectation, so it
    // cannot pass for a count of zero.
    uint32_t StoredCount(int32_t key) {
        auto rows = store_.SelectByKey(key);
        EXPECT_TRUE(rows);
        return rows ? static_cast<uint32_t>(std::stoul(rows->Row().Deserialization)) : 0;
    }

    // Walks the row cursor of a children query to its end. A null cursor gives an empty list, so
    // an empty result says that nothing is listed, not why. A listing of rows must not bring
    // groups along.
    std::vector<std::string> Titles(const std::string& id) {
        std::vector<std::string> titles;
        const auto request = ParseObjectID(id);
        EXPECT_TRUE(request.has_value());
        QueryResult result = ResolveQuery(store_, *request, kChildren, 2);
        EXPECT_FALSE(result.Groups);
        for (; result.Rows && !result.Rows->AtEnd(); result.Rows->MoveNext())
            titles.push_back(result.Rows->Row().Title);
        return titles;
    }

    // The counterpart of Titles for categories that list groups: here the row cursor must be
    // absent, and each pair holds a group's value and its number of rows.
    std::vector<std::pair<std::string, int32_t>> Groups(const std::string& id) {
        std::vector<std::pair<std::string, int32_t>> groups;
        const auto request = ParseObjectID(id);
        EXPECT_TRUE(request.has_value());
        QueryResult result = ResolveQuery(store_, *request, kChildren, 2);
        EXPECT_FALSE(result.Rows);
        for (; result.Groups && !result.Groups->AtEnd(); result.Groups->MoveNext())
            groups.emplace_back(result.Groups->Row().Value, result.Groups->Row().Count);
        return groups;
    }

    // Declared before store_, so that the store, whose files lie in this directory, is destroyed
    // first.
    test::TempDir dir_;
    catalog::CatalogStore store_;
    int files_ = 0;
};

TEST_F(CatalogTreeTest, ThreeSongsOfOneArtistWithoutAlbum) {
    const int32_t folder = Insert(13, "Music", "", "", "", catalog::kClassFolder);
    Insert(folder, "One", "Artist", "", "", catalog::kClassAudio);
    Insert(folder, "Two", "Artist", "", "", catalog::kClassAudio);
    Insert(folder, "Three", "Artist", "", "", catalog::kClassAudio);
    RefreshContainerCounts(store_);

    EXPECT_EQ(StoredCount(1), 3u);
    EXPECT_EQ(StoredCount(6), 3u);
    EXPECT_EQ(StoredCount(7), 1u);
    // Only direct children count here: the folder is one, the three songs inside it are not.
    EXPECT_EQ(StoredCount(13), 1u);
    // The empty album forms no group container, so albums counts none: the
    // count matches what a Browse of container 5 lists.
    EXPECT_EQ(StoredCount(5), 0u);
    EXPECT_EQ(StoredCount(8), 0u);
    // The cursor itself still yields the songs without an album as one group with an empty value,
    // so this list has one entry where the stored count is 0.
    const auto albums = Groups("5");
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].first, "");
    EXPECT_EQ(Groups("7"), (std::vector<std::pair<std::string, int32_t>>{{"Artist", 3}}));
}

TEST_F(CatalogTreeTest, CountsAndListingsOfEveryCategory) {
    const int32_t folder = Insert(13, "Library", "", "", "", catalog::kClassFolder);
    Insert(13, "Other folder", "", "", "", catalog::kClassFolder);
    Insert(folder, "Blue in Green", "Miles", "Jazz", "Kind of Blue", catalog::kClassAudio);
    Insert(folder, "So What", "Miles", "Jazz", "Kind of Blue", catalog::kClassAudio);
    Insert(folder, "Back in Black", "AC/DC", "Rock", "Back in Black", catalog::kClassAudio);
    Insert(folder, "Beach", "", "", "", catalog::kClassImage);
    Insert(folder, "Shining", "Kubrick", "Horror", "", catalog::kClassVideo);
    Insert(folder, "Barry Lyndon", "Kubrick", "Drama", "", catalog::kClassVideo);
    // Carries a genre but is no audio row. It adds to the seven items of container 1 and must stay
    // out of the audio genres, where Jazz counts 2 and not 3.
    Insert(folder, "Notes", "", "Jazz", "", catalog::kClassOther);
    RefreshContainerCounts(store_);

    // Three songs, one image, two videos and one other item make 7; the two folders are not items.
    EXPECT_EQ(StoredCount(1), 7u);
    EXPECT_EQ(StoredCount(5), 2u);
    EXPECT_EQ(StoredCount(6), 3u);
    EXPECT_EQ(StoredCount(7), 2u);
    EXPECT_EQ(StoredCount(8), 2u);
    EXPECT_EQ(StoredCount(9), 1u);
    EXPECT_EQ(StoredCount(10), 1u);
    EXPECT_EQ(StoredCount(11), 2u);
    EXPECT_EQ(StoredCount(12), 2u);
    EXPECT_EQ(StoredCount(13), 2u);
    // The delivered counts of the plain seed containers stay.
    EXPECT_EQ(StoredCount(2), 4u);

    // The rows went in as Blue in Green, So What, Back in Black, so this order comes from the sort
    // and not from insertion.
    EXPECT_EQ(Titles("6"), (std::vector<std::string>{"Back in Black", "Blue in Green", "So What"}));
    EXPECT_EQ(Titles("9"), (std::vector<std::string>{"Beach"}));
    EXPECT_EQ(Titles("1").size(), 7u);
    EXPECT_EQ(Titles("13"), (std::vector<std::string>{"Library", "Other folder"}));
    EXPECT_EQ(Titles("7/\"AC/DC\""), (std::vector<std::string>{"Back in Black"}));
    EXPECT_EQ(Titles("5/\"Kind of Blue\""), (std::vector<std::string>{"Blue in Green", "So What"}));
    // Video genres list the genres of video rows, and each group video rows.
    EXPECT_EQ(Groups("12"),
              (std::vector<std::pair<std::string, int32_t>>{{"Drama", 1}, {"Horror", 1}}));
    EXPECT_EQ(Titles("12/\"Drama\""), (std::vector<std::string>{"Barry Lyndon"}));
    // Jazz exists in the catalog, but on no video row, so the class of the category has to
    // restrict the match.
    EXPECT_TRUE(Titles("12/\"Jazz\"").empty());
    EXPECT_EQ(Groups("8"),
              (std::vector<std::pair<std::string, int32_t>>{{"Jazz", 2}, {"Rock", 1}}));
}

// The metadata of a group is the group: its value as named and the number
// of objects its listing gives; a value no row carries is no group.
TEST_F(CatalogTreeTest, MetadataOfAGroupIsTheGroup) {
    const int32_t folder = Insert(13, "Library", "", "", "", catalog::kClassFolder);
    Insert(folder, "Blue in Green", "Miles", "Jazz", "Kind of Blue", catalog::kClassAudio);
    // Differs from the row above only in the case of the album, and both fall into one group: each
    // spelling in the table below finds 2 rows.
    Insert(folder, "So What", "Miles", "Jazz", "kind of blue", catalog::kClassAudio);
    Insert(folder, "", "Miles", "Jazz", "Kind of Blue", catalog::kClassAudio);  // not listed
    // Shares the album text but is a video, so album groups, which hold audio rows, leave it out
    // and stay at 2.
    Insert(folder, "Shining", "Kubrick", "Horror", "Kind of Blue", catalog::kClassVideo);
    struct Case {
        std::string id;
        std::optional<int32_t> count;  // none: no group
    };
    const Case cases[] = {
        {"5/\"Kind of Blue\"", 2}, {"5/\"KIND OF BLUE\"", 2},       {"7/\"Miles\"", 2},
        {"10/\"Kubrick\"", 1},     {"5/\"Nothing\"", std::nullopt}, {"10/\"Miles\"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto request = ParseObjectID(c.id);
        ASSERT_TRUE(request.has_value()) << c.id;
        QueryResult result = ResolveQuery(store_, *request, kMeta, 2);
        EXPECT_FALSE(result.Rows) << c.id;
        // Fatal, so that the dereferences below are reached only with a group present.
        ASSERT_EQ(result.Group.has_value(), c.count.has_value()) << c.id;
        if (c.count) {
            // The value comes back in the spelling of the request: asking for KIND OF BLUE returns
            // those capitals, not the text a row stores.
            EXPECT_EQ(result.Group->Value, request->Name) << c.id;
            EXPECT_EQ(result.Group->Count, *c.count) << c.id;
        }
    }
}

TEST_F(CatalogTreeTest, UnknownObjectsResolveToNothing) {
    // The first two lead to a query for key 999, which finds no row; the third parses but already
    // gives an empty plan. Both ways must end without a cursor.
    for (const char* id : {"999", "14/999", "13/\"V\""}) {
        const auto request = ParseObjectID(id);
        ASSERT_TRUE(request.has_value());
        QueryResult result = ResolveQuery(store_, *request, kMeta, 2);
        EXPECT_FALSE(result.Rows) << id;
        EXPECT_FALSE(result.Groups) << id;
    }
}

}  // namespace
}  // namespace kivo::contentdirectory
