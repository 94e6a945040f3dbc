/*
 * Browses a small catalog and checks the counts and the escaped XML that come back. A test inserts
 * the rows it needs, then calls Browse, which reads the sort order, prepares the query and, unless
 * that reports an error, collects the written objects in an Answer. The tests then pick single
 * values out of the text or compare it whole. Rows have to be inserted before the Browse that is
 * to see them.
 */
#include "server/contentdirectory/browse_result.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "server/contentdirectory/resource_producer.h"
#include "server/contentdirectory/sort_criteria.h"
#include "tests/support/temp_dir.h"

#include "tests/contentdirectory/browse_fixture.h"
#include "tests/contentdirectory/case_label.h"
#include "tests/support/catalog_file.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

namespace fs = std::filesystem;

// With an ErrorCode other than 0, Counts and Objects keep their initial values, since Browse
// returns before anything is written.
struct Answer {
    int ErrorCode = 0;
    BrowseCounts Counts;
    std::vector<std::string> Objects;
};

class BrowseResultTest : public BrowseFixture {
  protected:
    void SetUp() override {
        // Has to come first: it creates and opens the catalog that Insert writes to.
        BrowseFixture::SetUp();
        folder_ = Insert(13, "Music", "", "", catalog::kClassFolder);
    }

    // Hides the base's Insert, which also takes a genre, and passes on an empty one. A test that
    // needs genres has to call BrowseFixture::Insert by its full name.
    int32_t Insert(int32_t parent, std::string_view title, std::string_view creator,
                   std::string_view album, int32_t cls) {
        return BrowseFixture::Insert(parent, title, creator, "", album, cls);
    }

    Answer Browse(const std::string& id, BrowseKind kind, uint32_t start, uint32_t count,
                  const std::string& filter = "*", const std::string& sort = "") {
        Answer answer;
        // An id that does not parse falls back to an empty ObjectRef, so the sort text can still
        // be read. The error then comes from PrepareBrowse, which gets the id as text.
        const ObjectRef forSort = ParseObjectID(id).value_or(ObjectRef{});
        PreparedBrowse prepared = PrepareBrowse(store_, id, kind, ParseSortCriteria(sort, forSort));
        answer.ErrorCode = prepared.ErrorCode;
        if (prepared.ErrorCode != 0)
            return answer;
        const Ipv4Address addresses[] = {1};
        // start counts from 0, and a count of 0 asks for the rest of the list. Each text is copied
        // into the answer.
        answer.Counts = WriteResultObjects(
            prepared.Result, prepared.Request, kind, ParseFilter(filter), start, count, producers_,
            addresses, [&](std::string_view text) { answer.Objects.emplace_back(text); });
        return answer;
    }

    // Looks for the tags in their escaped form, as the serialized text holds them. The object must
    // have a title, because a tag that is not found is not handled.
    static std::string TitleOf(const std::string& serialized) {
        const std::string open = "&lt;dc:title&gt;";
        const size_t begin = serialized.find(open) + open.size();
        return serialized.substr(begin, serialized.find("&lt;/dc:title&gt;") - begin);
    }

    int32_t folder_ = 0;
};

TEST_F(BrowseResultTest, AWindowOfFortyAudioRowsInTitleOrder) {
    std::vector<int> order(40);
    // 17 and 40 share no divisor, so the values are 1 to 40 without a repeat: 1, 18, 35, 12 and so
    // on.
    for (int i = 0; i < 40; ++i)
        order[i] = (i * 17) % 40 + 1;  // inserted out of order
    for (int n : order) {
        char title[16];
        // Two digits make text order agree with number order; "Song 10" would otherwise sort
        // before "Song 9".
        std::snprintf(title, sizeof title, "Song %02d", n);
        Insert(folder_, title, "Band", "", catalog::kClassAudio);
    }

    const Answer answer = Browse("6", BrowseKind::Children, 25, 10);
    ASSERT_EQ(answer.ErrorCode, 0);
    EXPECT_EQ(answer.Counts.NumberReturned, 10u);
    EXPECT_EQ(answer.Counts.TotalMatches, 40u);
    ASSERT_EQ(answer.Objects.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        char expected[16];
        // The window starts at 25 counted from 0, so it runs from Song 26 to Song 35.
        std::snprintf(expected, sizeof expected, "Song %02d", 26 + i);
        EXPECT_EQ(TitleOf(answer.Objects[i]), expected);
        EXPECT_NE(answer.Objects[i].find("&lt;item id=&quot;6/"), std::string::npos);
        EXPECT_NE(answer.Objects[i].find("parentID=&quot;6&quot;"), std::string::npos);
        // A reference to the item itself, as the metadata of 6/K gives it.
        EXPECT_NE(answer.Objects[i].find("refID=&quot;"), std::string::npos);
    }

    const Answer descending = Browse("6", BrowseKind::Children, 0, 1, "*", "-dc:title");
    ASSERT_EQ(descending.Objects.size(), 1u);
    EXPECT_EQ(TitleOf(descending.Objects[0]), "Song 40");

    const Answer beyond = Browse("6", BrowseKind::Children, 100, 10);
    // A start past the end is no error: nothing is returned, but the total is still given.
    EXPECT_EQ(beyond.Counts.NumberReturned, 0u);
    EXPECT_EQ(beyond.Counts.TotalMatches, 40u);

    const Answer all = Browse("6", BrowseKind::Children, 0, 0);
    EXPECT_EQ(all.Counts.NumberReturned, 40u);
}

