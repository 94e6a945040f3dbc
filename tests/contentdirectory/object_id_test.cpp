#include "server/contentdirectory/object_id.h"

#include <gtest/gtest.h>

#include <ostream>

#include <optional>
#include <string>

#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

ObjectRef Ref(int form, uint32_t n, std::string name = {}, uint32_t p = 0,
              std::optional<uint32_t> k = std::nullopt) {
    return ObjectRef{form, n, std::move(name), p, k};
}

struct ParseCase {
    std::string Id;
    ObjectRef Expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << CaseLabel(c.Id);
}

class ParseObjectIdTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseObjectIdTest, TakesTheIdentifierApart) {
    const auto parsed = ParseObjectID(GetParam().Id);
    ASSERT_TRUE(parsed.has_value()) << GetParam().Id;
    EXPECT_EQ(*parsed, GetParam().Expected) << GetParam().Id;
}

INSTANTIATE_TEST_SUITE_P(
    EveryForm, ParseObjectIdTest,
    testing::Values(
        ParseCase{"0", Ref(0, 0)}, ParseCase{"1", Ref(3, 1)}, ParseCase{"2", Ref(0, 2)},
        ParseCase{"4", Ref(0, 4)}, ParseCase{"5", Ref(3, 5)}, ParseCase{"6", Ref(3, 6)},
        ParseCase{"12", Ref(3, 12)}, ParseCase{"13", Ref(0, 13)}, ParseCase{"14", Ref(0, 14)},
        ParseCase{"007", Ref(3, 7)}, ParseCase{"2147483647", Ref(0, 2147483647u)},
        ParseCase{"5/\"Blue\"", Ref(3, 5, "Blue")},
        ParseCase{"5/\"Blue\"/120", Ref(5, 5, "Blue", 0, 120)},
        ParseCase{"14/120", Ref(4, 14, {}, 0, 120)}, ParseCase{"6/120", Ref(4, 6, {}, 0, 120)},
        ParseCase{"14//30", Ref(1, 14, {}, 30)}, ParseCase{"14//30/31", Ref(2, 14, {}, 30, 31)},
        ParseCase{"13/\"V\"", Ref(3, 13, "V")}, ParseCase{"5/\"\"", Ref(3, 5, "")},
        // Group values holding slashes and quotes stay whole.
        ParseCase{"7/\"AC/DC\"", Ref(3, 7, "AC/DC")},
        ParseCase{"7/\"AC/DC\"/88", Ref(5, 7, "AC/DC", 0, 88)},
        ParseCase{"8/\"a\"/1\"", Ref(3, 8, "a\"/1")},
        ParseCase{"8/\"a\"/1\"/9", Ref(5, 8, "a\"/1", 0, 9)},
        ParseCase{"5/\"Rock & Roll <live>\"", Ref(3, 5, "Rock & Roll <live>")}),
    kivo::test::PrintedName());

struct RefusedCase {
    RefusedCase(const char* id) : Id(id) {}
    RefusedCase(std::string id) : Id(std::move(id)) {}
    std::string Id;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << CaseLabel(c.Id);
}

class RefusedObjectIdTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedObjectIdTest, IsRefusedRatherThanTakenForTheRoot) {
    EXPECT_FALSE(ParseObjectID(GetParam().Id).has_value()) << GetParam().Id;
}

INSTANTIATE_TEST_SUITE_P(Unrepresentable, RefusedObjectIdTest,
                         testing::Values("", "abc", "12x", "x12", "+5", "-1", " 5", "5 ",
                                         "2147483648", "99999999999999999999", "/", "/5", "14/",
                                         "14/abc", "14/12x", "14/5/6", "14//", "14//x", "14//30/",
                                         "14//30/31/32", "14///30", "5/\"Blue", "5/\"",
                                         "5/\"Blue\"/", "5/\"Blue\"/x", "5/\"Blue\"/12x",
                                         "5/Blue\"", "5/\"" + std::string(256, 'n') + "\"",
                                         std::string(308, '1')),
                         kivo::test::PrintedName());

