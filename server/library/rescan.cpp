#include "server/library/rescan.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/path_forms.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/share_boundary.h"
#include "platform/trace.h"
#include "server/catalog/shared_folder_roots.h"
#include "server/catalog/stored_metadata_line.h"
#include "server/contentdirectory/container_tree.h"
#include "server/library/catalog_text.h"
#include "server/library/ingest.h"
#include "server/library/property_extractor.h"
#include "server/library/read_again.h"
#include "server/library/shared_folder_access.h"

namespace kivo::library {

namespace {

using platform::Log;
using platform::LogLevel;
using platform::Trace;

// Sort word of the shared-folder list: Title ascending.
constexpr catalog::SortSpec kByTitle = 2;

// Passes that follow one which left files still being written: the first
// once they may have settled, then less and less often.
constexpr std::chrono::milliseconds kFollowUpMargin{500};
constexpr std::chrono::milliseconds kLastFollowUp = std::chrono::minutes(5);

// Item rows catalogued from their names because their metadata could not be read.
static_assert(kUpdateTagUnread == 3);
constexpr const char* kSelectUnread = "SELECT * FROM MediaItems WHERE UpdateTag=3 AND Class>=4;";

// Holds a semaphore used as a lock for one scope.
class SemaphoreLock {
  public:
    enum Adopt { kAdopt };
    explicit SemaphoreLock(platform::Semaphore& semaphore) : semaphore_(semaphore) {
        semaphore_.Acquire();
    }
    // For a semaphore the caller has acquired already.
    SemaphoreLock(platform::Semaphore& semaphore, Adopt) : semaphore_(semaphore) {}
    ~SemaphoreLock() { semaphore_.Release(); }
    SemaphoreLock(const SemaphoreLock&) = delete;
    SemaphoreLock& operator=(const SemaphoreLock&) = delete;

  private:
    platform::Semaphore& semaphore_;
};

// Opens a file or folder of the catalog for reading and closes it again. A
// pipe must not block the pass, so the open does not wait for a writer.
// A path the 8-bit form cannot name (a share added before such paths were
// refused) would open another file or folder, often the parent: it counts as
// one that cannot be opened.
bool CanOpenForReading(std::string_view catalogPath, int extraFlags, struct stat* st) {
    const std::string path8 = common::ToFileSystemForm(catalogPath, kPathBufferSize);
    if (common::ToCatalogForm(path8) != catalogPath)
        return false;
    platform::UniqueFd fd(::open(platform::Latin1ToUtf8(path8).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
    if (!fd.valid())
        return false;
    return st == nullptr || ::fstat(fd.get(), st) == 0;
}

// A catalogued path that now resolves outside every shared folder (a link
// pointed elsewhere after it was catalogued) counts as vanished too.
bool LeadsOutside(std::string_view catalogPath, const platform::ShareBoundary& boundary) {
    return !boundary.Contains(
        platform::Latin1ToUtf8(common::ToFileSystemForm(catalogPath, kPathBufferSize)));
}

struct ChildRow {
    int32_t key;
    int32_t cls;
    std::string path;
};

}  // namespace

// ---- LibraryState ----------------------------------------------------------

void RefreshCounts(LibraryState& state, catalog::CatalogStore& catalog) {
    if (state.refreshContainerCounts) {
        state.refreshContainerCounts(catalog);
    } else {
        contentdirectory::RefreshContainerCounts(catalog);
    }
}

LibraryState::~LibraryState() {
    std::list<PassThread> threads;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        abortUpdate = true;
        stopOrNewPass_.notify_all();
        passEnded_.wait(lock, [this] {
            return std::all_of(threads_.begin(), threads_.end(),
                               [](const PassThread& t) { return t.ended; });
        });
        threads.swap(threads_);
    }
    for (PassThread& t : threads)
        t.thread.join();
}

std::list<LibraryState::PassThread> LibraryState::TakeEndedLocked() {
    std::list<PassThread> ended;
    for (auto it = threads_.begin(); it != threads_.end();) {
        const auto next = std::next(it);
        if (it->ended)
            ended.splice(ended.end(), threads_, it);
        it = next;
    }
    return ended;
}

bool LibraryState::StartPassThread(std::function<void(uint64_t begun)> pass) {
    std::list<PassThread> ended;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        ended = TakeEndedLocked();
        ++passThreads_;
        ++threadsBegun_;
        stopOrNewPass_.notify_all();
        PassThread& slot = threads_.emplace_back();
        try {
            slot.thread = std::thread([this, &slot, begun = threadsBegun_, pass = std::move(pass)] {
                ::pthread_setname_np(::pthread_self(), "kivo-pass");
                pass(begun);
                std::lock_guard lock(mutex_);
                slot.ended = true;
                --passThreads_;
                passEnded_.notify_all();
            });
            started = true;
        } catch (const std::system_error& e) {
            Trace("Cannot start a rescan pass: %s\n", e.what());
            threads_.pop_back();
            --passThreads_;
            passEnded_.notify_all();
        }
    }
    // Joined outside the lock: each has set `ended` as its last act and
    // needs nothing more than to return.
    for (PassThread& t : ended)
        t.thread.join();
    return started;
}

bool LibraryState::BeginPassThread() {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return false;
    ++passThreads_;
    ++threadsBegun_;
    stopOrNewPass_.notify_all();
    return true;
}

void LibraryState::EndPassThread() {
    std::lock_guard lock(mutex_);
    --passThreads_;
    passEnded_.notify_all();
}

bool LibraryState::BeginVisit() {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return false;
    ++visits_;
    return true;
}

void LibraryState::EndVisit() {
    std::lock_guard lock(mutex_);
    --visits_;
    passEnded_.notify_all();
}

bool LibraryState::PassUnderWay() {
    std::lock_guard lock(mutex_);
    return passThreads_ > 0;
}

bool LibraryState::StopPassThreads(std::chrono::milliseconds bound) {
    std::list<PassThread> ended;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        abortUpdate = true;
        stopOrNewPass_.notify_all();
        if (!passEnded_.wait_for(lock, bound, [this] { return passThreads_ == 0 && visits_ == 0; }))
            return false;
        ended = TakeEndedLocked();
    }
    for (PassThread& t : ended)
        t.thread.join();
    return true;
}

