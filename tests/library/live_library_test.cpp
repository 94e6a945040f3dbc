// The live library end to end: the media server (catalog, passes, folder
// watcher, device) in this test's network namespace, real inotify on real
// folders, real media files, Browse and GENA over real sockets.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/bstr_text.h"
#include "server/catalog/catalog_store.h"
#include "server/library/ingest.h"
#include "server/library/library_watch.h"
#include "server/library/media_server_core.h"
#include "server/library/network_side.h"
#include "server/upnp/device_stack.h"
#include "tests/support/catalog_file.h"
#include "tests/support/media_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_core_options.h"
#include "tests/upnp/event_sink.h"
#include "tests/upnp/upnp_test_util.h"

namespace kivo::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using upnp::test::TextBetween;
using Clock = std::chrono::steady_clock;

// How soon a change must be in the catalog and in a Browse.
constexpr auto kLiveDeadline = 2s;
// How long a test waits for anything at most (a loaded machine).
constexpr auto kPatience = 30s;

// Waits (bounded) until `done` holds; the time it took, or none.
std::optional<Clock::duration> WaitUntil(const std::function<bool()>& done,
                                         Clock::duration limit = kPatience) {
    const auto start = Clock::now();
    while (!done()) {
        if (Clock::now() - start > limit)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return Clock::now() - start;
}

std::string Unescape(std::string text) {
    for (auto [entity, c] : {std::pair{"&lt;", "<"},
                             {"&gt;", ">"},
                             {"&quot;", "\""},
                             {"&apos;", "'"},
                             {"&amp;", "&"}}) {
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::string_view(entity).size(), c);
    }
    return text;
}

// The titles of a Browse answer's objects, in order.
std::vector<std::string> Titles(const std::string& answer) {
    const std::string result = Unescape(TextBetween(answer, "<Result>", "</Result>"));
    std::vector<std::string> titles;
    for (size_t at = result.find("<dc:title>"); at != std::string::npos;
         at = result.find("<dc:title>", at + 1))
        titles.push_back(TextBetween(result, "<dc:title>", "</dc:title>", at));
    return titles;
}

// A file placed with a time a minute back, as a library already on disk:
// the passes catalogue it at once.
void WriteSettled(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(test::WriteBytes(path, bytes));
    fs::last_write_time(path, fs::file_time_type::clock::now() - 1min);
}

class LiveLibraryTest : public ::testing::Test {
  protected:
    LiveLibraryTest() {
        ::setenv("KIVO_REGISTRY_DIR", (home_.str() + "/registry").c_str(), 1);
        test::CreateCatalog(home_.str());
        fs::create_directories(share_);
        fs::create_directories(outside_);
        // Metadata is read by the extractor of this build, as the server reads it.
        core_.library.extraction.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
    }
    ~LiveLibraryTest() override {
        core_.Stop();
        ::unsetenv("KIVO_REGISTRY_DIR");
    }

    // Starts the server and shares `share_`; returns once its pass has ended.
    void StartSharing() {
        ASSERT_EQ(core_.Start(home_.str() + "/kivo-media-server"), common::kS_OK);
        ASSERT_NE(core_.Watch(), nullptr);
        ASSERT_EQ(core_.AddSharedFolder(common::WidenBytes(share_)), 1);
        ASSERT_TRUE(WaitForPasses());
        ASSERT_NE(core_.Network(), nullptr);
        ASSERT_NE(core_.Network()->Server()->Device(), nullptr);
        port_ = upnp::GetWebServerPort(*core_.Network()->Server()->Device());
    }

    bool WaitForPasses() {
        return WaitUntil([&] {
                   return !core_.library.PassUnderWay() &&
                          core_.LastPass().result != PassResult::kNone;
               })
            .has_value();
    }
    // Until the watcher has nothing left to visit (folder times included).
    bool WaitForQuiet() {
        return WaitUntil([&] { return core_.Watch()->Status().pending == 0; }).has_value();
    }