TEST(ParseObjectIdTest, AcceptsTheLongestNameAndIdentifier) {
    const std::string name(255, 'n');
    const auto group = ParseObjectID("5/\"" + name + "\"");
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(group->Name, name);

    // 307 characters: 12/"<255 characters>"/K with a 44-digit K is too long
    // for a key, so build the length with leading zeros of N instead.
    const std::string id = std::string(307 - 8, '0') + "12/\"V\"/1";
    ASSERT_EQ(id.size(), 307u);
    const auto longest = ParseObjectID(id);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->Form, 5);
    EXPECT_EQ(longest->ContainerNumber, 12u);
}

// Identifier, parent identifier and reference identifier of one described row.
struct IdCase {
    std::string Request;
    BrowseKind Kind;
    RowFacts Row;
    std::string Id;
    std::string ParentId;
    std::optional<std::string> RefId;
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << CaseLabel(c.Request) + (c.Kind == BrowseKind::Metadata ? "-metadata-" : "-children-") +
               std::to_string(c.Row.Key);
}

class IdentifierTest : public testing::TestWithParam<IdCase> {};

TEST_P(IdentifierTest, FormsTheIdentifiersOfTheRow) {
    const IdCase& c = GetParam();
    auto request = ParseObjectID(c.Request);
    ASSERT_TRUE(request.has_value()) << c.Request;
    // The Browse processing names each listed row in the request before
    // describing it.
    request->ItemKey = static_cast<uint32_t>(c.Row.Key);
    EXPECT_EQ(GetObjectID(c.Row, *request, c.Kind), c.Id) << c.Request;
    EXPECT_EQ(GetParentID(c.Row, *request, c.Kind), c.ParentId) << c.Request;
    EXPECT_EQ(GetRefID(c.Row, *request, c.Kind), c.RefId) << c.Request;
}

constexpr auto kMeta = BrowseKind::Metadata;
constexpr auto kChildren = BrowseKind::Children;

INSTANTIATE_TEST_SUITE_P(
    MetadataKind, IdentifierTest,
    testing::Values(
        // The root names its ParentKey -1.
        IdCase{"0", kMeta, {0, -1, 3}, "0", "-1", std::nullopt},
        // A category and a plain container name the row's ParentKey.
        IdCase{"8", kMeta, {8, 2, 3}, "8", "2", std::nullopt},
        IdCase{"13", kMeta, {13, 0, 3}, "13", "0", std::nullopt},
        // An item by its bare key names its folder.
        IdCase{"120", kMeta, {120, 40, 5}, "120", "40", std::nullopt},
        IdCase{"6/120", kMeta, {120, 40, 5}, "6/120", "6", "120"},
        IdCase{"40/120", kMeta, {120, 40, 5}, "40/120", "40", "120"},
        IdCase{"5/\"Blue\"", kMeta, {5, 2, 3}, "5/\"Blue\"", "5", std::nullopt},
        IdCase{"5/\"Blue\"/120", kMeta, {120, 40, 5}, "5/\"Blue\"/120", "5/\"Blue\"", "120"},
        IdCase{"14//30", kMeta, {30, 14, 2}, "14//30", "14", std::nullopt},
        IdCase{"14//30/31", kMeta, {31, 30, 5}, "14//30/31", "14//30", "31"}),
    kivo::test::PrintedName());

