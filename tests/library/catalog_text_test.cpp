// Texts enter the catalog without control characters, whichever tag or name
// they come from: a CR LF in a tag would inject lines into the folder's M3U
// playlist, a C0 character made group identifiers that could not be browsed
// back (XML cannot carry it), and a DEL sat raw in media URLs.

#include <gtest/gtest.h>

#include <string>

#include "server/contentdirectory/browse_window.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/library/catalog_text.h"
#include "tests/library/library_fixture.h"

namespace kivo::test {
namespace {

TEST(CatalogTextTest, ControlRunsBecomeOneBlankAndAreDroppedAtTheEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Plain  text ", "Plain  text "},
        {"Song\r\nhttp://evil.example/x.mp3", "Song http://evil.example/x.mp3"},
        {"Song\r\n", "Song"},
        {"\t\x01Lead", "Lead"},
        {"A\x1F"
         "B",
         "A B"},
        {"Del\x7Fin", "Del in"},
        {std::string("Nul\0Split", 9), "Nul Split"},
        {"Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 untouched
        {"\r\n", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(library::CleanCatalogText(c.in), c.out) << c.out;
}

class NoResources : public contentdirectory::ResourceProducer {
  public:
    std::vector<contentdirectory::ResourceDescription> MakeResources(
        const catalog::CatalogRow&, std::span<const contentdirectory::Ipv4Address>) const override {
        return {};
    }
};

class IngestedTextTest : public LibraryFixture {
  protected:
    // Browses `id` as a control point would; the error code (0: answered)
    // and the number of objects.
    std::pair<int, uint32_t> Browse(const std::string& id, contentdirectory::BrowseKind kind) {
        const auto request = contentdirectory::ParseObjectID(id);
        if (!request)
            return {contentdirectory::kNoSuchObjectCode, 0};
        contentdirectory::BrowseAnswerSink sink;
        sink.Object = [](std::string_view) {};
        const contentdirectory::BrowseOutcome outcome = contentdirectory::WriteBrowseAnswer(
            catalog_, cache_, *request, kind, 0, contentdirectory::kFilterAll, 0, 0, producers_, {},
            sink);
        return {outcome.ErrorCode, outcome.Counts.NumberReturned};
    }

    contentdirectory::BrowseCountCache cache_;
    NoResources producers_;
};

TEST_F(IngestedTextTest, TagTextsAreCleanedWhereTheyEnterTheCatalog) {
    Write("tagged.mp3", Mp3Bytes({"Hit\r\nhttp://e.x/a.mp3\r\n",
                                  "Bad\x01"
                                  "Artist",
                                  "Album\x7F"
                                  "Two"},
                                 40));
    Write(
        "Name\x1B"
        "With Escape.mp3",
        Mp3Bytes({}, 40));
    ASSERT_EQ(Share(Media()), 1);
    Pass();

    auto tagged = Row(Media("tagged.mp3"));
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->Title, "Hit http://e.x/a.mp3");
    EXPECT_EQ(tagged->Creator, "Bad Artist");
    EXPECT_EQ(tagged->Album, "Album Two");
    auto named =
        Row(Media("Name\x1B"
                  "With Escape.mp3"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->Title, "Name With Escape");

    // The group of that artist and album is named by the same text the
    // listing shows, and browses back.
    contentdirectory::RefreshContainerCounts(catalog_);
    for (const char* group : {"7/\"Bad Artist\"", "5/\"Album Two\""}) {
        EXPECT_EQ(Browse(group, contentdirectory::BrowseKind::Metadata).first, 0) << group;
        EXPECT_EQ(Browse(group, contentdirectory::BrowseKind::Children), std::make_pair(0, 1u))
            << group;
    }
}

}  // namespace
}  // namespace kivo::test