    catalog::CatalogStore& Store() { return *core_.Catalog(); }
    std::optional<catalog::CatalogRow> Row(const std::string& path) {
        return FindRowByExactPath(Store(), path);
    }
    std::string Id(const std::string& path) {
        const auto row = Row(path);
        return row ? std::to_string(row->Key) : std::string("none");
    }

    // A control request of the content directory and its whole answer.
    std::string Control(const std::string& action, const std::string& arguments) {
        const std::string body =
            "<?xml version=\"1.0\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
            action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + arguments +
            "</u:" + action + "></s:Body></s:Envelope>";
        return upnp::test::Exchange(
            port_,
            "POST /MediaServer_ContentDirectory/control HTTP/1.0\r\nHOST: 127.0.0.1\r\n"
            "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
            "\"urn:schemas-upnp-org:service:ContentDirectory:1#" +
                action + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
    }
    std::string Browse(const std::string& id) {
        return Control("Browse", "<ObjectID>" + id +
                                     "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                                     "<Filter>*</Filter><StartingIndex>0</StartingIndex>"
                                     "<RequestedCount>0</RequestedCount>"
                                     "<SortCriteria>+dc:title</SortCriteria>");
    }
    // The SystemUpdateID the device answers now; -1 without an answer.
    long SystemUpdateId() {
        const std::string answer = Control("GetSystemUpdateID", "");
        const size_t at = answer.find("<Id>");
        return at == std::string::npos ? -1 : std::atol(answer.c_str() + at + 4);
    }
    // The titles a Browse of the folder lists; none while it has no row.
    std::vector<std::string> BrowseTitles(const std::string& path) {
        const std::string id = Id(path);
        return id == "none" ? std::vector<std::string>() : Titles(Browse(id));
    }

    // A timed pass now; what it did.
    PassOutcome Pass() {
        const auto before = core_.LastPass().start;
        core_.ForceUpdate();
        WaitUntil(
            [&] { return !core_.library.PassUnderWay() && core_.LastPass().start != before; });
        return core_.LastPass();
    }

    test::TempDir home_;
    const std::string share_ = home_.str() + "/Music";
    const std::string outside_ = home_.str() + "/elsewhere";
    MediaServerCore core_{test::TestCoreOptions()};
    uint16_t port_ = 0;
};

std::string Song(const std::string& title, int frames = 4) {
    return test::Mp3Bytes({title, "Live Band", "Live Album"}, frames);
}

TEST_F(LiveLibraryTest, FilesAndFoldersChangingWhileTheServerRunsReachCatalogAndBrowseAtOnce) {
    WriteSettled(share_ + "/kept.mp3", Song("Kept"));
    WriteSettled(outside_ + "/visitor.mp3", Song("Visitor"));
    WriteSettled(outside_ + "/Album/away.mp3", Song("Away"));
    StartSharing();
    ASSERT_TRUE(Row(share_ + "/kept.mp3"));

    // Each change; what the share's folder (or `folder` below it) lists
    // after it, by title; and a path catalogued and one gone after it.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string folder;
        std::set<std::string> titles;
        std::string present, gone;  // below the share; empty: nothing to check
    };
    const std::string s = share_;
    const Step steps[] = {
        {"a file written (closed a moment ago: whole, no wait to settle)",
         [&] { ASSERT_TRUE(test::WriteBytes(s + "/new.mp3", Song("Fresh"))); },
         "",
         {"Fresh", "Kept"},
         "new.mp3",
         ""},
        {"a file renamed",
         [&] { fs::rename(s + "/new.mp3", s + "/renamed.mp3"); },
         "",
         {"Fresh", "Kept"},
         "renamed.mp3",
         "new.mp3"},
        {"a file moved in",
         [&] { fs::rename(outside_ + "/visitor.mp3", s + "/visitor.mp3"); },
         "",
         {"Fresh", "Kept", "Visitor"},
         "visitor.mp3",
         ""},
        {"a file moved out",
         [&] { fs::rename(s + "/visitor.mp3", outside_ + "/visitor.mp3"); },
         "",
         {"Fresh", "Kept"},
         "",
         "visitor.mp3"},
        {"a file rewritten in place",
         [&] { ASSERT_TRUE(test::WriteBytes(s + "/renamed.mp3", Song("Rewritten", 8))); },
         "",
         {"Kept", "Rewritten"},
         "renamed.mp3",
         ""},
        {"a file deleted",
         [&] { fs::remove(s + "/renamed.mp3"); },
         "",
         {"Kept"},
         "",
         "renamed.mp3"},
        {"a folder created",
         [&] { fs::create_directory(s + "/Sub"); },
         "",
         {"Kept", "Sub"},
         "Sub",
         ""},
        {"a file written into the new folder",
         [&] { ASSERT_TRUE(test::WriteBytes(s + "/Sub/inner.mp3", Song("Inner"))); },
         "Sub",
         {"Inner"},
         "Sub/inner.mp3",
         ""},
        {"a folder renamed",
         [&] { fs::rename(s + "/Sub", s + "/Renamed"); },
         "Renamed",
         {"Inner"},
         "Renamed/inner.mp3",
         "Sub"},
        {"a folder with its files moved in",
         [&] { fs::rename(outside_ + "/Album", s + "/Album"); },
         "Album",
         {"Away"},
         "Album/away.mp3",
         ""},
        {"a folder deleted",
         [&] { fs::remove_all(s + "/Renamed"); },
         "",
         {"Album", "Kept"},
         "",
         "Renamed"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const std::string folder = step.folder.empty() ? s : s + "/" + step.folder;
        const auto titles = [&] {
            const std::vector<std::string> listed = BrowseTitles(folder);
            return std::set<std::string>(listed.begin(), listed.end());
        };
        const auto took = WaitUntil([&] {
            return titles() == step.titles &&
                   (step.present.empty() || Row(s + "/" + step.present)) &&
                   (step.gone.empty() || !Row(s + "/" + step.gone));
        });
        ASSERT_TRUE(took) << ::testing::PrintToString(titles());
        EXPECT_LT(*took, kLiveDeadline);
    }
    EXPECT_FALSE(Row(s + "/Renamed/inner.mp3"));

    // The visits left every folder as a pass leaves it: a pass has nothing to walk.
    ASSERT_TRUE(WaitForQuiet());
    const PassOutcome pass = Pass();
    EXPECT_EQ(pass.result, PassResult::kCompleted);
    EXPECT_EQ(pass.filesSeen, 0);
    EXPECT_EQ(pass.filesAdded, 0);
}

TEST_F(LiveLibraryTest, AFileStillBeingWrittenAppearsWhenItIsClosed) {
    StartSharing();
    const std::string path = share_ + "/download.mp3";
    const std::string bytes = Song("Download", 40);
    std::ofstream writing(path, std::ios::binary);
    writing.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    writing.flush();
    // Open, young, and not reported whole: it waits, and no visit takes it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(Row(path));
    writing.write(bytes.data() + bytes.size() / 2,
                  static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
    writing.close();
    const auto took = WaitUntil([&] { return Row(path).has_value(); });
    ASSERT_TRUE(took);
    EXPECT_LT(*took, kLiveDeadline);
    EXPECT_NE(Row(path)->Deserialization.find("\n" + std::to_string(bytes.size()) + "\n"),
              std::string::npos)
        << Row(path)->Deserialization;
}

TEST_F(LiveLibraryTest, FiveThousandFilesCopiedInOneGoCostAFewVisits) {
    constexpr int kFiles = 5000;
    fs::create_directories(share_ + "/batch");
    fs::create_directories(outside_ + "/batch");
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(test::WriteBytes(outside_ + "/batch/track" + std::to_string(i) + ".mp3",
                                     Song("Track " + std::to_string(i), 1)));
    StartSharing();
    const auto batch = Row(share_ + "/batch");
    ASSERT_TRUE(batch);
    const uint64_t visitsBefore = core_.Watch()->Status().visits;

    ASSERT_EQ(std::system(("cp " + outside_ + "/batch/*.mp3 " + share_ + "/batch/").c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Store().CountChildren(batch->Key) == kFiles; }, 120s))
        << Store().CountChildren(batch->Key);
    ASSERT_TRUE(WaitForQuiet());
    // Folder visits, not file visits: a copy costs about one walk per second.
    EXPECT_LT(core_.Watch()->Status().visits - visitsBefore, 100u);
    const std::string answer = Browse(std::to_string(batch->Key));
    EXPECT_EQ(TextBetween(answer, "<TotalMatches>", "</TotalMatches>"), std::to_string(kFiles));
    EXPECT_EQ(Store().CountItemsByClass().Audio, kFiles);
    const PassOutcome pass = Pass();
    EXPECT_EQ(pass.filesSeen, 0);
    EXPECT_EQ(pass.filesAdded, 0);
}

// A copy of album folders (new folders inside new folders, most files
// closed before any watch could see them): each folder is listed once, and
// the files left to settle are looked at again by name, not by a walk.
TEST_F(LiveLibraryTest, AlbumFoldersCopiedInAreEachListedOnce) {
    constexpr int kArtists = 3, kAlbums = 4, kTracks = 10;
    for (int artist = 0; artist < kArtists; ++artist) {
        for (int album = 0; album < kAlbums; ++album) {
            for (int track = 0; track < kTracks; ++track) {
                const std::string folder = outside_ + "/copy/Artist " + std::to_string(artist) +
                                           "/Album " + std::to_string(album);
                fs::create_directories(folder);
                ASSERT_TRUE(test::WriteBytes(folder + "/track" + std::to_string(track) + ".mp3",
                                             Song("Track " + std::to_string(track), 1)));
            }
        }
    }
    StartSharing();
    const uint64_t listingsBefore = core_.Watch()->Status().listings;
    ASSERT_EQ(std::system(("cp -r '" + outside_ + "/copy/.' '" + share_ + "'").c_str()), 0);
    constexpr int kFiles = kArtists * kAlbums * kTracks;
    ASSERT_TRUE(WaitUntil([&] { return Store().CountItemsByClass().Audio == kFiles; }))
        << Store().CountItemsByClass().Audio;
    ASSERT_TRUE(WaitForQuiet());
    // The share's folder and every folder copied, once each.
    EXPECT_LE(core_.Watch()->Status().listings - listingsBefore,
              1u + kArtists + kArtists * kAlbums);
    for (int artist = 0; artist < kArtists; ++artist) {
        const std::string album = share_ + "/Artist " + std::to_string(artist) + "/Album 0";
        EXPECT_EQ(BrowseTitles(album).size(), static_cast<size_t>(kTracks)) << album;
    }
    const PassOutcome pass = Pass();
    EXPECT_EQ(pass.filesSeen, 0);
    EXPECT_EQ(pass.filesAdded, 0);
}

// Once a visit has listed a folder, later changes are looked at by the names
// their events give (added, rewritten, renamed, deleted: the folder's count
// follows), until events are lost: then the folder is listed again.
TEST_F(LiveLibraryTest, AFolderListedOnceIsThenLookedAtByNameUntilEventsAreLost) {
    const std::string drip = share_ + "/drip";
    WriteSettled(drip + "/first.mp3", Song("First"));
    StartSharing();
    const auto folder = Row(drip);
    ASSERT_TRUE(folder);
    const auto count = [&] { return Store().CountItemChildren(folder->Key); };
    const auto listings = [&] { return core_.Watch()->Status().listings; };
    const auto stored = [&] {
        const auto row = Row(drip);
        return row ? row->Deserialization : std::string("none");
    };
    // The first change: the folder is listed (the pass's listing does not count).
    ASSERT_TRUE(test::WriteBytes(drip + "/second.mp3", Song("Second")));
    ASSERT_TRUE(WaitUntil([&] { return Row(drip + "/second.mp3").has_value(); }));
    ASSERT_TRUE(WaitForQuiet());
    const uint64_t listed = listings();

    struct Step {
        const char* what;
        std::function<void()> change;
        std::string present, gone;
        int files;
    };
    const Step steps[] = {
        {"a file added", [&] { ASSERT_TRUE(test::WriteBytes(drip + "/third.mp3", Song("Third"))); },
         "third.mp3", "", 3},
        {"a file renamed", [&] { fs::rename(drip + "/third.mp3", drip + "/moved.mp3"); },
         "moved.mp3", "third.mp3", 3},
        {"a file deleted", [&] { fs::remove(drip + "/first.mp3"); }, "", "first.mp3", 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_TRUE(WaitUntil([&] {
            return (step.present.empty() || Row(drip + "/" + step.present)) &&
                   (step.gone.empty() || !Row(drip + "/" + step.gone));
        }));
        ASSERT_TRUE(WaitForQuiet());
        EXPECT_EQ(count(), step.files);
        EXPECT_EQ(stored(), std::to_string(step.files));
        EXPECT_EQ(BrowseTitles(drip).size(), static_cast<size_t>(step.files));
        EXPECT_EQ(listings(), listed);
    }
    // A rewrite in place is read again by name.
    ASSERT_TRUE(test::WriteBytes(drip + "/moved.mp3", Song("Rewritten", 8)));
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> titles = BrowseTitles(drip);
        return std::find(titles.begin(), titles.end(), "Rewritten") != titles.end();
    }));
    ASSERT_TRUE(WaitForQuiet());
    EXPECT_EQ(listings(), listed);
    EXPECT_EQ(Pass().filesSeen, 0);

    // Events lost: the next change lists the folder again.
    const auto before = core_.LastPass().start;
    core_.Watch()->Watcher().InjectOverflow();
    ASSERT_TRUE(WaitUntil(
        [&] { return !core_.library.PassUnderWay() && core_.LastPass().start != before; }));
    ASSERT_TRUE(test::WriteBytes(drip + "/fourth.mp3", Song("Fourth")));
    ASSERT_TRUE(WaitUntil([&] { return Row(drip + "/fourth.mp3").has_value(); }));
    ASSERT_TRUE(WaitForQuiet());
    EXPECT_GT(listings(), listed);
    EXPECT_EQ(count(), 3);
}

