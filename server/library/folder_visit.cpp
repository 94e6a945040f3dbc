#include "server/library/folder_visit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "common/path_forms.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "server/catalog/shared_folder_roots.h"
#include "server/library/folder_watch.h"
#include "server/library/ingest.h"
#include "server/library/property_extractor.h"

namespace kivo::library {

namespace {

using Clock = std::chrono::steady_clock;

// A folder with files still being written is looked at again once they may
// have settled, then less and less often (as the passes' follow-ups).
constexpr std::chrono::milliseconds kSettleMargin{500};
// A folder whose time is too recent to keep is looked at again just after.
constexpr std::chrono::milliseconds kTimeMargin{100};
constexpr std::chrono::milliseconds kLongestRevisit = std::chrono::minutes(5);
// A new folder waits for its parent's row this many times (about 7 minutes).
constexpr int kMostWaitsForAParent = 7;

// Holds updateLock, taken by the caller, for one scope.
class HeldLock {
  public:
    explicit HeldLock(platform::Semaphore& semaphore) : semaphore_(semaphore) {}
    ~HeldLock() { semaphore_.Release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    platform::Semaphore& semaphore_;
};

// Ends the visit's bookkeeping however the visit ends.
class VisitScope {
  public:
    explicit VisitScope(LibraryState& state) : state_(state) {}
    ~VisitScope() { state_.EndVisit(); }
    VisitScope(const VisitScope&) = delete;
    VisitScope& operator=(const VisitScope&) = delete;

  private:
    LibraryState& state_;
};

// The folder opened for reading, as a pass opens it; its time in `st`.
bool OpenFolder(std::string_view catalogPath, struct stat& st) {
    const std::string path8 = common::ToFileSystemForm(catalogPath, kPathBufferSize);
    if (common::ToCatalogForm(path8) != catalogPath)
        return false;
    platform::UniqueFd fd(::open(platform::Latin1ToUtf8(path8).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    return fd.valid() && ::fstat(fd.get(), &st) == 0;
}

bool UnderAShare(std::string_view folder, const std::vector<std::string>& roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& root) { return IsAtOrBelow(folder, root); });
}

std::string_view ParentOf(std::string_view folder) {
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return folder.substr(0, slash == 0 ? 1 : slash);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// How long until a folder time taken now has settled (HasSettled).
std::chrono::milliseconds UntilSettled(const struct timespec& time,
                                       std::chrono::nanoseconds window) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto left = std::chrono::seconds(time.tv_sec - now.tv_sec) +
                      std::chrono::nanoseconds(time.tv_nsec - now.tv_nsec) + window;
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left),
                      std::chrono::milliseconds(0), kLongestRevisit);
}

std::chrono::milliseconds SettleDelay(const LibraryState& state, int revisits) {
    std::chrono::milliseconds delay =
        std::chrono::ceil<std::chrono::milliseconds>(state.walk.settleTime) + kSettleMargin;
    for (int i = 0; i < revisits && delay < kLongestRevisit; ++i)
        delay *= 2;
    return std::min(delay, kLongestRevisit);
}

}  // namespace

