// The windowed Browse against the plain processing that describes every row:
// the same objects, in the same order, with the same counts, on a catalog
// with equal sort keys and rows that cannot be described.

#include "server/contentdirectory/browse_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "server/contentdirectory/item_resources.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/contentdirectory/sort_criteria.h"
#include "server/net/text_codec.h"
#include "tests/contentdirectory/browse_fixture.h"
#include "tests/support/catalog_file.h"
#include "tests/support/temp_dir.h"

namespace kivo::contentdirectory {
namespace {

namespace fs = std::filesystem;

// One comparison covers the error, both counts and the objects. Objects keep the order in which
// they were written, so == also fails on a different order.
struct Answer {
    int ErrorCode = 0;
    BrowseCounts Counts;
    std::vector<std::string> Objects;
    bool operator==(const Answer& other) const {
        return ErrorCode == other.ErrorCode &&
               Counts.NumberReturned == other.Counts.NumberReturned &&
               Counts.TotalMatches == other.Counts.TotalMatches && Objects == other.Objects;
    }
};

// GoogleTest prints differing answers through this operator. Objects are cut to 160 characters, so
// two that look alike in the message may still differ further on.
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    out << "error " << answer.ErrorCode << ", returned " << answer.Counts.NumberReturned
        << ", total " << answer.Counts.TotalMatches << ", objects:";
    for (const std::string& object : answer.Objects)
        out << "\n  " << object.substr(0, 160);
    return out;
}

// Answers a request in two ways: Plain describes every row and is the yardstick, Windowed goes
// through WriteBrowseAnswer. Both use the same store, producers and addresses, so a difference
// comes from the processing. SetUp adds no library: a test must call FillLibrary before it uses
// folder_ or emptyFolder_.
class BrowseWindowTest : public BrowseFixture {
  protected:
    // A library with equal titles, creators and albums, and rows that
    // cannot be described (no title, an unknown class).
    void FillLibrary() {
        folder_ = Insert(13, "Music", "", "", "", catalog::kClassFolder);
        emptyFolder_ = Insert(13, "Nothing here", "", "", "", catalog::kClassFolder);
        const char* titles[] = {"Same", "same", "Alpha", "", "Zulu", "Same", "beta", "Alpha"};
        const char* creators[] = {"B", "A", "", "A", "b", "C", "A", ""};
        const char* genres[] = {"Rock", "", "Jazz", "Rock", "rock", "Pop", "", "Jazz"};
        const char* albums[] = {"One", "Two", "One", "", "one", "Two", "Three", ""};
        for (int i = 0; i < 40; ++i) {
            // 5 and 8 share no divisor, so k visits each title once in eight rows: 0, 5, 2, 7, 4,
            // 1, 6, 3. Index 3 is the empty title, which falls on i = 7, 15, 23, 31 and 39.
            const int k = (i * 5) % 8;
            int32_t cls = i % 3 == 0   ? catalog::kClassAudio
                          : i % 3 == 1 ? catalog::kClassVideo
                                       : catalog::kClassImage;
            // True for i = 7, 20 and 33. Row 7 has no title either, so 7 of the 40 rows cannot be
            // described and 33 can.
            if (i % 13 == 7)
                cls = 9;  // no UPnP class
            // Every fourth row goes into folder_, the others straight into 13. (k + i) % 8 equals
            // 6 * i % 8, so the first four albums are One, Three, one and One: values that differ
            // only in letter case.
            Insert(i % 4 == 0 ? folder_ : 13, titles[k], creators[(k + i) % 8],
                   genres[(k + 2 * i) % 8], albums[(k + i) % 8], cls);
        }
        Insert(folder_, "Sub", "", "", "", catalog::kClassFolder);
    }

    Answer Plain(const std::string& id, BrowseKind kind, uint32_t start, uint32_t count,
                 const std::string& sort) {
        Answer answer;
        const ObjectRef forSort = ParseObjectID(id).value_or(ObjectRef{});
        PreparedBrowse prepared = PrepareBrowse(store_, id, kind, ParseSortCriteria(sort, forSort));
        answer.ErrorCode = prepared.ErrorCode;
        if (prepared.ErrorCode != 0)
            return answer;
        answer.Counts = WriteResultObjects(
            prepared.Result, prepared.Request, kind, kFilterAll, start, count, producers_,
            kAddresses, [&](std::string_view text) { answer.Objects.emplace_back(text); },
            PlainChildCount());
        return answer;
    }

