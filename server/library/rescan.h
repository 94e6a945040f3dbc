#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/shared_folder_path.h"
#include "platform/semaphore.h"
#include "server/catalog/catalog_store.h"
#include "server/library/folder_watcher.h"
#include "server/library/ingest.h"
#include "server/library/pass_outcome.h"
#include "server/library/property_extractor.h"

// The rescan pass and the catalog side of the shared-folder operations.
//
// The shared folders live only in the catalog, as folder rows under the
// fixed container 13. A rescan pass visits every folder row: a folder that can
// no longer be opened is deleted with its subtree, a folder the user removed
// (UpdateTag 2) likewise, and a folder whose last-write time changed is
// walked again (IngestFolder) and pruned of vanished entries.
//
// MediaServerCore owns one LibraryState and keeps the timer and the thread
// start to itself; the functions here take the state and, where they must
// start a pass or drop the pending periodic one, callbacks for that.
namespace kivo::library {

// UpdateTag of a shared folder the user removed, until a pass deletes it.
inline constexpr int32_t kUpdateTagRemoved = 2;

// How long a file must have stayed unchanged before a pass catalogues it, and
// how far before the pass a folder's time must lie for the pass to keep it.
inline constexpr std::chrono::seconds kSettleTime{3};
inline constexpr std::chrono::seconds kRacyWindow{2};

// Longest wait of a configuration call for the pass to give way, and of stop
// for the pass threads to end.
inline constexpr std::chrono::seconds kGiveWayWait{5};

// State shared by passes, shared-folder changes and stop.
//
// Thread safety: updateLock, abortUpdate and updateInProgress are used from
// the main thread, the rescan threads and the timer's thread as their
// comments say; the other members are internally locked and may be called
// from any thread.
class LibraryState {
  public:
    LibraryState() = default;
    // Waits for the pass threads it started and joins them (its owner has
    // stopped them before: StopLibrary); passes still running are asked to
    // give way first.
    ~LibraryState();
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;

    // Held by a pass and by adding or removing a shared folder.
    platform::Semaphore updateLock{1, 64};
    // Set by shared-folder changes and stop so that a running pass and its
    // walk give way at their next test.
    std::atomic<bool> abortUpdate{false};
    // Set from the start to the end of a pass; ForceUpdate refuses meanwhile.
    std::atomic<bool> updateInProgress{false};

    // Keeps the fixed containers' child counts current during passes; the
    // content directory's RefreshContainerCounts unless a test puts its own.
    // Set before the first pass; not changed afterwards.
    std::function<void(catalog::CatalogStore&)> refreshContainerCounts;

    // The outcome of the last pass; written by CheckSharedFolders.
    PassRecord passRecord;

    // How passes read files and treat what changes under them. Set before the
    // first pass; not changed afterwards.
    ExtractorSettings extraction;
    WalkSettings walk{kSettleTime, kRacyWindow, {}};
    // How long a shared-folder change waits for a running pass to give way.
    std::chrono::milliseconds giveWayWait{kGiveWayWait};

    // How the server's folder watcher gathers changes (library_watch.h). Set
    // before the watcher starts; not changed afterwards.
    FolderWatcher::Settings watching;

    // What passes tell the folder watcher, when one watches the shares. Set
    // before the first pass; not changed afterwards. Each may be empty.
    struct WatchHooks {
        // A walk is about to list this folder (catalog form).
        std::function<void(const std::string& folder)> watch;
        // A folder left the catalog with everything below it.
        std::function<void(std::string_view folder)> unwatch;
        // A pass ended: watches may have been given back meanwhile.
        std::function<void()> passEnded;
    };
    WatchHooks watchHooks;

    // Starts `pass` on a thread of its own ("kivo-pass") that this state
    // owns: counted as begun from here until `pass` has returned, and joined
    // by a later start or by StopPassThreads. `pass` is given the count of
    // pass threads begun, its own included (see WaitForFollowUp). False,
    // running nothing, once stopping has begun or when no thread can be made.
    bool StartPassThread(std::function<void(uint64_t begun)> pass);
    // The count alone, for a pass that runs on a thread of the caller's (and
    // for tests): Begin is false once stopping has begun.
    bool BeginPassThread();
    void EndPassThread();
    // Sets abortUpdate, refuses further passes and waits until every begun
    // pass has ended and no visit runs, at most `bound`; then joins the pass
    // threads. False, joining nothing, if one still runs then.
    bool StopPassThreads(std::chrono::milliseconds bound);
    // Counts the pass threads begun; a follow-up wait knows by it whether a
    // newer pass has been launched since its own.
    uint64_t PassThreadsBegun();
    // Waits `duration` for a follow-up pass; false when stopping begins, or
    // when a pass thread begun after the `begun`th has taken over (it walks
    // the same folders and follows its own pass up), so that a folder that
    // never settles keeps one waiting thread however often passes are asked for.
    bool WaitForFollowUp(std::chrono::milliseconds duration, uint64_t begun);
    // True from LaunchRescanPass until that pass's thread has ended: a pass
    // started by a configuration call counts before its thread runs.
    bool PassUnderWay();
    // A visit of watched folders that changed (folder_visit.h) writes the
    // catalog as a pass does, so stop waits for it as for a pass. Begin is
    // false once stopping has begun.
    bool BeginVisit();
    void EndVisit();