uint64_t LibraryState::PassThreadsBegun() {
    std::lock_guard lock(mutex_);
    return threadsBegun_;
}

bool LibraryState::WaitForFollowUp(std::chrono::milliseconds duration, uint64_t begun) {
    std::unique_lock lock(mutex_);
    return !stopOrNewPass_.wait_for(lock, duration,
                                    [&] { return stopping_ || threadsBegun_ != begun; });
}

// ---- The pass --------------------------------------------------------------

void CheckSharedFolders(LibraryState& state, catalog::CatalogStore* catalog, bool interactive) {
    state.updateInProgress = true;
    state.passRecord.PassStarted();
    PassProgress& progress = state.passRecord.Progress();
    PassOutcome outcome;
    outcome.start = std::chrono::system_clock::now();
    const auto startedAt = std::chrono::steady_clock::now();
    Trace("Starting checking folders for updates\n");

    std::vector<std::string> paths;
    if (catalog != nullptr) {
        if (auto rows = catalog->SelectFolders()) {
            for (; !rows->AtEnd(); rows->MoveNext())
                paths.push_back(rows->Row().Path);
        }
    }

    bool failed = false;
    bool interrupted = false;
    if (!paths.empty()) {
        // Made before the update lock is taken, so that the search index
        // catches up after the lock is given back: a shared-folder change
        // need not wait for that.
        catalog::CatalogStore::BulkWrites bulk(*catalog);
        Trace("Update Shrared Folder Sem_Wait\n");
        SemaphoreLock lock(state.updateLock);
        const platform::ShareBoundary boundary(catalog::SharedFolderRoots(*catalog));
        // After a failed write nothing more is written by this pass: the
        // failure may have rolled back rows whose keys the pass still holds.
        catalog::CatalogStore::WriteGuard guard(*catalog);
        // One set of extractor processes serves every folder of the pass.
        PropertyExtractor extractor(state.extraction, &state.abortUpdate);
        WalkSettings walk = state.walk;
        if (state.watchHooks.watch) {
            walk.listing = [&state](const std::string& folder) {
                state.watchHooks.watch(folder);
                return std::set<std::string>();
            };
        }
        RecheckUnreadFiles(*catalog);
        // The fixed containers' counts are recomputed before each folder as
        // long as the catalog has changed since the last time; an unchanged
        // folder changes nothing, and only this pass writes the catalog now.
        bool countsStale = true;
        for (const std::string& path : paths) {
            if (countsStale) {
                RefreshCounts(state, *catalog);
                countsStale = false;
            }
            if (!guard.Intact()) {
                failed = true;
                break;
            }
            if (state.abortUpdate)
                break;
            ++outcome.foldersSeen;
            progress.foldersSeen = outcome.foldersSeen;

            // A row already gone (under a folder deleted earlier in this
            // pass) needs nothing; a folder the user stopped sharing goes with
            // everything under it, and that is no fault to log.
            auto row = FindRowByExactPath(*catalog, path);
            if (!row)
                continue;
            if (row->UpdateTag == kUpdateTagRemoved) {
                DeleteSubtree(*catalog, row->Key);
                catalog->DeleteRow(row->Key);
                countsStale = true;
                if (state.watchHooks.unwatch)
                    state.watchHooks.unwatch(path);
                continue;
            }

            struct stat st {};
            const bool opened = CanOpenForReading(path, O_DIRECTORY, &st);
            const int openError = errno;
            if (!opened || LeadsOutside(path, boundary)) {
                // Deleted, renamed, on a drive that is not there, denied, or
                // a link that now leads outside the shares: the folder stops
                // being shared.
                if (!opened) {
                    platform::Log(platform::LogLevel::kWarning,
                                  "the shared folder %s cannot be opened (%s); "
                                  "it is no longer shared",
                                  path.c_str(), std::strerror(openError));
                } else {
                    platform::Log(platform::LogLevel::kWarning,
                                  "the shared folder %s leads outside the shared folders now; "
                                  "it is no longer shared",
                                  path.c_str());
                }
                DeleteSubtree(*catalog, row->Key);
                catalog->DeleteRow(row->Key);
                countsStale = true;
                if (state.watchHooks.unwatch)
                    state.watchHooks.unwatch(path);
                continue;
            }
            // Compared to the nanosecond: a file added within the second of
            // the time last written changes the time all the same.
            if (!row->DateTIsNull && row->DateT == st.st_mtim.tv_sec &&
                row->DateTNanoseconds == st.st_mtim.tv_nsec)
                continue;
            // Taken before the walk lists the folder (see IngestFolder).
            const bool timeSettled = HasSettled(st.st_mtim, state.walk.racyWindow);

            countsStale = true;
            const IngestResult walked =
                IngestFolder(*catalog, state.abortUpdate, row->Key, std::nullopt, path, interactive,
                             extractor, walk, &progress);
            // The walk counts the folder itself among those it listed.
            outcome.foldersSeen += std::max<int64_t>(walked.foldersSeen - 1, 0);
            outcome.filesSeen += walked.filesSeen;
            outcome.filesAdded += walked.filesAdded;
            outcome.filesUnread += walked.filesUnread;
            outcome.filesUnsettled += walked.filesUnsettled;
            // A walk cut short keeps the folder's old time, so the next pass
            // finds it changed and finishes it.
            if (walked.failed) {
                failed = true;
                break;
            }
            if (walked.aborted || state.abortUpdate)
                break;
            PruneFolder(*catalog, row->Key);
            if (!walked.complete || !timeSettled || !guard.Intact())
                continue;
            // The time goes out with the folder's last rows, or after them.
            catalog->SetDateT(row->Key, st.st_mtim.tv_sec,
                              static_cast<int32_t>(st.st_mtim.tv_nsec));
            catalog->Flush();
        }
        // Rows older readers described, once the folders are up to date.
        if (!failed && !state.abortUpdate && guard.Intact()) {
            QueueItemsOfOlderReaders(*catalog);
            const ReadAgainOutcome again =
                ReadItemsAgain(*catalog, state.abortUpdate, extractor, walk);
            outcome.filesReadAgain = again.filesRead;
            if (again.filesRead > 0)
                countsStale = true;
            if (!guard.Intact())
                failed = true;
        }
        // Counts include what the last folders changed, not only at the next pass.
        if (countsStale && !state.abortUpdate && !failed)
            RefreshCounts(state, *catalog);
        if (!catalog->Flush() || !guard.Intact())
            failed = true;
        // Read while the lock is held: the change that set it clears it
        // again as soon as it has the lock.
        interrupted = state.abortUpdate.load();
        Trace("Update Shrared Folder Sem_Post\n");
    }

    // Idle memory stays flat however large the library: what the walk's
    // look-ups and readers used is given back.
    if (catalog != nullptr)
        catalog->ReleaseMemory();
    if (state.watchHooks.passEnded)
        state.watchHooks.passEnded();

    if (failed) {
        outcome.result = PassResult::kFailed;
        outcome.error = "cannot write the catalog: " + catalog->LastWriteError();
        Log(LogLevel::kError, "Rescan pass failed (%s); the next pass completes the catalog",
            outcome.error.c_str());
    } else {
        outcome.result = interrupted ? PassResult::kInterrupted : PassResult::kCompleted;
    }
    outcome.length = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - startedAt);
    state.passRecord.PassEnded(outcome);
    state.updateInProgress = false;
    Trace("Done checking folders for updates\n");
}

