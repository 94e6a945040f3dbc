#pragma once

// The shared folders watched while the server runs: a folder watcher
// (folder_watcher.h) whose visits are VisitFolders on the server's catalog,
// which every pass tells about the folders its walks list and the folders
// that leave the catalog, and whose lost events (the kernel's queue
// overflowed) start a pass.
//
// MediaServerCore makes one after the catalog is open and before the first
// pass (Start installs the passes' hooks in the library state), and stops it
// after the library's passes and visits have ended.
//
// Thread-safety: Start and Stop on the owner's threads, one at a time;
// Status and Watcher from any thread while the object lives.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "server/catalog/catalog_store.h"
#include "server/library/folder_watcher.h"
#include "server/library/property_extractor.h"
#include "server/library/rescan.h"
#include "server/library/watch_status.h"

namespace kivo::library {

class LibraryWatch {
  public:
    // `requestPass` starts a pass (not interactive) after events were lost;
    // it runs on the watcher's reading thread or at the end of a pass. Losses
    // while a pass runs come to one more pass after it, not one each.
    LibraryWatch(LibraryState& state, catalog::CatalogStore& catalog,
                 std::function<void()> requestPass);
    ~LibraryWatch();  // Stop
    LibraryWatch(const LibraryWatch&) = delete;
    LibraryWatch& operator=(const LibraryWatch&) = delete;

    // Installs the hooks in the library state and watches every folder the
    // catalog holds. False when nothing can be watched: the timed passes
    // alone keep the catalog then (the log says so).
    bool Start();
    // Joins the watcher's threads. The library's passes and visits must have
    // ended (StopLibrary), so that no hook is called afterwards.
    void Stop();

    WatchStatus Status() const { return watcher_.Status(); }
    // The watcher itself (tests: InjectOverflow, Unwatch).
    FolderWatcher& Watcher() { return watcher_; }

  private:
    WatchVisit Visit(std::vector<FolderChanges>& folders);
    // Events were lost: a pass now, or after the pass under way, which may
    // have looked at the folders concerned before their change.
    void PassAfterLostEvents();
    // Nothing waits for a visit: what the visits kept goes.
    void Idle();

    LibraryState& state_;
    catalog::CatalogStore& catalog_;
    const std::function<void()> requestPass_;
    // A pass is owed once the pass under way has ended (any thread).
    std::atomic<bool> passOwed_{false};
    // The visits' extractor processes, kept while visits follow one another
    // (a copy) and let go when the watcher waits. Visit thread only.
    std::unique_ptr<PropertyExtractor> extractor_;
    // A visit changed the catalog since memory was last given back. Visit thread only.
    bool memoryOwed_ = false;
    FolderWatcher watcher_;
};

}  // namespace kivo::library
