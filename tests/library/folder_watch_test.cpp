/*
 * Tests how file system events become visits to changed folders, in three layers. PendingChanges
 * gathers events by folder and decides when each is due; its tests pass in made-up times and never
 * sleep. FolderWatches is tested on real temporary folders, from the events it reads to the rules
 * for tracking and for its limit. FolderWatcher joins the two on its own and hands due folders to
 * hooks, which the tests use to record visits, so those tests wait with a time limit for what they
 * expect.
 */
#include "server/library/folder_watch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/library/folder_watcher.h"
#include "server/library/pending_changes.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace kivo::library {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = PendingChanges::Clock;

// Keeps the order in which TakeDue returned the folders, so comparing the result checks that order
// as well.
std::vector<std::string> Folders(const std::vector<FolderChanges>& due) {
    std::vector<std::string> folders;
    for (const FolderChanges& changes : due)
        folders.push_back(changes.folder);
    return folders;
}

// A folder is due 250 ms after its last event, but no later than 1000 ms after its first. For
// /busy the last event at 1200 would give 1450, so the first one at 0 decides and it is due at
// 1000.
TEST(PendingChanges, AFolderIsDueWhenQuietOrWhenItHasWaitedLongEnough) {
    const Clock::time_point t0{};
    PendingChanges pending(milliseconds(250), milliseconds(1000));
    EXPECT_FALSE(pending.NextDue());

    // Events every 100 ms: never quiet, so due by the longest wait.
    for (int i = 0; i <= 12; ++i)
        pending.Note("/busy", t0 + milliseconds(100 * i), "f" + std::to_string(i));
    // A single event at 300 makes this folder due at 300 + 250 = 550, ahead of /busy.
    pending.Note("/calm", t0 + milliseconds(300));
    EXPECT_EQ(pending.NextDue(), t0 + milliseconds(550));
    // One millisecond early takes nothing; the due time itself is already enough.
    EXPECT_EQ(Folders(pending.TakeDue(t0 + milliseconds(549))), std::vector<std::string>{});
    EXPECT_EQ(Folders(pending.TakeDue(t0 + milliseconds(550))), std::vector<std::string>{"/calm"});
    EXPECT_EQ(pending.NextDue(), t0 + milliseconds(1000));
    const std::vector<FolderChanges> busy = pending.TakeDue(t0 + milliseconds(1000));
    ASSERT_EQ(busy.size(), 1u);
    // All 13 names from f0 to f12 come along, because they were noted before the folder was taken,
    // whatever times they carried.
    EXPECT_EQ(busy[0].finished.size(), 13u);
    EXPECT_TRUE(pending.Empty());
}

// A visit asked for again has a fixed time and a count that comes back as `revisits`. The quiet
// time of 250 ms does not apply to it until an event arrives.
TEST(PendingChanges, VisitsAskedAgainWaitUnlessEventsComeFirst) {
    const Clock::time_point t0{};
    PendingChanges pending(milliseconds(250), milliseconds(1000));
    pending.VisitAgain("/settling", t0 + milliseconds(3000), 2);
    pending.VisitAgain("/other", t0 + milliseconds(5000), 1);
    EXPECT_EQ(pending.NextDue(), t0 + milliseconds(3000));
    // An event makes it a fresh change, due soon.
    pending.Note("/other", t0 + milliseconds(100), "song.mp3");
    // The event at 100 gives 100 + 250 = 350, which replaces the time of 5000 asked for earlier.
    EXPECT_EQ(pending.NextDue(), t0 + milliseconds(350));
    std::vector<FolderChanges> due = pending.TakeDue(t0 + milliseconds(350));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].folder, "/other");
    // The event also resets the count, which was 1 when the visit was asked for.
    EXPECT_EQ(due[0].revisits, 0);
    EXPECT_EQ(due[0].finished, std::set<std::string>{"song.mp3"});

    // A visit that could not be made comes back with what it carried.
    pending.PutBack(std::move(due), t0 + milliseconds(600));
    // By 3000 both are due: /other since 600, the time it was put back with, and /settling exactly
    // now with its count untouched.
    due = pending.TakeDue(t0 + milliseconds(3000));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].folder, "/other");
    EXPECT_EQ(due[0].finished, std::set<std::string>{"song.mp3"});
    EXPECT_EQ(due[1].folder, "/settling");
    EXPECT_EQ(due[1].revisits, 2);
}