void RecheckUnreadFiles(catalog::CatalogStore& catalog) {
    struct Unread {
        int32_t key;
        int32_t parentKey;
        std::string path;
        std::time_t time;
        int64_t size;
    };
    std::vector<Unread> unread;
    if (auto rows = catalog.RunRowQuery(kSelectUnread)) {
        for (; !rows->AtEnd(); rows->MoveNext()) {
            const catalog::CatalogRow& row = rows->Row();
            const auto line = catalog::ParseStoredMetadataLine(row.Deserialization);
            unread.push_back(
                {row.Key, row.ParentKey, row.Path, row.DateT, line ? line->filesize : -1});
        }
    }
    for (const Unread& file : unread) {
        struct stat st {};
        // A file that is gone leaves with its folder's next walk.
        if (!CanOpenForReading(file.path, 0, &st))
            continue;
        if (st.st_size == file.size && st.st_mtime == file.time)
            continue;
        // Changed: its row goes, and its folder is walked again in this pass.
        catalog.DeleteRow(file.key);
        catalog.SetDateT(file.parentKey, kUnscannedDate);
    }
}

int PruneFolder(catalog::CatalogStore& catalog, int32_t key) {
    const platform::ShareBoundary boundary(catalog::SharedFolderRoots(catalog));
    std::vector<ChildRow> children;
    if (auto rows = catalog.SelectChildrenUnsorted(key)) {
        for (; !rows->AtEnd(); rows->MoveNext()) {
            children.push_back({rows->Row().Key, rows->Row().Class, rows->Row().Path});
        }
    }
    int deleted = 0;
    for (const ChildRow& child : children) {
        // A file that exists but cannot be read counts as vanished too.
        const bool readable = CanOpenForReading(child.path, 0, nullptr);
        if (!readable && errno != ENOENT) {
            platform::Log(platform::LogLevel::kWarning,
                          "cannot read %s (%s); it leaves the catalog", child.path.c_str(),
                          std::strerror(errno));
        }
        if (readable && !LeadsOutside(child.path, boundary))
            continue;
        if (catalog::IsContainerClass(child.cls))
            DeleteSubtree(catalog, child.key);
        catalog.DeleteRow(child.key);
        ++deleted;
    }
    return deleted;
}