TEST_F(LiveLibraryTest, LostEventsAreMadeUpForByAPass) {
    StartSharing();
    FolderWatcher& watcher = core_.Watch()->Watcher();
    // Changes the watcher never hears of, as when the kernel's queue overflows.
    watcher.Unwatch(share_);
    ASSERT_EQ(core_.Watch()->Status().watched, 0u);
    for (const char* name : {"one.mp3", "two.mp3", "three.mp3"})
        WriteSettled(share_ + "/" + name, Song(name));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(Row(share_ + "/one.mp3"));

    const auto before = core_.LastPass().start;
    watcher.InjectOverflow();
    ASSERT_TRUE(WaitUntil(
        [&] { return !core_.library.PassUnderWay() && core_.LastPass().start != before; }));
    EXPECT_EQ(core_.LastPass().filesAdded, 3);
    EXPECT_EQ(BrowseTitles(share_), (std::vector<std::string>{"one.mp3", "three.mp3", "two.mp3"}));
    EXPECT_EQ(core_.Watch()->Status().overflows, 1u);
    // The pass's walk watched the folder again: changes are live once more.
    EXPECT_EQ(core_.Watch()->Status().watched, 1u);
    ASSERT_TRUE(test::WriteBytes(share_ + "/four.mp3", Song("Four")));
    const auto took = WaitUntil([&] { return Row(share_ + "/four.mp3").has_value(); });
    ASSERT_TRUE(took);
    EXPECT_LT(*took, kLiveDeadline);
}