// What a visit needs to look at: each entry an event named, or the whole
// folder when names cannot tell (too many, or an event of the folder itself).
TEST(PendingChanges, EntriesAreKeptByNameUntilNamesCannotTell) {
    const Clock::time_point t0{};
    struct Case {
        const char* what;
        std::function<void(PendingChanges&)> events;
        // `names` holds the entries to look at and `finished` those whose files were closed after
        // writing or are otherwise whole. When `unnamed` is set the whole folder has to be looked
        // at, and `names` is expected to be empty.
        std::set<std::string> names, finished;
        bool unnamed, removals;
    };
    const Case cases[] = {
        {"created, closed, deleted",
         [&](PendingChanges& p) {
             // The last two arguments say whether the entry is finished and whether it was
             // removed. The creation and the close of new.mp3 merge into one name, and the removal
             // still leaves gone.mp3 to be looked at.
             p.NoteEntry("/f", t0, "new.mp3", false, false);
             p.NoteEntry("/f", t0, "new.mp3", true, false);
             p.NoteEntry("/f", t0, "gone.mp3", false, true);
         },
         {"gone.mp3", "new.mp3"},
         {"new.mp3"},
         false,
         true},
        {"the folder itself moved",
         [&](PendingChanges& p) {
             p.NoteEntry("/f", t0, "a.mp3", true, false);
             // An event without a name empties `names` and keeps b.mp3 from being added
             // afterwards. That a.mp3 was finished is still remembered, since a look at the whole
             // folder can use it.
             p.Note("/f", t0, std::nullopt, true);
             p.NoteEntry("/f", t0, "b.mp3", false, false);
         },
         {},
         {"a.mp3"},
         true,
         true},
        {"more names than are kept",
         [&](PendingChanges& p) {
             // The `<=` makes one distinct name more than is kept, which drops the whole list
             // rather than only the last name.
             for (std::size_t i = 0; i <= PendingChanges::kMostNames; ++i)
                 p.NoteEntry("/f", t0, "t" + std::to_string(i), false, false);
         },
         {},
         {},
         true,
         false},
        {"as many as are kept",
         [&](PendingChanges& p) {
             // Repeated names take no extra room: however many events there are, only t0, t1 and
             // t2 are stored.
             for (std::size_t i = 0; i < PendingChanges::kMostNames; ++i)
                 p.NoteEntry("/f", t0, "t" + std::to_string(i % 3), false, false);
         },
         {"t0", "t1", "t2"},
         {},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PendingChanges pending(milliseconds(250), milliseconds(1000));
        c.events(pending);
        // Every event of a case is noted at t0, so the folder is due exactly when the quiet time
        // of 250 ms has passed.
        std::vector<FolderChanges> due = pending.TakeDue(t0 + milliseconds(250));
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0].names, c.names);
        EXPECT_EQ(due[0].finished, c.finished);
        EXPECT_EQ(due[0].unnamed, c.unnamed);
        EXPECT_EQ(due[0].removals, c.removals);
    }
}

// The second argument of TakeDue lets a visit take folders that are due a little later by events.
// At 350 with 250 ms ahead it reaches to 600, so it takes /a, due at 350, and /b, due at 450. It
// leaves /c, asked for at 400, because that time was chosen to let files settle.
TEST(PendingChanges, AVisitTakesFoldersDueSoonByEventsButNoneBeforeItsAskedTime) {
    const Clock::time_point t0{};
    PendingChanges pending(milliseconds(250), milliseconds(1000));
    // The visit thread is woken for a new folder, not for a later event of it.
    EXPECT_TRUE(pending.NoteEntry("/a", t0, "x", true, false));
    // False because /a is already waiting; the event still moves its due time from 250 to 350.
    EXPECT_FALSE(pending.NoteEntry("/a", t0 + milliseconds(100), "y", true, false));
    EXPECT_TRUE(pending.NoteEntry("/b", t0 + milliseconds(200), "z", true, false));
    // Files left to settle: looked at by name at their time, not earlier.
    FolderChanges settling;
    settling.folder = "/c";
    settling.names = {"young.mp3"};
    pending.VisitAgain(std::move(settling), t0 + milliseconds(400));
    EXPECT_EQ(Folders(pending.TakeDue(t0 + milliseconds(350), milliseconds(250))),
              (std::vector<std::string>{"/a", "/b"}));
    std::vector<FolderChanges> due = pending.TakeDue(t0 + milliseconds(400));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].names, std::set<std::string>{"young.mp3"});
    EXPECT_FALSE(due[0].unnamed);

    // A walk about to list a folder takes what waits for it, due or not.
    pending.NoteEntry("/d", t0, "w", true, false);
    // Take ignores the due time and removes the folder, so the changes the walk is about to cover
    // do not cause a second visit. Asking again gives nothing.
    const std::optional<FolderChanges> taken = pending.Take("/d");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->finished, std::set<std::string>{"w"});
    EXPECT_FALSE(pending.Take("/d"));
    EXPECT_TRUE(pending.Empty());
}

