#pragma once

// The watcher of the shared folders: inotify watches on every catalogued
// folder, so that a file created, written, moved in, renamed, moved out or
// deleted, and a folder created, renamed or deleted, reaches the catalog
// within a second or two instead of at the next timed pass.
//
// Threads:
// - "kivo-watch" reads the kernel's events as they come and notes each
//   folder that changed (PendingChanges); it never touches the catalog, so
//   the kernel's queue is drained even while a visit takes long.
// - "kivo-watch-pass" visits the folders that are due through the `visit`
//   hook: the pass's own walk of a folder, under the pass's lock, so the
//   watcher and the timed passes never write the catalog at once and share
//   one way of reading folders. A folder that a running pass holds up is
//   visited once the pass has ended.
// Both wait on their descriptor or condition; an idle watcher uses no CPU.
// The reader takes what the kernel has gathered at most each kGatherEvents,
// so that a copy's thousands of events cost a few reads, not one each; it
// wakes the visit thread only when a folder comes due earlier than before.
//
// Lost events: when the kernel's queue overflows, events are gone, and the
// `requestPass` hook starts a timed pass, which compares every folder's time.
// Folders that cannot be watched (the watch limit) are covered by the timed
// passes too; the log says so once, and Status counts them.
//
// Stop: Stop wakes both threads and joins them. It is bounded by the visit
// in hand, which gives way as a pass does (the caller stops the library's
// passes first, which makes the visit give way).
//
// Thread-safety: Start and Stop on the owner's thread; Watch, Unwatch,
// Status and InjectOverflow from any thread. The hooks run on the
// "kivo-watch-pass" thread, except requestPass, which runs on "kivo-watch".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "server/library/folder_watch.h"
#include "server/library/pending_changes.h"
#include "server/library/watch_status.h"

namespace kivo::library {

// What a visit of due folders came to.
struct WatchVisit {
    enum class Result {
        kDone,      // the folders were visited
        kBusy,      // the pass's lock was not free, or a shared-folder change waits: later
        kStopping,  // the library is stopping: the watcher ends
    };
    Result result = Result::kDone;
    // Folders to visit again (files still being written, a folder time too
    // recent to keep, a new folder whose parent is not catalogued yet), with
    // what the next visit needs to know, and when.
    struct Again {
        FolderChanges changes;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Again> again;
    // The visit changed the catalog: what it keeps in memory for the
    // changes can be given back once nothing waits for a visit (`idle`).
    bool changed = false;
    // Folders the visit listed.
    uint64_t listed = 0;
};

class FolderWatcher {
  public:
    struct Settings {
        // A folder is visited once quiet this long, or this long after its
        // first change at the latest.
        std::chrono::milliseconds quiet{250};
        std::chrono::milliseconds longest{1000};
        // A visit held up by a running pass is tried again after this.
        std::chrono::milliseconds retry{250};
        // A visit starts at least this long after the last one ended, and
        // takes the folders due within `quiet` too: the folders of a copy
        // are visited together a few times a second rather than each on its
        // own, and what every visit pays once (the containers' counts, the
        // commit) is paid a few times a second at most.
        std::chrono::milliseconds spacing{500};
        // Watches at most this many folders (0: the kernel's limit alone).
        std::size_t watchLimit = 0;
    };
    struct Hooks {
        std::function<WatchVisit(std::vector<FolderChanges>& folders)> visit;
        std::function<void()> requestPass;
        // Nothing waits for a visit any more, or the watcher ends: what the
        // visits keep between them (extractor processes) can go. Runs on
        // "kivo-watch-pass", like `visit`. May be empty.
        std::function<void()> idle;
    };

    FolderWatcher(Settings settings, Hooks hooks);
    ~FolderWatcher();  // Stop
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches the folders (catalog form) and starts both threads. False when
    // no inotify instance or thread could be made: then nothing runs and the
    // timed passes alone keep the catalog.
    bool Start(const std::vector<std::string>& folders);
    void Stop();

    // Watches a folder (the walk calls it before it lists one, so that no
    // change after the listing is missed). Any thread.
    void Watch(const std::string& folder);
    // Stops watching a folder and everything below it. Any thread.
    void Unwatch(std::string_view folder);
    // Watch again folders the limit kept out, if room was made. Any thread.
    void RetryUnwatched();

    // For a visit's walk, just before it lists `folder`: watches it and takes
    // out what waits for it (the listing sees all of that). `token` receives
    // what Track needs. Visit thread.
    std::optional<FolderChanges> TakeForListing(const std::string& folder,
                                                FolderWatches::Token& token);
    // The folder was listed whole with the watch of `token` (FolderWatches::Track).
    bool Track(const std::string& folder, FolderWatches::Token token);
    bool Tracked(const std::string& folder) const;
    // Waits, at most `limit`, until every event the kernel had queued when
    // it was called is noted; then true when nothing waits for `folder`
    // (every change of its entries made so far has been visited). False
    // also when the wait ends first or the watcher is not running.
    bool NothingWaitsFor(const std::string& folder, std::chrono::milliseconds limit);

    WatchStatus Status() const;

    // Acts as if the kernel's queue had overflowed (tests: the real queue
    // holds 16384 events by default, a limit shared by the whole machine).
    void InjectOverflow();

    // The longest the reader lets events gather before it reads them.
    static constexpr std::chrono::milliseconds kGatherEvents{1};

  private:
    void ReadLoop();
    void VisitLoop();
    // Notes one event: whether it says events were lost, and whether a
    // folder is due sooner for it. Caller holds mutex_.
    struct NoteResult {
        bool lost = false;
        bool sooner = false;
        bool folderCreated = false;
    };
    NoteResult NoteLocked(const FolderWatches::Event& event, PendingChanges::Clock::time_point now);
    void NoteWatchResult(FolderWatches::AddResult result);
    // Watches the folders already inside a folder just created (a copy may
    // have made them before its watch existed), at most `depth` levels and
    // `budget` folders down, so that reading the events stays quick.
    static constexpr int kDeepestEarlyFolder = 4;
    static constexpr std::size_t kMostEarlyFolders = 64;
    void WatchEarlyFolders(const std::string& folder, int depth, std::size_t& budget);
    void Wake();

    const Settings settings_;
    const Hooks hooks_;
    FolderWatches watches_;
    platform::UniqueFd wake_;  // eventfd: stop or an injected overflow

    mutable std::mutex mutex_;  // guards pending_, stopping_, the syncs and the counters below
    std::condition_variable changed_;
    std::condition_variable synced_;
    uint64_t syncsAsked_ = 0;  // NothingWaitsFor calls so far
    uint64_t syncsMade_ = 0;   // of those, how many the reader has read past
    PendingChanges pending_;
    bool stopping_ = false;
    uint64_t overflows_ = 0;
    uint64_t visits_ = 0;
    uint64_t listings_ = 0;
    std::size_t visiting_ = 0;  // folders of the visit in hand

    std::atomic<bool> injectOverflow_{false};
    std::atomic<bool> limitLogged_{false};
    // Set by Start before the threads run, cleared only if they cannot be
    // made; read by any thread under mutex_ afterwards.
    bool started_ = false;
    std::thread reader_;
    std::thread visitor_;
};

}  // namespace kivo::library