bool LaunchRescanPass(LibraryState& state, catalog::CatalogStore* catalog, bool interactive) {
    // `begun` counts this pass's own thread: a later launch takes the
    // follow-ups over.
    return state.StartPassThread([&state, catalog, interactive](uint64_t begun) {
        try {
            bool asked = interactive;
            std::chrono::milliseconds delay =
                std::chrono::ceil<std::chrono::milliseconds>(state.walk.settleTime) +
                kFollowUpMargin;
            for (;;) {
                CheckSharedFolders(state, catalog, asked);
                const PassOutcome outcome = state.passRecord.Last();
                if (outcome.result != PassResult::kCompleted || outcome.filesUnsettled == 0)
                    break;
                // Files still being written: look again once they may
                // have settled, less often the longer they keep changing.
                if (!state.WaitForFollowUp(delay, begun))
                    break;
                delay = std::min(delay * 2, kLastFollowUp);
                asked = false;
            }
        } catch (const std::exception& e) {
            Log(LogLevel::kError, "Rescan pass failed: %s", e.what());
        }
    });
}

bool StopLibrary(LibraryState& state, std::chrono::milliseconds bound) {
    if (!state.StopPassThreads(bound)) {
        Log(LogLevel::kError, "A rescan pass did not end within %lld ms of the stop",
            static_cast<long long>(bound.count()));
        return false;
    }
    // A shared-folder change runs on the stopping thread itself, so the lock
    // is free now; taking it makes that an invariant rather than a hope.
    SemaphoreLock lock(state.updateLock);
    return true;
}

// ---- Shared-folder operations ----------------------------------------------

std::optional<std::string> GetSharedFolders(catalog::CatalogStore* catalog) {
    if (catalog == nullptr)
        return std::nullopt;
    auto rows = catalog->SelectChildren(catalog::kSharedFoldersKey, kByTitle);
    if (!rows)
        return std::nullopt;
    std::string list;
    for (; !rows->AtEnd(); rows->MoveNext()) {
        list += rows->Row().Path;
        list += ';';
    }
    return list;
}