// Reads the watch's events until `enough` says so, at most a few seconds.
std::vector<FolderWatches::Event> ReadUntil(
    FolderWatches& watches,
    const std::function<bool(const std::vector<FolderWatches::Event>&)>& enough) {
    // Events of several reads add up here, so `enough` may depend on events that arrived apart. On
    // a timeout the events so far are returned, and the caller's own checks have to notice what is
    // missing.
    std::vector<FolderWatches::Event> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!enough(events) && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{watches.Fd(), POLLIN, 0};
        // The short poll brings the loop back to its deadline when nothing arrives.
        if (::poll(&fd, 1, 100) > 0)
            watches.Read(events);
    }
    return events;
}

// One shared bit is enough for a match, so a `bit` made of two flags asks for either of them. An
// event of the watched folder itself has an empty name.
bool Has(const std::vector<FolderWatches::Event>& events, const std::string& folder,
         const std::string& name, uint32_t bit) {
    for (const auto& event : events) {
        if (event.folder == folder && event.name == name && (event.mask & bit))
            return true;
    }
    return false;
}

TEST(FolderWatches, EventsNameTheFolderAndTheEntry) {
    kivo::test::TempDir dir;
    const std::string root = dir.str();
    fs::create_directories(root + "/sub");
    FolderWatches watches;
    ASSERT_TRUE(watches.Valid());
    ASSERT_EQ(watches.Add(root), FolderWatches::AddResult::kWatched);
    ASSERT_EQ(watches.Add(root + "/sub"), FolderWatches::AddResult::kWatched);
    // A folder that does not exist fails without being counted, so the count below stays at 2.
    EXPECT_EQ(watches.Add(root + "/missing"), FolderWatches::AddResult::kFailed);
    EXPECT_EQ(watches.CurrentCounts().watched, 2u);

    dir.WriteFile("sub/Caf\xC3\xA9.mp3", "x");
    // A move between two watched folders shows up in both: as moved from the old folder under the
    // old name and as moved to the new folder under the new one.
    fs::rename(root + "/sub/Caf\xC3\xA9.mp3", root + "/moved.mp3");
    // Made last to mark the end: events come in order, so once this one is read the earlier ones
    // have been read too.
    fs::create_directory(root + "/new");
    auto events = ReadUntil(watches, [&](const auto& e) { return Has(e, root, "new", IN_CREATE); });
    EXPECT_TRUE(Has(events, root + "/sub", "Caf\xC3\xA9.mp3", IN_CREATE));
    EXPECT_TRUE(Has(events, root + "/sub", "Caf\xC3\xA9.mp3", IN_CLOSE_WRITE));
    EXPECT_TRUE(Has(events, root + "/sub", "Caf\xC3\xA9.mp3", IN_MOVED_FROM));
    EXPECT_TRUE(Has(events, root, "moved.mp3", IN_MOVED_TO));
    EXPECT_TRUE(Has(events, root, "new", IN_CREATE | IN_ISDIR));

    // A folder deleted: its watch goes with it.
    fs::remove(root + "/sub");
    events = ReadUntil(watches, [&](const auto& e) { return Has(e, root, "sub", IN_DELETE); });
    EXPECT_TRUE(Has(events, root + "/sub", "", IN_DELETE_SELF));
    EXPECT_EQ(watches.CurrentCounts().watched, 1u);
}

// Of five watches, those of /a and /a/b go and three stay. The siblings are chosen to catch a
// plain prefix comparison, and they lie on both sides of /a/b in sorted order: a blank sorts
// before the slash, a letter after it.
TEST(FolderWatches, RemovingATreeGivesBackItsWatchesOnly) {
    kivo::test::TempDir dir;
    const std::string root = dir.str();
    for (const char* sub : {"/a", "/a/b", "/a b", "/ab"})
        fs::create_directories(root + sub);
    FolderWatches watches;
    for (const char* sub : {"", "/a", "/a/b", "/a b", "/ab"})
        ASSERT_EQ(watches.Add(root + sub), FolderWatches::AddResult::kWatched) << sub;
    watches.RemoveTree(root + "/a");
    EXPECT_EQ(watches.CurrentCounts().watched, 3u);
    // The siblings whose names start alike still report.
    dir.WriteFile("a b/x", "1");
    dir.WriteFile("ab/y", "1");
    // Written before any event is read, in a folder whose watch is gone, so nothing may be
    // reported for it.
    dir.WriteFile("a/z", "1");
    auto events = ReadUntil(watches, [&](const auto& e) {
        return Has(e, root + "/a b", "x", IN_CLOSE_WRITE) &&
               Has(e, root + "/ab", "y", IN_CLOSE_WRITE);
    });
    EXPECT_TRUE(Has(events, root + "/a b", "x", IN_CLOSE_WRITE));
    EXPECT_TRUE(Has(events, root + "/ab", "y", IN_CLOSE_WRITE));
    EXPECT_FALSE(Has(events, root + "/a", "z", IN_CLOSE_WRITE));
}