TEST_F(BrowseResultTest, ObjectsThatCannotBeSerializedAreLeftOutOfTheCount) {
    Insert(folder_, "Good", "", "", catalog::kClassAudio);
    Insert(folder_, "Odd class", "", "", 9);
    Insert(folder_, "", "", "", catalog::kClassAudio);  // no title
    const Answer answer = Browse(std::to_string(folder_), BrowseKind::Children, 0, 0);
    ASSERT_EQ(answer.ErrorCode, 0);
    // The total leaves the other two rows out as well, so a client that pages until it has
    // TotalMatches objects can reach that number.
    EXPECT_EQ(answer.Counts.TotalMatches, 1u);
    ASSERT_EQ(answer.Objects.size(), 1u);
    EXPECT_EQ(TitleOf(answer.Objects[0]), "Good");
    // Items listed in a folder carry their own key as reference.
    EXPECT_NE(answer.Objects[0].find("refID=&quot;"), std::string::npos);
}

TEST_F(BrowseResultTest, GroupsWithAnEmptyValueAreSkipped) {
    Insert(folder_, "One", "Band", "", catalog::kClassAudio);
    Insert(folder_, "Two", "Band", "Blue", catalog::kClassAudio);
    Insert(folder_, "Three", "Band", "Blue", catalog::kClassAudio);
    const Answer albums = Browse("5", BrowseKind::Children, 0, 0);
    ASSERT_EQ(albums.ErrorCode, 0);
    // "One" has no album and so makes no group. "Two" and "Three" share "Blue", which gives one
    // group with a childCount of 2.
    EXPECT_EQ(albums.Counts.TotalMatches, 1u);
    ASSERT_EQ(albums.Objects.size(), 1u);
    // Quotes inside the id are escaped twice, once as part of an attribute value and once with the
    // whole text. The quotes around the attribute are escaped only the second time.
    EXPECT_EQ(albums.Objects[0],
              "\r\n&lt;container id=&quot;5/&amp;quot;Blue&amp;quot;&quot; parentID=&quot;5&quot;"
              " restricted=&quot;1&quot; searchable=&quot;0&quot; childCount=&quot;2&quot;&gt;"
              "\r\n&lt;dc:title&gt;Blue&lt;/dc:title&gt;"
              "\r\n&lt;upnp:class&gt;object.container&lt;/upnp:class&gt;"
              "\r\n&lt;/container&gt;");

    // The group's own metadata is what the listing said of it: its value as
    // title and its own count, not its category's.
    const Answer metadata = Browse("5/\"Blue\"", BrowseKind::Metadata, 0, 0);
    ASSERT_EQ(metadata.ErrorCode, 0);
    ASSERT_EQ(metadata.Objects.size(), 1u);
    EXPECT_EQ(metadata.Objects[0], albums.Objects[0]);
    EXPECT_EQ(Browse("5/\"Green\"", BrowseKind::Metadata, 0, 0).ErrorCode, kNoSuchObjectCode);

    // The identifier given out browses to the group's items.
    const Answer blue = Browse("5/\"Blue\"", BrowseKind::Children, 0, 0);
    ASSERT_EQ(blue.ErrorCode, 0);
    ASSERT_EQ(blue.Objects.size(), 2u);
    // "Three" sorts before "Two" by title, although it was inserted later.
    EXPECT_EQ(TitleOf(blue.Objects[0]), "Three");
    EXPECT_NE(blue.Objects[0].find("parentID=&quot;5/&amp;quot;Blue&amp;quot;&quot;"),
              std::string::npos);
}

