/*
 * Checks how catalog changes become container update ids. The first tests work on plain values:
 * which containers a changed row touches, how the id list is escaped, and how stored bytes become
 * UTF-8. The fixture tests run a real catalog store, where inserted and deleted rows pile up until
 * Publish turns them into one SystemUpdateID and a list of container ids. Counters see only the
 * changes made after they are constructed, so the order of construction, row changes and Publish
 * calls decides the expected numbers.
 */
#include "server/contentdirectory/update_counters.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/catalog_file.h"
#include "tests/support/temp_dir.h"

namespace kivo::contentdirectory {
namespace {

using catalog::CatalogChanges;
using catalog::GroupField;

// Both sets are compared whole, so a container touched needlessly fails a case just as a missing
// one does.
struct TouchCase {
    const char* label;
    CatalogChanges changes;
    std::set<int32_t> keys;
    std::set<std::string> groups;
};

// Builds a change set holding one row. Fields left empty name no group: a song without an album
// does not touch container 5.
CatalogChanges Row(int32_t parent, int32_t cls, const std::string& creator = "",
                   const std::string& genre = "", const std::string& album = "",
                   bool playlist = false) {
    CatalogChanges changes;
    changes.NoteRow(parent, cls, playlist, creator, genre, album);
    return changes;
}

TEST(UpdateCounters, ChangesTouchTheContainersThatListThem) {
    // The fixed tree, folder 20 in shared folder 14; 30 is gone.
    const std::map<int32_t, int32_t> parents = {
        {0, -1}, {1, 0}, {2, 0},  {3, 0},  {4, 0},  {5, 2},  {6, 2},   {7, 2},
        {8, 2},  {9, 3}, {10, 4}, {11, 4}, {12, 4}, {13, 0}, {14, 13}, {20, 14}};
    // A missing key gives nullopt, which differs from the root's parent of -1: the first means the
    // container is gone, the second that nothing lies above it.
    const ParentOf parentOf = [&](int32_t key) -> std::optional<int32_t> {
        const auto found = parents.find(key);
        if (found == parents.end())
            return std::nullopt;
        return found->second;
    };
    // Each container that lists the row brings in its own parent, one step and no further. A song
    // in 20 touches 14, which shows the child count of 20, but not 13. Containers 6, 11 and 9 are
    // touched whatever the group fields hold, while 5, 7, 8, 10 and 12 need a value.
    const TouchCase cases[] = {
        {"a song lists in its folder, All Media, All Music and its three groups",
         Row(20, catalog::kClassAudio, "AC/DC", "Rock", "Back, in Black"),
         {0, 1, 2, 5, 6, 7, 8, 14, 20},
         {"5/\"Back, in Black\"", "7/\"AC/DC\"", "8/\"Rock\""}},
        {"a video groups by creator and genre, not album",
         Row(20, catalog::kClassVideo, "Director", "Drama", "Ignored"),
         {0, 1, 4, 10, 11, 12, 14, 20},
         {"10/\"Director\"", "12/\"Drama\""}},
        {"a picture has no groups",
         Row(20, catalog::kClassImage, "Camera"),
         {0, 1, 3, 9, 14, 20},
         {}},
        {"another file lists only in All Media", Row(20, catalog::kClassOther), {0, 1, 14, 20}, {}},
        {"a playlist row lists only in its folder",
         Row(20, catalog::kClassAudio, "A", "", "", true),
         {14, 20},
         {}},
        {"a shared folder lists in 13, which the root lists",
         Row(13, catalog::kClassFolder),
         {0, 13},
         {}},
        {"rows under a container that is gone touch it alone",
         Row(30, catalog::kClassFolder),
         {30},
         {}},
        {"group values reach players as UTF-8",
         Row(20, catalog::kClassAudio, "Bj\xF6rk"),
         {0, 1, 2, 6, 7, 14, 20},
         {"7/\"Bj\xC3\xB6rk\""}},
    };
    for (const TouchCase& c : cases) {
        const TouchedContainers touched = ContainersTouchedBy(c.changes, parentOf);
        EXPECT_EQ(touched.Keys, c.keys) << c.label;
        EXPECT_EQ(touched.Groups, c.groups) << c.label;
    }
}

TEST(UpdateCounters, ContainerUpdateIdsEscapeCommasInIdentifiers) {
    EXPECT_EQ(FormatContainerUpdateIDs({}), "");
    // Only the comma and backslash inside an identifier are escaped; the commas that separate
    // identifiers from ids stay bare. So a,b\c is written a\,b\\c.
    EXPECT_EQ(FormatContainerUpdateIDs({{"13", 4}, {"5/\"a,b\\c\"", 4}}),
              "13,4,5/\"a\\,b\\\\c\",4");
}

TEST(UpdateCounters, PlayerTextReadsBytesAsTheDidlWriterDoes) {
    EXPECT_EQ(PlayerText("plain"), "plain");
    EXPECT_EQ(PlayerText("caf\xC3\xA9"), "caf\xC3\xA9");  // UTF-8 kept
    // E9 would open a three-byte sequence, but nothing follows it, so it is read as the single
    // character U+00E9.
    EXPECT_EQ(PlayerText("caf\xE9"), "caf\xC3\xA9");      // ISO-8859-1 read
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the b
    // would join the escape. The tab is a control character that stays.
    EXPECT_EQ(PlayerText("a\x01"
                         "b\tc"),
              "ab\tc");                                                 // controls left out
    EXPECT_EQ(PlayerText("\xC0\xAF"), "\xC3\x80\xC2\xAF");              // overlong: bytes
    EXPECT_EQ(PlayerText("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80");  // surrogate: bytes
}

// A catalog made from the schema, with one shared folder.
class UpdateCountersCatalog : public ::testing::Test {
  protected:
    void SetUp() override {
        test::CreateCatalog(dir_.str());
        ASSERT_TRUE(store_.Open(dir_.str() + "/"));
        folder_ = store_.InsertRow(catalog::kSharedFoldersKey, "f", "", "", "",
                                   catalog::kClassFolder, false, "0", "/f", 0, "");
        // The folder's key lies above the seeded ones, so it cannot be mistaken for a fixed
        // container such as 7 or 13.
        ASSERT_GT(folder_, catalog::kHighestSeedKey);
    }

    // Genre and album stay empty, so a song touches categories 6 and 7 but not 5 or 8.
    int32_t AddSong(const std::string& title, const std::string& artist) {
        return store_.InsertRow(folder_, title, artist, "", "", catalog::kClassAudio, false,
                                "1\n2\nmp3\n", "/f/" + title, 0, "2024-05-01 10:00:00");
    }

    static ObjectRef Ref(const std::string& id) { return ParseObjectID(id).value(); }

    // Declared before the store, so it is destroyed after it.
    kivo::test::TempDir dir_;
    catalog::CatalogStore store_;
    int32_t folder_ = 0;
};

TEST_F(UpdateCountersCatalog, PublicationsCountChangesAndStampTheirContainers) {
    UpdateCounters counters(store_);
    EXPECT_FALSE(counters.Publish());  // the folder was there before the counters
    store_.DeleteRow(folder_);
    folder_ = store_.InsertRow(catalog::kSharedFoldersKey, "f", "", "", "", catalog::kClassFolder,
                               false, "0", "/f", 0, "");
    // The shared folder's rows counted as changes of container 13, and of
    // the root, which shows 13's child count.
    std::optional<UpdatePublication> first = counters.Publish();
    ASSERT_TRUE(first);
    // The deletion and the insertion count one each.
    EXPECT_EQ(first->SystemUpdateID, 2u);
    EXPECT_EQ(first->ContainerUpdateIDs, "0,2,13,2");
    EXPECT_FALSE(counters.Publish());  // nothing since

    AddSong("one", "Artist");
    AddSong("two", "Artist");
    const std::optional<UpdatePublication> second = counters.Publish();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->SystemUpdateID, 4u);
    // Two more songs raise the count from 2 to 4, and each touched container gets that final
    // number, not a count of its own. Plain keys come first in ascending order, then the groups.
    EXPECT_EQ(second->ContainerUpdateIDs,
              "0,4,1,4,2,4,6,4,7,4,13,4," + std::to_string(folder_) + ",4,7/\"Artist\",4");
    EXPECT_EQ(counters.SystemUpdateID(), 4u);

    // Browse answers each container's own id, and SystemUpdateID for items.
    const std::string folderId = std::to_string(folder_);
    EXPECT_EQ(counters.UpdateIDOf(Ref(folderId)), 4u);
    EXPECT_EQ(counters.UpdateIDOf(Ref("13")), 4u);
    EXPECT_EQ(counters.UpdateIDOf(Ref("7/\"artist\"")), 4u);  // groups ignore case
    EXPECT_EQ(counters.UpdateIDOf(Ref("9")), 0u);             // never changed
    EXPECT_EQ(counters.UpdateIDOf(Ref("6/15")), 4u);          // an item
    EXPECT_EQ(counters.UpdateIDOf(Ref("999999")), 4u);        // nothing

    // A deleted container is not listed.
    const int32_t gone = store_.InsertRow(folder_, "sub", "", "", "", catalog::kClassFolder, false,
                                          "0", "/f/sub", 0, "");
    // Takes the insertion as change 5, so the next publication carries only the deletion, change
    // 6.
    ASSERT_TRUE(counters.Publish());
    store_.DeleteRow(gone);
    const std::optional<UpdatePublication> third = counters.Publish();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->ContainerUpdateIDs, "13,6," + folderId + ",6");
}

TEST_F(UpdateCountersCatalog, IdsNeverGoBackAcrossRestarts) {
    uint32_t last = 0;
    {
        UpdateCounters counters(store_);
        AddSong("one", "Artist");
        ASSERT_TRUE(counters.Publish());
        AddSong("two", "Other");
        last = counters.Publish().value().SystemUpdateID;
    }
    // The first counters are already destroyed here, so the new ones have only the reopened store
    // to learn the last id from.
    store_.Close();
    ASSERT_TRUE(store_.Open(dir_.str() + "/"));
    UpdateCounters restarted(store_);
    EXPECT_EQ(restarted.SystemUpdateID(), last);
    // A group changed before the restart answers its category's id, which is
    // at least the group's last one.
    EXPECT_GE(restarted.UpdateIDOf(Ref("7/\"Artist\"")), last - 1);
    // The first song gave the group Artist id 1 and the second moved category 7 to 2. After the
    // restart the group answers 2: an id may come back higher, but not lower.
    EXPECT_EQ(last, 2u);
    EXPECT_EQ(restarted.UpdateIDOf(Ref("7/\"Artist\"")), restarted.UpdateIDOf(Ref("7")));
    AddSong("three", "Artist");
    EXPECT_GT(restarted.Publish().value().SystemUpdateID, last);
}

}  // namespace
}  // namespace kivo::contentdirectory