// A folder is tracked only by the watch it was listed under, and only while
// no event has been lost since: otherwise a visit could miss a change.
TEST(FolderWatches, TrackingHoldsForTheWatchItWasListedUnderAndEndsWhenEventsAreLost) {
    kivo::test::TempDir dir;
    const std::string root = dir.str();
    fs::create_directories(root + "/sub");
    FolderWatches watches;
    // A serial of 0 stands for a folder without a watch, and Track refuses such a token.
    EXPECT_EQ(watches.TokenOf(root).serial, 0u);
    EXPECT_FALSE(watches.Track(root, watches.TokenOf(root)));  // not watched
    ASSERT_EQ(watches.Add(root), FolderWatches::AddResult::kWatched);
    ASSERT_EQ(watches.Add(root + "/sub"), FolderWatches::AddResult::kWatched);
    EXPECT_TRUE(watches.Track(root, watches.TokenOf(root)));
    EXPECT_TRUE(watches.Tracked(root));
    // Tracking belongs to a single folder; tracking the root says nothing about the folders below
    // it.
    EXPECT_FALSE(watches.Tracked(root + "/sub"));

    // Listed, then events lost before the listing's end: not tracked.
    const FolderWatches::Token beforeLoss = watches.TokenOf(root + "/sub");
    watches.ForgetTracking();
    EXPECT_FALSE(watches.Tracked(root));
    EXPECT_FALSE(watches.Track(root + "/sub", beforeLoss));
    EXPECT_TRUE(watches.Track(root + "/sub", watches.TokenOf(root + "/sub")));

    // Its watch given back and made again: a listing under the old one counts for nothing.
    const FolderWatches::Token old = watches.TokenOf(root + "/sub");
    watches.RemoveTree(root + "/sub");
    EXPECT_FALSE(watches.Tracked(root + "/sub"));
    ASSERT_EQ(watches.Add(root + "/sub"), FolderWatches::AddResult::kWatched);
    EXPECT_FALSE(watches.Tracked(root + "/sub"));
    EXPECT_FALSE(watches.Track(root + "/sub", old));
}

TEST(FolderWatches, AFolderOverTheLimitIsCountedAndWatchedOnceRoomIsMade) {
    kivo::test::TempDir dir;
    const std::string root = dir.str();
    fs::create_directories(root + "/one");
    fs::create_directories(root + "/two");
    // With room for two watches, the root and /one use it up, and /two is remembered as over the
    // limit.
    FolderWatches watches(2);
    EXPECT_EQ(watches.Add(root), FolderWatches::AddResult::kWatched);
    EXPECT_EQ(watches.Add(root + "/one"), FolderWatches::AddResult::kWatched);
    EXPECT_EQ(watches.Add(root + "/two"), FolderWatches::AddResult::kLimitReached);
    EXPECT_EQ(watches.CurrentCounts().overLimit, 1u);
    watches.RemoveTree(root + "/one");
    // Giving back a watch does not by itself add the waiting folder in this test; the retry moves
    // /two from over the limit to watched.
    watches.RetryUnwatched();
    const FolderWatches::Counts counts = watches.CurrentCounts();
    EXPECT_EQ(counts.watched, 2u);
    EXPECT_EQ(counts.overLimit, 0u);
}

