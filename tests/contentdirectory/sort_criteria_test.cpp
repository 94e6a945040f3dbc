#include "server/contentdirectory/sort_criteria.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

struct SortCase {
    std::string Criteria;
    catalog::SortSpec Expected;
};

void PrintTo(const SortCase& c, std::ostream* os) {
    *os << CaseLabel(c.Criteria);
}

class ParseSortCriteriaTest : public testing::TestWithParam<SortCase> {};

TEST_P(ParseSortCriteriaTest, GivesTheSortWord) {
    const ObjectRef folder{0, 14, {}, 0, std::nullopt};
    EXPECT_EQ(ParseSortCriteria(GetParam().Criteria, folder), GetParam().Expected)
        << GetParam().Criteria;
}

// Column codes: 1 Key, 2 Title, 3 Creator, 4 Genre, 5 Album; 0x80 descending.
INSTANTIATE_TEST_SUITE_P(
    Criteria, ParseSortCriteriaTest,
    testing::Values(SortCase{"", 0x02}, SortCase{"+dc:title", 0x02}, SortCase{"-dc:title", 0x82},
                    // A key without a sign sorts descending.
                    SortCase{"dc:title", 0x82}, SortCase{"+dc:title,-upnp:album", 0x8502},
                    SortCase{"-dc:creator,+dc:title", 0x0283}, SortCase{"+upnp:genre", 0x04},
                    // The sign returns to descending after each key.
                    SortCase{"+dc:title,dc:creator", 0x8302},
                    SortCase{"+DC:TITLE", 0x02} /* starts at "D": not a key */,
                    SortCase{"+dc:TITLE", 0x02},
                    // At most four keys.
                    SortCase{"+dc:title,+dc:creator,+upnp:album,+upnp:genre,+dc:title", 0x04050302},
                    // Unknown properties are passed over.
                    SortCase{"+upnp:class,+dc:date,+dc:creator", 0x03}, SortCase{"garbage", 0x02}),
    kivo::test::PrintedName());

TEST(ParseSortCriteriaTest, APlaylistReferenceSortsByKeyByDefault) {
    const ObjectRef playlist{1, 14, {}, 30, std::nullopt};
    EXPECT_EQ(ParseSortCriteria("", playlist), 0x01u);
    EXPECT_EQ(ParseSortCriteria("+dc:title", playlist), 0x02u);
}

}  // namespace
}  // namespace kivo::contentdirectory
