#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/config_interface.h"
#include "platform/semaphore.h"
#include "server/catalog/catalog_row.h"
#include "server/library/pass_outcome.h"
#include "server/library/rescan.h"
#include "server/library/server_status.h"

namespace kivo::catalog {
class CatalogStore;
}

// MediaServerCore: the server's one media server object. The host creates it
// on its start-up thread, calls Start there, and calls Stop on the main thread
// when the process ends. It owns the catalog and carries the state that rescan
// passes and shared-folder changes share, and the bodies of the configuration
// methods.
//
// Threads: Start runs on the start-up thread. Stop and every configuration
// method run on the main thread, one at a time. StartRescan is called from the
// start-up thread, the main thread and the event chain's thread. Catalog() and
// WaitForCatalog() may be called from any thread; the store they return is
// itself safe to use from any thread and stays valid until Stop.
namespace kivo::library {

class LibraryWatch;
class NetworkSide;

class MediaServerCore {
  public:
    // Knobs the shipped server leaves at their defaults. The server program
    // built for the tests shortens the waits that only players need, so that
    // a test does not spend them at every start.
    struct Options {
        // Silence between the device's start-up byebye set and its first
        // alive set; empty: the device's own (2 s).
        std::optional<std::chrono::milliseconds> startupSilence;
    };

    MediaServerCore();
    explicit MediaServerCore(Options options);
    ~MediaServerCore();  // stops if Stop was not called
    MediaServerCore(const MediaServerCore&) = delete;
    MediaServerCore& operator=(const MediaServerCore&) = delete;

    // Opens the catalog in the folder part of `programPath` (up to and
    // including its last "/"); the server passes its data folder itself. kS_OK,
    // or kE_FAIL when the catalog cannot be opened, in which case nothing else
    // is started and the configuration methods report nothing.
    common::HResult Start(const std::string& programPath);

    // Start will never be called (the program path could not be read):
    // operations waiting for a start under way stop waiting.
    void AbandonStart();

    // Takes down what Start brought up and closes the catalog. Skips what does
    // not exist; a second call does nothing. Bounded: false when a rescan pass
    // did not end within kGiveWayWait; the catalog is then left open, and the
    // object must not be destroyed (the pass still uses it): the process
    // should end at once.
    bool Stop();

    // Configuration methods. Strings are automation strings (UTF-16); an
    // empty result stands for null. A method that needs the catalog waits
    // while a start is under way (a client activating the server calls at
    // once), then answers nothing if the catalog could not be opened.
    std::u16string GetVersionInfo() const;
    // The Path of the row with that key, decoded from UTF-8, at most 259 characters.
    std::u16string GetPath(int32_t ID);
    // Title / Creator of the row, one character per byte, at most 255 characters.
    std::u16string GetTitle(int32_t ID);
    std::u16string GetCreator(int32_t ID);
    // Play time in seconds from the row's stored metadata line (-1 unknown);
    // a container's child count; 0 when there is no row.
    int32_t GetDuration(int32_t ID);

    // Shared folders and rescans (shared_folders.cpp). Folder paths cross one
    // byte of the catalog's UTF-8 per character.
    std::u16string GetSharedFolders();
    int32_t AddSharedFolder(std::u16string_view Folder);
    // 1 when a shared folder was marked removed, 0 when nothing was (the
    // configuration interface answers nothing either way).
    int32_t RemoveSharedFolder(std::u16string_view Folder);
    void ForceUpdate();
    // Intervals below kMinimumScanInterval are refused: nothing is stored.
    void SetScanInterval(int32_t Sec);
    int32_t GetScanInterval();
    void StartRescan(bool interactive);

    // The open catalog; nullptr before Start has opened it, when it could not
    // be opened, and after Stop.
    catalog::CatalogStore* Catalog() const;
    // As Catalog(), but first waits while a start is under way.
    catalog::CatalogStore* WaitForCatalog();

    // Shortest scan interval the server uses, in seconds. Shorter intervals
    // would have the timer start passes back to back.
    static constexpr int32_t kMinimumScanInterval = 60;
    static constexpr int32_t kDefaultScanInterval = 7200;

    // State shared by rescan passes, shared-folder changes and stop.
    LibraryState library;
    // Held (as a lock: initial 1) by a rescan pass and by adding or removing a
    // shared folder.
    platform::Semaphore& updateLock = library.updateLock;
    // Set by shared-folder changes so that a running pass stops early.
    std::atomic<bool>& abortUpdate = library.abortUpdate;
    // Set while a rescan pass runs; ForceUpdate refuses to start another.
    std::atomic<bool>& updateInProgress = library.updateInProgress;

    // The outcome of the last rescan pass that ended (result kNone before the
    // first), and whether a pass is running now. Any thread.
    PassOutcome LastPass() const { return library.passRecord.Last(); }
    bool PassRunning() const { return library.passRecord.Running(); }

    // What the server is doing now. Waits while a start is under way, as the
    // configuration methods do.
    ServerStatus Status();

    // The network side while it is up (tests); nullptr otherwise.
    NetworkSide* Network() const { return network_.get(); }
    // The watch on the shared folders from Start on (tests); nullptr before,
    // and when the catalog could not be opened.
    LibraryWatch* Watch() const { return watch_.get(); }

  private:
    enum class CatalogState { Pending, Open, Unavailable };

    mutable std::mutex stateMutex_;  // guards catalogState_ and catalog_
    std::condition_variable stateChanged_;
    CatalogState catalogState_ = CatalogState::Pending;
    std::unique_ptr<catalog::CatalogStore> catalog_;
    std::string catalogFolder_;  // set with catalog_
    // From construction until Start has launched its first pass (or given
    // up): Status counts that pass as under way before its thread exists.
    std::atomic<bool> firstPassPending_{true};
    bool stopped_ = false;  // main thread only
    const Options options_;

    // Released once by the query worker when it has ended; the network side's
    // shutdown waits on it.
    platform::Semaphore queryWorkerDone{0, 64};
    // Created by Start on the start-up thread, taken down by Stop on the main
    // thread; the host never runs the two at once.
    std::unique_ptr<NetworkSide> network_;
    // What the shared-folder changes ask of the rescan timer and threads.
    RescanActions rescanActions_;
    // Created by Start before the catalog is published, stopped by Stop
    // after the library's passes have ended; kept until destruction, since
    // the library state holds its hooks.
    std::unique_ptr<LibraryWatch> watch_;

    // The row with that key, after waiting for a start under way; none when
    // there is no such row or no catalog.
    std::optional<catalog::CatalogRow> FindRow(int32_t ID);

    // Drops the pending periodic pass, if the network side carries a timer.
    void FlushRescanTimer();
    // Arms the periodic pass after `seconds`.
    void ArmRescanTimer(int32_t seconds);
};

}  // namespace kivo::library