// What a watcher hands its visit hook, gathered for the test.
class VisitLog {
  public:
    WatchVisit Visit(std::vector<FolderChanges>& folders) {
        std::lock_guard lock(mutex_);
        for (FolderChanges& changes : folders) {
            // Names add up over visits, because one burst of files may be split between several of
            // them.
            auto& finished = seen_[changes.folder];
            finished.insert(changes.finished.begin(), changes.finished.end());
        }
        ++visits_;
        cv_.notify_all();
        return {};
    }
    // Waits (bounded) until `folder` was visited with every name of `finished`.
    bool WaitFor(const std::string& folder, const std::set<std::string>& finished) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            auto found = seen_.find(folder);
            // std::includes needs both ranges sorted, which sets are. Extra names do not matter,
            // only missing ones.
            return found != seen_.end() && std::includes(found->second.begin(), found->second.end(),
                                                         finished.begin(), finished.end());
        });
    }
    int Visits() {
        std::lock_guard lock(mutex_);
        return visits_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, std::set<std::string>> seen_;
    int visits_ = 0;
};

TEST(FolderWatcher, ChangedFoldersReachTheVisitWithTheFilesThatAreWhole) {
    kivo::test::TempDir dir;
    const std::string root = dir.str();
    fs::create_directories(root + "/album");
    VisitLog log;
    std::atomic<int> passes{0};
    std::atomic<int> idles{0};
    // The hooks are, in order, the visit, the request for a full pass and the idle notice. The
    // counters are atomic because the hooks may run on the watcher's thread.
    FolderWatcher watcher({}, {[&](std::vector<FolderChanges>& f) { return log.Visit(f); },
                               [&] { ++passes; }, [&] { ++idles; }});
    ASSERT_TRUE(watcher.Start({root, root + "/album"}));
    EXPECT_EQ(watcher.Status().watched, 2u);

    // Many files in one go come to few visits, each file once by name.
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        names.insert("song" + std::to_string(i) + ".mp3");
        dir.WriteFile("album/song" + std::to_string(i) + ".mp3", "data");
    }
    EXPECT_TRUE(log.WaitFor(root + "/album", names));
    // 200 files have to arrive in fewer than 50 visits, which fails if events are not grouped by
    // folder.
    EXPECT_LT(log.Visits(), 50);

    // Renamed in: whole; a dot-name changes nothing; a new folder is seen in
    // its parent (the walk of the parent watches it).
    dir.WriteFile(".hidden", "x");
    fs::rename(root + "/album/song0.mp3", root + "/renamed.mp3");
    fs::create_directory(root + "/new");
    EXPECT_TRUE(log.WaitFor(root, {"renamed.mp3"}));
    // Ordinary changes are handled by visits alone; no full pass has been asked for up to here.
    EXPECT_EQ(passes.load(), 0);

    // Lost events cannot say which folders changed, so an overflow has to lead to one full pass
    // instead of visits.
    watcher.InjectOverflow();
    test::Eventually([&] { return passes.load() != 0; });
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(watcher.Status().overflows, 1u);
    watcher.Stop();
    EXPECT_FALSE(watcher.Status().running);
    // What visits keep between them was let go, at the latest as the watcher ended.
    EXPECT_GT(idles.load(), 0);
}

// The hook answers busy twice and records nothing. The log can only see a.mp3 if the watcher keeps
// the folder with its finished names and offers it again until the third call.
TEST(FolderWatcher, AVisitHeldUpByAPassIsMadeLater) {
    kivo::test::TempDir dir;
    const std::string root = dir.str();
    std::atomic<int> busyAnswers{2};
    VisitLog log;
    FolderWatcher watcher({}, {[&](std::vector<FolderChanges>& folders) {
                                   if (busyAnswers.load() > 0) {
                                       --busyAnswers;
                                       return WatchVisit{WatchVisit::Result::kBusy, {}};
                                   }
                                   return log.Visit(folders);
                               },
                               {},
                               {}});
    ASSERT_TRUE(watcher.Start({root}));
    dir.WriteFile("a.mp3", "x");
    EXPECT_TRUE(log.WaitFor(root, {"a.mp3"}));
    EXPECT_EQ(busyAnswers.load(), 0);
}

TEST(FolderWatches, NetworkFileSystemsAreKnownByTheirMagic) {
    EXPECT_TRUE(IsNetworkFileSystem(0x6969));                                 // NFS
    EXPECT_TRUE(IsNetworkFileSystem(0xFF534D42));                             // CIFS
    // As a signed 32-bit value this magic is negative, so widening it to 64 bits fills the upper
    // half with ones. Both forms have to be recognised.
    EXPECT_TRUE(IsNetworkFileSystem(static_cast<long>(0xFFFFFFFFFF534D42)));  // sign-extended
    EXPECT_FALSE(IsNetworkFileSystem(0xEF53));                                // ext4
    EXPECT_FALSE(IsNetworkFileSystem(0x65735546));  // FUSE (NTFS and exFAT disks)
}

}  // namespace
}  // namespace kivo::library
