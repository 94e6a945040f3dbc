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

    WatchStatus Status() const;

    // Acts as if the kernel's queue had overflowed (tests: the real queue
    // holds 16384 events by default, a limit shared by the whole machine).
    void InjectOverflow();

  private:
    void ReadLoop();
    void VisitLoop();
    // Notes one event; true when it says events were lost. Caller holds mutex_.
    bool NoteLocked(const FolderWatches::Event& event, PendingChanges::Clock::time_point now);
    void NoteWatchResult(FolderWatches::AddResult result);
    void Wake();

    const Settings settings_;
    const Hooks hooks_;
    FolderWatches watches_;
    platform::UniqueFd wake_;  // eventfd: stop or an injected overflow

    mutable std::mutex mutex_;  // guards pending_, stopping_ and the counters below
    std::condition_variable changed_;
    PendingChanges pending_;
    bool stopping_ = false;
    uint64_t overflows_ = 0;
    uint64_t visits_ = 0;
    std::size_t visiting_ = 0;  // folders of the visit in hand

    std::atomic<bool> injectOverflow_{false};
    std::atomic<bool> limitLogged_{false};
    bool started_ = false;  // owner's thread only
    std::thread reader_;
    std::thread visitor_;
};

}  // namespace kivo::library
