// Identifiers that name nothing answer 701, in both ways a Browse is
// answered, instead of describing the root or a category under a false
// name; every identifier a listing hands out still names its object.

#include "server/contentdirectory/object_presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/contentdirectory/browse_result.h"
#include "server/contentdirectory/browse_window.h"
#include "server/contentdirectory/resource_producer.h"
#include "tests/support/catalog_file.h"
#include "tests/support/temp_dir.h"

namespace kivo::contentdirectory {
namespace {

class NoResources : public ResourceProducer {
  public:
    std::vector<ResourceDescription> MakeResources(const catalog::CatalogRow&,
                                                   std::span<const Ipv4Address>) const override {
        return {};
    }
};

class ObjectPresenceTest : public testing::Test {
  protected:
    void SetUp() override {
        test::CreateCatalog(dir_.str());
        ASSERT_TRUE(store_.Open(dir_.str() + "/"));
        folder_ = Insert(13, "Music", "", "", catalog::kClassFolder);
        song_ = Insert(folder_, "Song", "Artist 1", "Album", catalog::kClassAudio);
        picture_ = Insert(folder_, "Picture", "", "", catalog::kClassImage);
        playlist_ = Insert(13, "Mix", "", "", catalog::kClassPlaylistContainer);
        entry_ = Insert(playlist_, "Entry", "Artist 1", "Album", catalog::kClassAudio);
        RefreshContainerCounts(store_);
    }

    int32_t Insert(int32_t parent, std::string_view title, std::string_view creator,
                   std::string_view album, int32_t cls) {
        const std::string path = "/media/" + std::string(title);
        return store_.InsertRow(parent, title, creator, "", album, cls, false,
                                cls <= 3 ? "0" : "0\n100\nmp3\n", path, 0, "2024-01-01 00:00:00");
    }

    // The error code of a Browse, answered both ways; they must agree.
    int ErrorOf(const std::string& id, BrowseKind kind) {
        const int plain = PrepareBrowse(store_, id, kind, 0).ErrorCode;
        const auto request = ParseObjectID(id);
        int windowed = kNoSuchObjectCode;
        if (request) {
            BrowseAnswerSink sink;
            sink.Object = [](std::string_view) {};
            windowed = WriteBrowseAnswer(store_, cache_, *request, kind, 0, kFilterAll, 0, 0,
                                         producers_, {}, sink)
                           .ErrorCode;
        }
        EXPECT_EQ(plain, windowed) << id;
        return windowed;
    }

    test::TempDir dir_;
    catalog::CatalogStore store_;
    BrowseCountCache cache_;
    NoResources producers_;
    int32_t folder_ = 0, song_ = 0, picture_ = 0, playlist_ = 0, entry_ = 0;
};

TEST_F(ObjectPresenceTest, MetadataOfIdentifiersThatNameNothingAnswers701) {
    const std::string song = std::to_string(song_);
    const std::string picture = std::to_string(picture_);
    const std::string folder = std::to_string(folder_);
    const std::string playlist = std::to_string(playlist_);
    const std::string entry = std::to_string(entry_);
    const std::vector<std::string> missing = {
        "5/\"No Such Artist\"",  // no row carries the value
        "7/\"No Such Artist\"",
        "1/\"a\"/5",  // a value on a category that lists no groups
        "1/\"a\"",
        "6/\"a\"",
        "5/\"Artist 1\"/0",           // the root is in no group
        "7/\"Artist 1\"/" + picture,  // an image is no audio item
        "7/\"Artist 2\"/" + song,     // the song's artist is another
        "5/\"Artist 1\"/" + song,     // 5 groups by album, not by artist
        "7/\"Artist 1\"/99999",
        "6/0",  // the root is no audio item
        "6/" + picture,
        "9/" + song,
        "1/" + folder,  // a folder is no item
        "7/" + song,    // a group category names items through groups
        "0/" + song,    // the song is not a child of the root
        folder + "/99999",
        "0//" + playlist,                // the playlist lies in 13, not in 0
        "13//" + folder,                 // a folder is no playlist container
        "13//" + playlist + "/" + song,  // the song is not an entry of the playlist
    };
    for (const std::string& id : missing)
        EXPECT_EQ(ErrorOf(id, BrowseKind::Metadata), kNoSuchObjectCode) << id;
    // Children of a value on a category without groups name nothing either.
    EXPECT_EQ(ErrorOf("1/\"a\"", BrowseKind::Children), kNoSuchObjectCode);
    EXPECT_EQ(ErrorOf("0//" + playlist, BrowseKind::Children), kNoSuchObjectCode);

    const std::vector<std::string> present = {
        "0",
        "5",
        "7/\"Artist 1\"",
        "7/\"artist 1\"",  // the catalog compares without regard to case
        "7/\"Artist 1\"/" + song,
        "5/\"Album\"/" + song,
        "1/" + song,
        "6/" + song,
        "9/" + picture,
        folder + "/" + song,
        "13//" + playlist,
        "13//" + playlist + "/" + entry,
    };
    for (const std::string& id : present)
        EXPECT_EQ(ErrorOf(id, BrowseKind::Metadata), 0) << id;
}

}  // namespace
}  // namespace kivo::contentdirectory