int32_t AddSharedFolder(LibraryState& state, catalog::CatalogStore* catalog, std::string_view path,
                        const RescanActions& actions) {
    if (catalog == nullptr)
        return 0;
    if (const std::optional<std::string> refusal = SharedFolderRefusal(path)) {
        platform::Log(platform::LogLevel::kWarning, "Cannot share the folder '%.*s': %s",
                      static_cast<int>(path.size()), path.data(), refusal->c_str());
        return 0;
    }

    state.abortUpdate = true;
    Trace("Add Shared Folder\n");
    Trace("Add Shrared Folder Sem_Wait\n");
    std::optional<int32_t> existingId;
    int32_t newKey = 0;
    {
        if (!state.updateLock.TryAcquireFor(state.giveWayWait)) {
            Log(LogLevel::kError,
                "AddSharedFolder: the running pass did not give way within %lld ms; nothing "
                "added",
                static_cast<long long>(state.giveWayWait.count()));
            state.abortUpdate = false;
            return 0;
        }
        SemaphoreLock lock(state.updateLock, SemaphoreLock::kAdopt);
        if (auto row = FindRowByExactPath(*catalog, path)) {
            existingId = 0;
            if (row->UpdateTag == kUpdateTagRemoved) {
                // Revived: the next pass finds it changed and walks it again.
                catalog->SetDateT(row->Key, kUnscannedDate);
                catalog->SetUpdateTag(row->Key, 0);
                existingId = 1;
            }
        } else {
            const std::size_t slash = path.rfind('/');
            const std::string_view title =
                slash == std::string_view::npos ? path : path.substr(slash + 1);
            newKey =
                catalog->InsertRow(catalog::kSharedFoldersKey, CleanCatalogText(title), "", "", "",
                                   catalog::kClassFolder, false, "", path, 0, kUnscannedDateText);
        }
        Trace("Add Shrared Folder Sem_Post\n");
    }
    if (existingId) {
        state.abortUpdate = false;
        return *existingId;
    }
    if (newKey == 0) {
        // Nothing was added; answering 1 would tell the user otherwise.
        state.abortUpdate = false;
        return 0;
    }
    if (actions.flushRescanTimer)
        actions.flushRescanTimer();
    state.abortUpdate = false;
    if (actions.startRescan)
        actions.startRescan(true);
    Trace("Done to Add Shared Folder\n");
    return 1;
}

int32_t RemoveSharedFolder(LibraryState& state, catalog::CatalogStore* catalog,
                           std::string_view path, const RescanActions& actions) {
    if (catalog == nullptr || path.empty())
        return 0;
    auto row = FindRowByExactPath(*catalog, path);
    if (!row)
        return 0;
    // A subfolder (or any other row) with that path is no shared folder:
    // marking it would have the pass delete that part of a share for good.
    if (row->ParentKey != catalog::kSharedFoldersKey) {
        platform::Log(platform::LogLevel::kNotice,
                      "Not removed: '%.*s' is no shared folder (it lies inside one)",
                      static_cast<int>(path.size()), path.data());
        return 0;
    }

    state.abortUpdate = true;
    if (state.updateLock.TryAcquireFor(state.giveWayWait)) {
        SemaphoreLock lock(state.updateLock, SemaphoreLock::kAdopt);
        catalog->SetUpdateTag(row->Key, kUpdateTagRemoved);
    } else {
        Log(LogLevel::kWarning,
            "RemoveSharedFolder: the running pass did not give way within %lld ms; the folder "
            "is marked removed all the same",
            static_cast<long long>(state.giveWayWait.count()));
        catalog->SetUpdateTag(row->Key, kUpdateTagRemoved);
    }
    if (actions.flushRescanTimer)
        actions.flushRescanTimer();
    state.abortUpdate = false;
    if (actions.startRescan)
        actions.startRescan(false);
    return 1;
}

void ForceUpdate(LibraryState& state, catalog::CatalogStore* catalog,
                 const RescanActions& actions) {
    Trace("ForceUpdate\n");
    if (catalog == nullptr)
        return;
    if (state.updateInProgress) {
        Trace("Update already is in progress\n");
        return;
    }
    if (actions.flushRescanTimer)
        actions.flushRescanTimer();
    if (actions.startRescan)
        actions.startRescan(true);
}

}  // namespace kivo::library