TEST_F(BrowseResultTest, MetadataOfAnItemSeenInsideACategory) {
    const int32_t key = Insert(folder_, "Song", "Band", "", catalog::kClassAudio);
    const std::string k = std::to_string(key);
    // The empty filter leaves only the required properties, so neither the creator "Band" nor a
    // resource link appears in the text below.
    const Answer answer = Browse("6/" + k, BrowseKind::Metadata, 0, 0, "");
    ASSERT_EQ(answer.ErrorCode, 0);
    ASSERT_EQ(answer.Objects.size(), 1u);
    EXPECT_EQ(answer.Objects[0],
              "\r\n&lt;item id=&quot;6/" + k +
                  "&quot; parentID=&quot;6&quot; restricted=&quot;1&quot;"
                  " refID=&quot;" +
                  k +
                  "&quot;&gt;"
                  "\r\n&lt;dc:title&gt;Song&lt;/dc:title&gt;"
                  "\r\n&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;"
                  "\r\n&lt;/item&gt;");

    // By its bare key the item names its folder as parent.
    const Answer bare = Browse(k, BrowseKind::Metadata, 0, 0, "");
    ASSERT_EQ(bare.Objects.size(), 1u);
    EXPECT_NE(bare.Objects[0].find("parentID=&quot;" + std::to_string(folder_) + "&quot;"),
              std::string::npos);
    // And listed in all media as 1/K with parent 1 and reference K: the same
    // object its metadata under 1/K describes.
    const Answer allMedia = Browse("1", BrowseKind::Children, 0, 0, "");
    ASSERT_EQ(allMedia.Objects.size(), 1u);
    EXPECT_NE(allMedia.Objects[0].find("id=&quot;1/" + k + "&quot; parentID=&quot;1&quot;" +
                                       " restricted=&quot;1&quot; refID=&quot;" + k + "&quot;"),
              std::string::npos)
        << allMedia.Objects[0];
    const Answer listedMeta = Browse("1/" + k, BrowseKind::Metadata, 0, 0, "");
    ASSERT_EQ(listedMeta.Objects.size(), 1u);
    EXPECT_EQ(listedMeta.Objects[0], allMedia.Objects[0]);
}

TEST_F(BrowseResultTest, TheRootListsItsChildren) {
    const Answer root = Browse("0", BrowseKind::Children, 0, 0, "@childCount");
    ASSERT_EQ(root.ErrorCode, 0);
    // A count of 0 cuts nothing off, so both numbers must agree.
    EXPECT_EQ(root.Counts.NumberReturned, root.Counts.TotalMatches);
    EXPECT_EQ(root.Counts.TotalMatches, 5u);  // 1, 2, 3, 4 and 13 in the delivered file
    const Answer meta = Browse("0", BrowseKind::Metadata, 0, 0, "");
    ASSERT_EQ(meta.Objects.size(), 1u);
    EXPECT_NE(meta.Objects[0].find("&lt;container id=&quot;0&quot; parentID=&quot;-1&quot;"),
              std::string::npos);
}

struct ErrorCase {
    std::string Id;
    BrowseKind Kind;
    int Code;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. The kind is part of the label, so one id asked both ways gives two labels.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << CaseLabel(c.Id) + (c.Kind == BrowseKind::Metadata ? "-metadata" : "-children");
}

// BrowseResultTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in testing::Test a second time.
class BrowseErrorTest : public BrowseResultTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(BrowseErrorTest, AnswersTheUpnpError) {
    EXPECT_EQ(Browse(GetParam().Id, GetParam().Kind, 0, 0).ErrorCode, GetParam().Code)
        << GetParam().Id;
}

// 701 (no such object) answers ids that cannot be read, such as "12x", and ids that name nothing,
// such as 99999. 710 (no such container) answers a request for the children of something that is
// not a container, such as an entry below category 6. The codes are written as numbers, so a
// changed constant fails here.
INSTANTIATE_TEST_SUITE_P(Errors, BrowseErrorTest,
                         testing::Values(ErrorCase{"abc", BrowseKind::Metadata, 701},
                                         ErrorCase{"12x", BrowseKind::Children, 701},
                                         ErrorCase{"", BrowseKind::Children, 701},
                                         ErrorCase{"99999", BrowseKind::Metadata, 701},
                                         ErrorCase{"13/\"V\"", BrowseKind::Children, 701},
                                         ErrorCase{"2/\"V\"", BrowseKind::Metadata, 701},
                                         ErrorCase{"5/\"No such album\"", BrowseKind::Children,
                                                   701},
                                         ErrorCase{"6/120", BrowseKind::Children, 710},
                                         ErrorCase{"5/\"Blue\"/120", BrowseKind::Children, 710},
                                         ErrorCase{"14//30/31", BrowseKind::Children, 710}),
                         kivo::test::PrintedName());

}  // namespace
}  // namespace kivo::contentdirectory