  private:
    // A thread StartPassThread made; `ended` is its last act, so that an
    // ended thread can be joined at once.
    struct PassThread {
        std::thread thread;
        bool ended = false;
    };
    // Takes the ended threads out of the list, for joining without the lock.
    std::list<PassThread> TakeEndedLocked();

    std::mutex mutex_;  // guards everything below
    std::condition_variable passEnded_;
    std::condition_variable stopOrNewPass_;
    int passThreads_ = 0;        // pass threads begun and not yet ended
    uint64_t threadsBegun_ = 0;  // pass threads begun in all
    int visits_ = 0;             // visits begun and not yet ended
    bool stopping_ = false;
    std::list<PassThread> threads_;  // started, not yet joined
};

// Brings the fixed containers' child counts up to date after changes
// (state.refreshContainerCounts, or the content directory's own).
void RefreshCounts(LibraryState& state, catalog::CatalogStore& catalog);

// What the shared-folder changes ask of MediaServerCore's timer and threads.
struct RescanActions {
    std::function<void()> flushRescanTimer;             // drop the pending periodic pass
    std::function<void(bool interactive)> startRescan;  // MediaServerCore::StartRescan
};

// One pass over every folder row (the body of a rescan thread). interactive
// decides whether skipped dot-names are reported. With no catalog (nullptr)
// it does nothing but set and clear updateInProgress.
void CheckSharedFolders(LibraryState& state, catalog::CatalogStore* catalog, bool interactive);

// The changed files among those catalogued from their names lose their rows,
// and their folders get kUnscannedDate, so the pass reads them once more.
void RecheckUnreadFiles(catalog::CatalogStore& catalog);

// Deletes the rows under folder `key` whose file or folder can no longer be
// opened for reading (a vanished folder with its subtree), and those that
// now resolve outside every shared folder (a link pointed elsewhere). The
// number of direct children deleted.
int PruneFolder(catalog::CatalogStore& catalog, int32_t key);

// DeleteSubtree (ingest.h) deletes every row below a folder's.

// Starts CheckSharedFolders(catalog, interactive) on a pass thread of the
// state's own (StartPassThread), not waited for (StopLibrary waits for all of
// them and joins them). The catalog must stay open until StopLibrary has
// returned. False, starting nothing, once StopLibrary has begun or when no
// thread can be made. When the pass left files that
// were still being written, the thread runs further passes (not interactive)
// once they may have settled, at growing intervals, until none is left.
bool LaunchRescanPass(LibraryState& state, catalog::CatalogStore* catalog, bool interactive);

// For stop, before the catalog is closed: refuses further passes, makes the
// running pass and walk give way, and waits until every pass thread has ended
// and no change holds updateLock. abortUpdate stays set. The wait is bounded
// by `bound`: false when a pass thread still runs then (stuck in the file
// system), and the catalog must then be left open.
bool StopLibrary(LibraryState& state, std::chrono::milliseconds bound = kGiveWayWait);

// ---- Shared-folder operations (main thread) --------------------------------
// `catalog` is the open catalog or nullptr (start failed, not yet done, or
// stopped): then they answer none / 0 and change nothing. Paths are in the
// catalog form, the UTF-8 bytes that the configuration interface's text
// carries one per character. Paths are matched byte for byte: on Linux a
// path differing only in letter case names another folder.

// Longest folder path accepted, in bytes (the catalog keeps no more).
inline constexpr std::size_t kMaxFolderPathBytes = common::kMaxFolderPathBytes;

// Every shared folder's path followed by ";", ordered by title (folders
// marked removed but not yet deleted included); none when there is no shared
// folder or no catalog.
std::optional<std::string> GetSharedFolders(catalog::CatalogStore* catalog);

// 1 when the folder was added (a pass is started) or a removed one revived
// (the next pass walks it); 0 when a row with that path exists already, when
// there is no catalog, when the row cannot be inserted, when the folder is
// refused (SharedFolderRefusal: the reason goes to the log), or when a running
// pass did not give way within state.giveWayWait (logged).
int32_t AddSharedFolder(LibraryState& state, catalog::CatalogStore* catalog, std::string_view path,
                        const RescanActions& actions);

// Marks the shared folder with that path removed and starts a pass that
// deletes it with its subtree: 1. Nothing, and 0, when no shared folder has
// the path (a subfolder of a share is left alone) or there is no catalog. A
// pass that does not give way within state.giveWayWait does not hold it up:
// the mark is a single change the running pass cannot undo.
int32_t RemoveSharedFolder(LibraryState& state, catalog::CatalogStore* catalog,
                           std::string_view path, const RescanActions& actions);

// Starts an interactive pass unless one is in progress (then only traces).
void ForceUpdate(LibraryState& state, catalog::CatalogStore* catalog, const RescanActions& actions);

}  // namespace kivo::library