    // A container's child count the plain way: its whole listing, counted
    // (a container that lists nothing counts 0; a playlist container keeps
    // its own count).
    ChildCounter PlainChildCount() {
        return [this](const ObjectDescription& container) -> std::optional<uint32_t> {
            if (container.ClassCode == ClassCodeOfCatalogClass(catalog::kClassPlaylistContainer))
                return std::nullopt;
            PreparedBrowse listing = PrepareBrowse(store_, container.Id, BrowseKind::Children, 0);
            if (listing.ErrorCode != 0)
                return 0;
            // Start 0 and count 0 go through the whole listing, and the texts are dropped.
            // TotalMatches is the number wanted because it leaves out rows that cannot be
            // described.
            return WriteResultObjects(listing.Result, listing.Request, BrowseKind::Children,
                                      kFilterAll, 0, 0, producers_, kAddresses,
                                      [](std::string_view) {})
                .TotalMatches;
        };
    }

    Answer Windowed(const std::string& id, BrowseKind kind, uint32_t start, uint32_t count,
                    const std::string& sort, bool* begun = nullptr) {
        Answer answer;
        const std::optional<ObjectRef> request = ParseObjectID(id);
        // WriteBrowseAnswer takes a parsed id, so one that does not parse is answered here, with
        // the code Plain has to give for it too. begun then keeps the value the caller set.
        if (!request) {
            answer.ErrorCode = kNoSuchObjectCode;
            return answer;
        }
        // Checks the order of calls on the sink: Begin comes once and before the first object, and
        // not at all when the outcome says that nothing was begun.
        int begins = 0;
        BrowseAnswerSink sink;
        sink.Begin = [&] { ++begins; };
        sink.Object = [&](std::string_view text) {
            EXPECT_EQ(begins, 1);
            answer.Objects.emplace_back(text);
        };
        const BrowseOutcome outcome =
            WriteBrowseAnswer(store_, cache_, *request, kind, ParseSortCriteria(sort, *request),
                              kFilterAll, start, count, producers_, kAddresses, sink);
        answer.ErrorCode = outcome.ErrorCode;
        answer.Counts = outcome.Counts;
        EXPECT_EQ(begins, outcome.Begun ? 1 : 0);
        if (begun)
            *begun = outcome.Begun;
        return answer;
    }