TEST_F(LiveLibraryTest, FoldersBeyondTheWatchLimitAreCountedAndLeftToThePasses) {
    for (const char* folder : {"/a", "/b", "/c"})
        WriteSettled(share_ + folder + "/song.mp3", Song(folder + 1));
    core_.library.watching.watchLimit = 2;
    StartSharing();
    WatchStatus status = core_.Watch()->Status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.watched, 2u);
    EXPECT_EQ(status.overLimit, 2u);
    EXPECT_EQ(core_.Status().watch.overLimit, 2u);

    // A share removed gives its watches back: the folders waiting get them.
    const std::string other = home_.str() + "/Other";
    fs::create_directories(other);
    ASSERT_EQ(core_.AddSharedFolder(common::WidenBytes(other)), 1);
    ASSERT_TRUE(WaitForPasses());
    ASSERT_EQ(core_.RemoveSharedFolder(common::WidenBytes(share_)), 1);
    ASSERT_TRUE(WaitUntil([&] { return !Row(share_); }));
    ASSERT_TRUE(WaitForPasses());
    status = core_.Watch()->Status();
    EXPECT_EQ(status.watched, 1u);
    EXPECT_EQ(status.overLimit, 0u);
    ASSERT_TRUE(test::WriteBytes(other + "/live.mp3", Song("Live")));
    EXPECT_TRUE(WaitUntil([&] { return Row(other + "/live.mp3").has_value(); }));
}

