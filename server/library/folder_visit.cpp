#include "server/library/folder_visit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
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

// How long until the files a walk left to settle may have settled: just
// after the latest of them, the first time; then less and less often, as
// for any folder that keeps changing.
std::chrono::milliseconds YoungDelay(const LibraryState& state, const struct timespec& youngest,
                                     int revisits) {
    const std::chrono::milliseconds settled =
        UntilSettled(youngest, state.walk.settleTime) + kSettleMargin;
    return revisits == 0 ? settled : std::max(settled, SettleDelay(state, revisits - 1));
}

// How long the visit waits for the watcher to note what the kernel has
// queued before it writes a folder time it did not take before a listing.
constexpr std::chrono::milliseconds kEventsWait{1000};

}  // namespace

WatchVisit VisitFolders(LibraryState& state, catalog::CatalogStore& catalog,
                        std::vector<FolderChanges>& folders, PropertyExtractor& extractor,
                        FolderWatcher* watcher) {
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
    // Folders of this visit not visited yet: a walk that lists one of them
    // first (a new folder below a new folder) sees every change they wait
    // for, and knows the files reported whole there.
    std::map<std::string, std::size_t> waiting;
    for (std::size_t i = 0; i < folders.size(); ++i)
        waiting.emplace(folders[i].folder, i);
    std::vector<bool> listedAlready(folders.size(), false);
    // The watch each walk found on each folder it listed, to track it by.
    std::map<std::string, FolderWatches::Token> tokens;
    WalkSettings walk = state.walk;
    walk.listing = [&](const std::string& folder) {
        ++visit.listed;
        std::set<std::string> whole;
        if (watcher != nullptr) {
            // Changes noted until now are seen by the listing that follows.
            FolderWatches::Token token;
            if (std::optional<FolderChanges> taken = watcher->TakeForListing(folder, token))
                whole = std::move(taken->finished);
            tokens[folder] = token;
        } else if (state.watchHooks.watch) {
            state.watchHooks.watch(folder);
        }
        if (const auto found = waiting.find(folder); found != waiting.end()) {
            const std::set<std::string>& finished = folders[found->second].finished;
            whole.insert(finished.begin(), finished.end());
            listedAlready[found->second] = true;
            waiting.erase(found);
        }
        return whole;
    };

    // What follows up a folder a walk listed (`root`: the visited one, whose
    // time the visit writes itself; the walk wrote those of new subfolders).
    const auto followUp = [&](const FolderWalked& walked, bool root, int revisits,
                              Clock::time_point now) {
        if (walked.handled && watcher != nullptr) {
            if (const auto token = tokens.find(walked.path); token != tokens.end())
                watcher->Track(walked.path, token->second);
        }
        FolderChanges later;
        later.folder = walked.path;
        later.revisits = revisits + 1;
        if (!walked.handled) {
            later.unnamed = true;
            visit.again.push_back({std::move(later), now + SettleDelay(state, revisits)});
            return;
        }
        if (!walked.young.empty()) {
            // Only the files left to settle are looked at again.
            const auto at = now + YoungDelay(state, walked.youngest, revisits);
            later.names = walked.young;
            visit.again.push_back({std::move(later), at});
            return;
        }
        if (!walked.timeSettled) {
            later.listedTime = walked.time;
            visit.again.push_back(
                {std::move(later),
                 now + UntilSettled(walked.time, state.walk.racyWindow) + kTimeMargin});
            return;
        }
        if (root && guard.Intact()) {
            // The time goes out with the folder's last rows, or after them,
            // so a pass finds nothing left to do here.
            catalog.SetDateT(walked.key, walked.time.tv_sec,
                             static_cast<int32_t>(walked.time.tv_nsec));
        }
    };

    bool changed = false;
    bool gaveWay = false;
    bool failed = false;
    // Whether the visit ends here: after a failed write (nothing more is
    // written) or for a pass that wants the catalog (the visit gives way).
    const auto ends = [&](bool writeFailed, bool aborted) {
        failed = writeFailed;
        gaveWay = !writeFailed && (aborted || state.abortUpdate);
        return failed || gaveWay;
    };
    for (std::size_t index = 0; index < folders.size(); ++index) {
        FolderChanges& changes = folders[index];
        waiting.erase(changes.folder);
        if (listedAlready[index])
            continue;
        if (ends(!guard.Intact(), false))
            break;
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
        if (row && changes.listedTime && changes.finished.empty() && changes.names.empty() &&
            !changes.unnamed && !changes.removals && SameTime(*changes.listedTime, st.st_mtim)) {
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
        // A folder whose every change the watch has seen since it was last
        // listed: only the entries its events name are looked at.
        if (row && watcher != nullptr && !changes.unnamed && !changes.names.empty() &&
            watcher->Tracked(folder)) {
            const IngestResult looked =
                IngestFolder(catalog, state.abortUpdate, row->Key, std::nullopt, folder, false,
                             extractor, walk, nullptr, &changes.finished, &changes.names);
            if (looked.filesAdded > 0 || looked.rowsRemoved > 0 || looked.folders.size() > 1)
                changed = true;
            if (ends(looked.failed, looked.aborted))
                break;
            for (std::size_t i = 0; i + 1 < looked.folders.size(); ++i)
                followUp(looked.folders[i], false, 0, now);
            if (looked.folders.empty() || looked.folders.back().path != folder)
                continue;
            FolderWalked self = looked.folders.back();
            if (self.handled && self.young.empty()) {
                // The folder's time now, once every event queued until now
                // is noted: when none waits, every change up to that time is
                // in the catalog. Otherwise the visit that follows writes it.
                struct stat after {};
                if (!OpenFolder(folder, after) || !watcher->NothingWaitsFor(folder, kEventsWait) ||
                    !watcher->Tracked(folder))
                    continue;
                self.time = after.st_mtim;
                self.timeSettled = HasSettled(after.st_mtim, state.walk.racyWindow);
            }
            followUp(self, true, changes.revisits, now);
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
        const IngestResult walked =
            parentKey ? IngestFolder(catalog, state.abortUpdate, *parentKey, title, folder, false,
                                     extractor, walk, nullptr, &changes.finished)
                      : IngestFolder(catalog, state.abortUpdate, row->Key, std::nullopt, folder,
                                     false, extractor, walk, nullptr, &changes.finished);
        if (walked.filesAdded > 0 || parentKey)
            changed = true;
        if (ends(walked.failed, walked.aborted))
            break;
        if (walked.folderKey == 0)
            continue;
        // Only a deletion or a move away leaves rows without files.
        if (changes.removals && PruneFolder(catalog, walked.folderKey) > 0)
            changed = true;
        // New subfolders get their times from their own walks when they were
        // complete and settled then; otherwise they are looked at again, so
        // that no pass has to walk them later.
        for (std::size_t i = 0; i + 1 < walked.folders.size(); ++i)
            followUp(walked.folders[i], false, 0, now);
        if (walked.folders.empty() || walked.folders.back().path != folder)
            continue;
        FolderWalked self = walked.folders.back();
        // A walk with a title wrote its folder's time itself; the time of
        // the others is the one taken before the walk.
        if (!parentKey) {
            self.time = st.st_mtim;
            self.timeSettled = timeSettled;
        }
        followUp(self, !parentKey, changes.revisits, now);
    }
    if (changed && !failed && !gaveWay)
        RefreshCounts(state, catalog);
    if (!catalog.Flush() || !guard.Intact())
        failed = true;
    visit.changed = changed;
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