    // Two addresses give each item two links, so the comparison also covers their number and
    // order.
    static constexpr Ipv4Address kAddresses[] = {0x0100000A, 0x0200000A};
    // Lasts for the whole test, so a later Windowed call can meet what an earlier one kept. An
    // outdated entry shows as a difference from Plain.
    BrowseCountCache cache_;
    int32_t folder_ = 0;
    int32_t emptyFolder_ = 0;
};

TEST_F(BrowseWindowTest, AnswersAsThePlainProcessingDoes) {
    FillLibrary();
    const std::string folder = std::to_string(folder_);
    // Ids that name nothing are included on purpose: the two ways have to agree on the error code
    // as well.
    const std::vector<std::string> ids = {"0",           "1",           "6",
                                          "9",           "11",          "13",
                                          folder,        "5",           "7",
                                          "8",           "10",          "12",
                                          "5/\"One\"",   "7/\"A\"",     "8/\"rock\"",
                                          "10/\"b\"",    "12/\"Jazz\"", folder + "//" + folder,
                                          "6/" + folder, "99999",       "5/\"No such album\"",
                                          "1/\"x\""};
    const std::vector<std::string> sorts = {"",
                                            "+dc:title",
                                            "-dc:title",
                                            "-dc:creator,+dc:title",
                                            "+upnp:album",
                                            "-upnp:genre,-dc:title"};
    struct Window {
        uint32_t start, count;
    };
    // {5, 0} asks for everything after the first five, and {100, 10} starts past the 40 rows of
    // the loop. With 22 ids, two kinds and six sorts this makes 1584 pairs of answers.
    const Window windows[] = {{0, 0}, {0, 3}, {2, 5}, {7, 1}, {100, 10}, {5, 0}};
    for (const std::string& id : ids) {
        for (BrowseKind kind : {BrowseKind::Children, BrowseKind::Metadata}) {
            for (const std::string& sort : sorts) {
                for (const Window& window : windows) {
                    SCOPED_TRACE("id " + id + " kind " + std::to_string(static_cast<int>(kind)) +
                                 " sort '" + sort + "' window " + std::to_string(window.start) +
                                 "+" + std::to_string(window.count));
                    const Answer plain = Plain(id, kind, window.start, window.count, sort);
                    const Answer windowed = Windowed(id, kind, window.start, window.count, sort);
                    EXPECT_EQ(windowed, plain);
                }
            }
        }
    }
}

TEST_F(BrowseWindowTest, WindowsFarIntoALongListAnswerAsThePlainProcessingDoes) {
    FillLibrary();
    // 14 of these rows get class 9 and 15 others no title, so 1271 can be described. Titles repeat
    // every 250 rows, "Tie 0" at i = 0, 250 and on to 1250, so deep windows are cut among equal
    // keys and both ways must break ties alike.
    for (int i = 0; i < 1300; ++i) {
        const int32_t cls = i % 97 == 5 ? 9 : catalog::kClassAudio;
        Insert(folder_, i % 89 == 3 ? "" : "Tie " + std::to_string(i % 250),
               "Artist " + std::to_string(i % 7), "", "Album " + std::to_string(i % 11), cls);
    }
    const std::string folder = std::to_string(folder_);
    for (const std::string& id :
         {std::string("6"), std::string("1"), folder, std::string("5/\"Album 3\"")}) {
        for (const char* sort : {"", "-dc:creator,+dc:title", "+upnp:album"}) {
            // The folder lists 1281 objects, the 1271 and ten from FillLibrary: start 1150 gives a
            // full window of 40, while 1290 is past the end. "Album 3" has at most 118 rows, so
            // for that group each of these starts is past the end.
            for (uint32_t start : {1000u, 1150u, 1290u, 5000u}) {
                SCOPED_TRACE("id " + id + " sort '" + sort + "' start " + std::to_string(start));
                const Answer plain = Plain(id, BrowseKind::Children, start, 40, sort);
                EXPECT_EQ(Windowed(id, BrowseKind::Children, start, 40, sort), plain);
                // The second time from the kept key list.
                EXPECT_EQ(Windowed(id, BrowseKind::Children, start, 40, sort), plain);
            }
        }
    }
    // A change of the catalog is seen by the next deep window.
    Insert(folder_, "Tie 0", "", "", "", catalog::kClassAudio);
    EXPECT_EQ(Windowed(folder, BrowseKind::Children, 1100, 0, ""),
              Plain(folder, BrowseKind::Children, 1100, 0, ""));
}

// Group categories far past their first page: values that differ only in
// letter case form one group, an empty value none, rows of no title are not
// counted, and a change of the catalog is seen by the next page.
TEST_F(BrowseWindowTest, GroupPagesFarIntoALongListAnswerAsThePlainProcessingDoes) {
    FillLibrary();
    for (int i = 0; i < 1500; ++i) {
        // 600 is divisible by 2, 3 and 5, so a number keeps its spelling, or its empty genre or
        // album, each time it comes round. The loop thus makes 600 creators, 400 genres and 480
        // albums.
        const std::string n = std::to_string(i % 600);
        Insert(folder_, i % 53 == 4 ? "" : "Song " + std::to_string(i),
               i % 2 ? "Artist " + n : "ARTIST " + n, i % 3 ? "Genre " + n : "",
               i % 5 == 1 ? "" : (i % 2 ? "album " : "Album ") + n, catalog::kClassAudio);
    }
    for (const char* id : {"5", "7", "8"}) {
        // The first page last: by then from the kept listing too.
        for (uint32_t start : {1u, 99u, 450u, 590u, 600u, 2000u, 0u}) {
            // Start 450 lies inside the albums (id 5) and creators (id 7) but past the genres (id
            // 8), and 2000 is past the end of all three. Count 0 takes the rest of the list.
            for (uint32_t count : {0u, 1u, 25u}) {
                SCOPED_TRACE(std::string("id ") + id + " start " + std::to_string(start) +
                             " count " + std::to_string(count));
                const Answer plain = Plain(id, BrowseKind::Children, start, count, "");
                EXPECT_EQ(Windowed(id, BrowseKind::Children, start, count, ""), plain);
                // The second time from the kept listing.
                EXPECT_EQ(Windowed(id, BrowseKind::Children, start, count, ""), plain);
            }
        }
    }
    // "Artist 0" differs only in case from the "ARTIST 0" of i = 0, so this row joins a group that
    // exists, while the next one makes new groups. A kept listing has to change both in a group's
    // count and in its length.
    Insert(folder_, "One more", "Artist 0", "", "Album 0", catalog::kClassAudio);
    Insert(folder_, "A new one", "Artist 9999", "", "Album 9999", catalog::kClassAudio);
    for (const char* id : {"5", "7"})
        EXPECT_EQ(Windowed(id, BrowseKind::Children, 300, 0, ""),
                  Plain(id, BrowseKind::Children, 300, 0, ""));
}

// LIMIT and OFFSET are bound: the pages of one list are read by one prepared
// statement, not one statement text per page kept in the catalog's cache.
TEST_F(BrowseWindowTest, EveryPageOfAListIsReadByOneStatement) {
    FillLibrary();
    Windowed("1", BrowseKind::Children, 0, 5, "");
    // Taken after the first page, when the texts that page needs are already kept. Any growth
    // after this comes from the later pages.
    const std::size_t kept = store_.KeptStatementTexts();
    // The last page ends at object 25, and 33 library rows can be described, so each page is full.
    // This also shows that the pages were really read.
    for (const uint32_t start : {5u, 10u, 15u, 20u})
        EXPECT_EQ(Windowed("1", BrowseKind::Children, start, 5, "").Counts.NumberReturned, 5u);
    EXPECT_EQ(store_.KeptStatementTexts(), kept);
}

TEST_F(BrowseWindowTest, CountsFollowChangesOfTheCatalog) {
    FillLibrary();
    const Answer before = Windowed("6", BrowseKind::Children, 0, 1, "");
    Insert(folder_, "Another", "", "", "", catalog::kClassAudio);
    const Answer after = Windowed("6", BrowseKind::Children, 0, 1, "");
    // TotalMatches covers the whole list although the window holds one object, so the added row
    // shows here.
    EXPECT_EQ(after.Counts.TotalMatches, before.Counts.TotalMatches + 1);
    EXPECT_EQ(after, Plain("6", BrowseKind::Children, 0, 1, ""));
}

TEST_F(BrowseWindowTest, AnExistingContainerWithoutChildrenAnswersEmpty) {
    FillLibrary();
    struct Case {
        std::string id;
        int error;
    };
    const Case cases[] = {
        {std::to_string(emptyFolder_), 0},           // a folder without entries
        {"5/\"No such album\"", kNoSuchObjectCode},  // a group exists only by its rows
        {"99999", kNoSuchObjectCode},                // no such row
        {"6/" + std::to_string(folder_ + 1), kNotAContainerCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        bool begun = false;
        const Answer answer = Windowed(c.id, BrowseKind::Children, 0, 0, "", &begun);
        EXPECT_EQ(answer.ErrorCode, c.error);
        // A container that exists but lists nothing still begins an answer; the failing ids must
        // leave the sink untouched.
        EXPECT_EQ(begun, c.error == 0);
        EXPECT_EQ(answer.Counts.NumberReturned, 0u);
        EXPECT_EQ(answer.Counts.TotalMatches, 0u);
    }
    // A category whose class has no rows at all.
    catalog::CatalogStore empty;
    // A second catalog into which no row is inserted, read through the same cache_ that has just
    // served store_.
    test::TempDir emptyDir;
    test::CreateCatalog(emptyDir.str());
    ASSERT_TRUE(empty.Open(emptyDir.str() + "/"));
    for (const char* id : {"6", "9", "5", "7", "1", "13"}) {
        SCOPED_TRACE(id);
        BrowseAnswerSink sink;
        sink.Begin = [] {};
        sink.Object = [](std::string_view) { ADD_FAILURE(); };
        const BrowseOutcome outcome =
            WriteBrowseAnswer(empty, cache_, *ParseObjectID(id), BrowseKind::Children, 2,
                              kFilterAll, 0, 0, producers_, kAddresses, sink);
        EXPECT_EQ(outcome.ErrorCode, 0);
        EXPECT_EQ(outcome.Counts.TotalMatches, 0u);
    }
}

// The text of an attribute in a serialized object ("" when absent).
std::string AttributeOf(const std::string& serialized, const std::string& name) {
    // The leading blank makes the whole attribute name match, not the tail of a longer one.
    const std::string open = " " + name + "=&quot;";
    const size_t begin = serialized.find(open);
    if (begin == std::string::npos)
        return "";
    const size_t from = begin + open.size();
    // The value ends at the first quote that was escaped once. Quotes inside it were escaped twice
    // and do not match, so a group's id comes back whole, still in its escaped form.
    return serialized.substr(from, serialized.find("&quot;", from) - from);
}

// A control point shows a container as a dead end when its childCount says
// 0: every container of a tree (folders holding only subfolders, empty
// folders, categories, groups, rows that cannot be described) must say what
// its own BrowseDirectChildren lists, in the listing and in its metadata.
TEST_F(BrowseWindowTest, EveryContainersChildCountIsWhatItsChildrenBrowseLists) {
    FillLibrary();
    // This tree should list 2 for "Only folders", 0 for "Inner empty", and 2 for "Inner", whose
    // third row has no title.
    const int32_t onlyFolders = Insert(13, "Only folders", "", "", "", catalog::kClassFolder);
    const int32_t inner = Insert(onlyFolders, "Inner", "", "", "", catalog::kClassFolder);
    Insert(onlyFolders, "Inner empty", "", "", "", catalog::kClassFolder);
    Insert(inner, "Deep", "Band", "Pop", "Deep album", catalog::kClassAudio);
    Insert(inner, "Deep too", "Band", "Pop", "Deep album", catalog::kClassAudio);
    Insert(inner, "", "Band", "Pop", "Deep album", catalog::kClassAudio);  // not described
    // Stored counts as the scans leave them (files only) must not matter.
    RefreshContainerCounts(store_);

    // Walks the tree depth first from the root, with pending as a stack. visited keeps a container
    // that is reached by more than one path from being walked again.
    std::vector<std::string> pending{"0"};
    std::set<std::string> visited;
    while (!pending.empty()) {
        const std::string id = pending.back();
        pending.pop_back();
        if (!visited.insert(id).second)
            continue;
        const Answer children = Windowed(id, BrowseKind::Children, 0, 0, "");
        ASSERT_EQ(children.ErrorCode, 0) << id;
        for (const std::string& object : children.Objects) {
            if (object.find("&lt;container ") == std::string::npos)
                continue;
            // One pass undoes the escaping of the whole text, the second that of the attribute
            // value. After a single pass the quotes in a group's id would still be entities, and
            // the id would not browse.
            const std::string child =
                net::NetXmlUnescape(net::NetXmlUnescape(AttributeOf(object, "id")));
            const Answer grandchildren = Windowed(child, BrowseKind::Children, 0, 0, "");
            ASSERT_EQ(grandchildren.ErrorCode, 0) << child;
            // The child's own full listing sets the number, and both places that state it, the
            // parent's listing and the child's metadata, are held to it.
            const std::string total = std::to_string(grandchildren.Counts.TotalMatches);
            EXPECT_EQ(AttributeOf(object, "childCount"), total)
                << "listed in " << id << ": " << child;
            const Answer metadata = Windowed(child, BrowseKind::Metadata, 0, 0, "");
            ASSERT_EQ(metadata.Objects.size(), 1u) << child;
            EXPECT_EQ(AttributeOf(metadata.Objects[0], "childCount"), total)
                << "metadata of " << child;
            pending.push_back(child);
        }
    }
    // The walk went through folders, categories and groups.
    for (const std::string& id :
         std::vector<std::string>{std::to_string(onlyFolders), std::to_string(inner), "5", "7",
                                  "5/\"Deep album\"", "12/\"Jazz\""})
        EXPECT_TRUE(visited.count(id)) << id;
    // A folder of subfolders only is no dead end.
    const Answer shared = Windowed("13", BrowseKind::Children, 0, 0, "");
    // Without this flag the loop would pass silently if the folder were missing from the listing.
    bool found = false;
    for (const std::string& object : shared.Objects) {
        if (AttributeOf(object, "id") == std::to_string(onlyFolders)) {
            EXPECT_EQ(AttributeOf(object, "childCount"), "2");
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(BrowseWindowTest, AFailingCatalogIsAnInternalErrorBeforeAnythingIsSent) {
    FillLibrary();
    store_.Close();
    // Starts as true, so the check below proves that Windowed set it to false.
    bool begun = true;
    const Answer answer = Windowed("6", BrowseKind::Children, 0, 10, "", &begun);
    EXPECT_EQ(answer.ErrorCode, kInternalErrorCode);
    EXPECT_FALSE(begun);
}

}  // namespace
}  // namespace kivo::contentdirectory