using Notify = upnp::test::ContentDirectoryNotify;
constexpr auto ReadNotify = upnp::test::ReadContentDirectoryNotify;

TEST_F(LiveLibraryTest, SubscribersAreToldOfLiveChangesModeratedWithTheChangedContainers) {
    StartSharing();
    const std::string shareId = Id(share_);
    upnp::test::EventSink sink;
    const std::string subscribed = upnp::test::SubscribeToContentDirectory(port_, sink.Port());
    ASSERT_NE(subscribed.find("HTTP/1.1 200 OK"), std::string::npos) << subscribed;
    std::vector<std::string> events = sink.WaitFor(1, 10s);
    ASSERT_EQ(events.size(), 1u);
    const Notify initial = ReadNotify(events[0]);
    EXPECT_EQ(initial.seq, 0);

    // One file: one event naming the share's folder and the containers that list the song.
    ASSERT_TRUE(test::WriteBytes(share_ + "/first.mp3", Song("First")));
    events = sink.WaitFor(2, 10s);
    ASSERT_EQ(events.size(), 2u);
    const Notify first = ReadNotify(events[1]);
    EXPECT_EQ(first.seq, 1);
    EXPECT_GT(first.systemUpdateId, initial.systemUpdateId);
    ASSERT_EQ(first.containers.count(shareId), 1u) << events[1];
    EXPECT_EQ(first.containers.at(shareId), first.systemUpdateId);
    for (const char* listing : {"0", "1", "2", "6", "7/\"Live Band\"", "5/\"Live Album\""})
        EXPECT_EQ(first.containers.count(listing), 1u) << listing;

    // Files every 300 ms for 3 s: events at most one each 2 s, SEQ without
    // gaps, ids rising, the share's folder in each with the event's id.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(
            test::WriteBytes(share_ + "/burst" + std::to_string(i) + ".mp3", Song("Burst")));
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(WaitUntil([&] { return Store().CountChildren(Row(share_)->Key) == 11; }));
    ASSERT_TRUE(WaitForQuiet());
    const long final = SystemUpdateId();
    ASSERT_GE(final, 0);
    while (ReadNotify(events.back()).systemUpdateId != final) {
        const size_t had = events.size();
        events = sink.WaitFor(had + 1, 10s);
        if (events.size() == had)
            break;
    }
    ASSERT_EQ(ReadNotify(events.back()).systemUpdateId, final);
    EXPECT_GE(events.size(), 4u);
    const std::vector<Clock::time_point> arrivals = sink.Arrivals();
    for (size_t i = 2; i < arrivals.size(); ++i)
        EXPECT_GT(arrivals[i] - arrivals[i - 1], 1800ms) << "closer than the moderation allows";
    long previous = first.systemUpdateId;
    for (size_t i = 2; i < events.size(); ++i) {
        const Notify notify = ReadNotify(events[i]);
        EXPECT_EQ(notify.seq, static_cast<long>(i));
        EXPECT_GT(notify.systemUpdateId, previous);
        previous = notify.systemUpdateId;
        ASSERT_EQ(notify.containers.count(shareId), 1u) << events[i];
        EXPECT_EQ(notify.containers.at(shareId), notify.systemUpdateId) << events[i];
    }
}

}  // namespace
}  // namespace kivo::library