WatchVisit VisitFolders(LibraryState& state, catalog::CatalogStore& catalog,
                        std::vector<FolderChanges>& folders, PropertyExtractor& extractor) {
    WatchVisit visit;
    if (!state.BeginVisit()) {
        visit.result = WatchVisit::Result::kStopping;
        return visit;
    }
    VisitScope scope(state);
    // A pass under way sees the changes itself or leaves them to the visit
    // after it; a shared-folder change waiting for the lock goes first.
    if (state.abortUpdate || !state.updateLock.TryAcquire()) {
        visit.result = WatchVisit::Result::kBusy;
        return visit;
    }
    HeldLock lock(state.updateLock);

    const std::vector<std::string> shares = catalog::SharedFolderRoots(catalog);
    const auto unwatch = [&](const std::string& folder) {
        if (state.watchHooks.unwatch)
            state.watchHooks.unwatch(folder);
    };
    // As in a pass: after a failed write nothing more is written.
    catalog::CatalogStore::WriteGuard guard(catalog);
    // The folders each walk lists: the visited one and the new subfolders
    // it walks into, which are watched from here on.
    std::vector<std::string> listed;
    WalkSettings walk = state.walk;
    walk.listing = [&](const std::string& folder) {
        listed.push_back(folder);
        if (state.watchHooks.watch)
            state.watchHooks.watch(folder);
    };

    bool changed = false;
    bool gaveWay = false;
    bool failed = false;
    for (FolderChanges& changes : folders) {
        if (!guard.Intact()) {
            failed = true;
            break;
        }
        if (state.abortUpdate) {
            gaveWay = true;
            break;
        }
        const std::string& folder = changes.folder;
        const Clock::time_point now = Clock::now();
        // Nothing of a share the user removed, or of a place outside the
        // shares, is catalogued.
        if (!UnderAShare(folder, shares)) {
            unwatch(folder);
            continue;
        }
        struct stat st {};
        const bool opened = OpenFolder(folder, st);
        std::optional<catalog::CatalogRow> row = FindRowByExactPath(catalog, folder);
        if (row && !catalog::IsContainerClass(row->Class)) {
            unwatch(folder);
            continue;
        }
        if (!opened) {
            unwatch(folder);
            if (!row)
                continue;
            // Deleted, moved away, or no longer readable: as a pass finds it,
            // it leaves the catalog (a shared folder stops being shared).
            if (row->ParentKey == catalog::kSharedFoldersKey) {
                platform::Log(platform::LogLevel::kWarning,
                              "the shared folder %s cannot be opened; it is no longer shared",
                              folder.c_str());
            }
            DeleteSubtree(catalog, row->Key);
            catalog.DeleteRow(row->Key);
            changed = true;
            continue;
        }
        // Taken before the walk lists the folder (see IngestFolder).
        const bool timeSettled = HasSettled(st.st_mtim, state.walk.racyWindow);
        // A folder walked whole whose time was too recent to keep, unchanged
        // since: every entry is still catalogued, only its time is written.
        if (row && changes.listedTime && changes.finished.empty() && !changes.removals &&
            SameTime(*changes.listedTime, st.st_mtim)) {
            if (timeSettled) {
                catalog.SetDateT(row->Key, st.st_mtim.tv_sec,
                                 static_cast<int32_t>(st.st_mtim.tv_nsec));
            } else {
                visit.again.push_back(
                    {std::move(changes),
                     now + UntilSettled(st.st_mtim, state.walk.racyWindow) + kTimeMargin});
            }
            continue;
        }
        std::optional<int32_t> parentKey;
        std::string title;
        if (!row) {
            // A new folder watched before its parent's visit made its row:
            // it is walked under its parent's row, or waits for it.
            const auto parent = FindRowByExactPath(catalog, ParentOf(folder));
            if (!parent || !catalog::IsContainerClass(parent->Class)) {
                // A parent that never gets a row (it is skipped, or its row
                // cannot be written) leaves the folder to the passes.
                if (changes.revisits >= kMostWaitsForAParent) {
                    unwatch(folder);
                    continue;
                }
                changes.revisits += 1;
                const auto at = now + SettleDelay(state, changes.revisits - 1);
                visit.again.push_back({std::move(changes), at});
                continue;
            }
            parentKey = parent->Key;
            title = folder.substr(ParentOf(folder).size() + (ParentOf(folder) == "/" ? 0 : 1));
        }
        listed.clear();
        const IngestResult walked =
            parentKey ? IngestFolder(catalog, state.abortUpdate, *parentKey, title, folder, false,
                                     extractor, walk, nullptr, &changes.finished)
                      : IngestFolder(catalog, state.abortUpdate, row->Key, std::nullopt, folder,
                                     false, extractor, walk, nullptr, &changes.finished);
        if (walked.filesAdded > 0 || parentKey)
            changed = true;
        if (walked.failed) {
            failed = true;
            break;
        }
        if (walked.aborted || state.abortUpdate) {
            gaveWay = true;
            break;
        }
        if (walked.folderKey == 0)
            continue;
        // Only a deletion or a move away leaves rows without files.
        if (changes.removals && PruneFolder(catalog, walked.folderKey) > 0)
            changed = true;
        // A new subfolder gets its time from its own walk only when it was
        // complete and settled then; otherwise it is visited again, so that
        // no pass has to walk it later.
        for (const std::string& subfolder : listed) {
            if (subfolder == folder)
                continue;
            struct stat sub {};
            const auto subRow = FindRowByExactPath(catalog, subfolder);
            if (!subRow || !OpenFolder(subfolder, sub))
                continue;
            if (!subRow->DateTIsNull && subRow->DateT == sub.st_mtim.tv_sec &&
                subRow->DateTNanoseconds == sub.st_mtim.tv_nsec)
                continue;
            FolderChanges later;
            later.folder = subfolder;
            visit.again.push_back(
                {std::move(later),
                 now + std::max(SettleDelay(state, 0),
                                UntilSettled(sub.st_mtim, state.walk.racyWindow) + kTimeMargin)});
        }
        if (!walked.complete) {
            changes.finished.clear();
            changes.removals = false;
            changes.revisits += 1;
            const auto at = now + SettleDelay(state, changes.revisits - 1);
            visit.again.push_back({std::move(changes), at});
            continue;
        }
        if (!timeSettled) {
            FolderChanges later;
            later.folder = folder;
            later.revisits = changes.revisits + 1;
            later.listedTime = st.st_mtim;
            visit.again.push_back(
                {std::move(later),
                 now + UntilSettled(st.st_mtim, state.walk.racyWindow) + kTimeMargin});
            continue;
        }
        if (!guard.Intact()) {
            failed = true;
            break;
        }
        // A walk with a title wrote its folder's time itself.
        if (!parentKey) {
            // The time goes out with the folder's last rows, or after them,
            // so a pass finds nothing left to do here.
            catalog.SetDateT(walked.folderKey, st.st_mtim.tv_sec,
                             static_cast<int32_t>(st.st_mtim.tv_nsec));
        }
    }
    if (changed && !failed && !gaveWay)
        RefreshCounts(state, catalog);
    if (!catalog.Flush() || !guard.Intact())
        failed = true;
    if (changed)
        catalog.ReleaseMemory();
    if (failed) {
        // The folders keep their old times: the next pass completes them.
        platform::Log(platform::LogLevel::kError,
                      "Cannot write the catalog: %s; the next pass completes it",
                      catalog.LastWriteError().c_str());
    }
    if (gaveWay) {
        visit.result = WatchVisit::Result::kBusy;
        visit.again.clear();
    }
    return visit;
}

}  // namespace kivo::library