INSTANTIATE_TEST_SUITE_P(
    ChildrenKind, IdentifierTest,
    testing::Values(
        // Children of a shared folder F: subfolders by their own key, items
        // F/K with reference K, playlist containers F//P.
        IdCase{"40", kChildren, {41, 40, 1}, "41", "40", std::nullopt},
        IdCase{"40", kChildren, {120, 40, 5}, "40/120", "40", "120"},
        IdCase{"40", kChildren, {121, 40, 7}, "40/121", "40", "121"},
        IdCase{"40", kChildren, {50, 40, 2}, "40//50", "40", std::nullopt},
        IdCase{"0", kChildren, {2, 0, 3}, "2", "0", std::nullopt},
        // Items of all media, all audio, pictures and video are named N/K
        // with parent N and reference K, as their metadata names them.
        IdCase{"1", kChildren, {120, 40, 5}, "1/120", "1", "120"},
        IdCase{"1", kChildren, {121, 40, 7}, "1/121", "1", "121"},
        IdCase{"6", kChildren, {120, 40, 5}, "6/120", "6", "120"},
        IdCase{"9", kChildren, {130, 40, 4}, "9/130", "9", "130"},
        IdCase{"11", kChildren, {140, 40, 6}, "11/140", "11", "140"},
        // A name on 1, 6, 9 and 11 lists the same children.
        IdCase{"6/\"x\"", kChildren, {120, 40, 5}, "6/120", "6", "120"},
        IdCase{"1/\"x\"", kChildren, {120, 40, 5}, "1/120", "1", "120"},
        // Items of a group.
        IdCase{"5/\"Blue\"", kChildren, {120, 40, 5}, "5/\"Blue\"/120", "5/\"Blue\"", "120"},
        IdCase{"12/\"Drama\"", kChildren, {140, 40, 6}, "12/\"Drama\"/140", "12/\"Drama\"", "140"},
        IdCase{"14//30", kChildren, {31, 30, 5}, "14//30/31", "14//30", "31"}),
    kivo::test::PrintedName());

// A control point that caches objects by identifier sees one object with
// one parent: what a listing says of an item is what the item's metadata
// under the listed identifier says.
TEST(IdentifierTest, ListedItemsRoundTripThroughTheirMetadata) {
    const RowFacts item{120, 40, 5};
    for (const char* container : {"40", "1", "1/\"x\"", "6", "9", "11", "5/\"Blue\"", "7/\"AC/DC\"",
                                  "12/\"Drama\"", "14//30"}) {
        const auto listing = ParseObjectID(container);
        ASSERT_TRUE(listing.has_value()) << container;
        ObjectRef request = *listing;
        request.ItemKey = static_cast<uint32_t>(item.Key);  // as the Browse does per row
        const std::string id = GetObjectID(item, request, kChildren);
        const auto named = ParseObjectID(id);
        ASSERT_TRUE(named.has_value()) << container << ": " << id;
        EXPECT_EQ(GetObjectID(item, *named, kMeta), id) << container;
        EXPECT_EQ(GetParentID(item, *named, kMeta), GetParentID(item, request, kChildren))
            << container;
        EXPECT_EQ(GetRefID(item, *named, kMeta), GetRefID(item, request, kChildren)) << container;
        EXPECT_EQ(GetRefID(item, *named, kMeta), "120") << container;
    }
}

TEST(IdentifierTest, GroupContainersAreNamedByTheirValue) {
    const auto artists = ParseObjectID("7");
    ASSERT_TRUE(artists.has_value());
    EXPECT_EQ(GetGroupObjectID("AC/DC", *artists), "7/\"AC/DC\"");
    EXPECT_EQ(GetParentID(RowFacts{}, *artists, kChildren), "7");
    // And the identifier given out parses back to the same group.
    const auto group = ParseObjectID(GetGroupObjectID("AC/DC", *artists));
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(*group, Ref(3, 7, "AC/DC"));
}

TEST(IdentifierTest, UnformableIdentifiersAreMinusOne) {
    // An item form has no children; a row of an unknown class in a plain
    // container has no identifier.
    const auto item = ParseObjectID("14/120");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(GetObjectID({120, 14, 5}, *item, kChildren), "-1");
    EXPECT_EQ(GetParentID({120, 14, 5}, *item, kChildren), "-1");
    const auto folder = ParseObjectID("14");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(GetObjectID({120, 14, 9}, *folder, kChildren), "-1");
}

TEST(IdentifierTest, ContainersNeverGetAReference) {
    const auto folder = ParseObjectID("14/15");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(GetRefID({15, 14, 1}, *folder, kMeta), std::nullopt);
    const auto parent = ParseObjectID("14");
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ(GetRefID({15, 14, 1}, *parent, kChildren), std::nullopt);
}

}  // namespace
}  // namespace kivo::contentdirectory
