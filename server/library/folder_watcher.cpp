#include "server/library/folder_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/path_forms.h"
#include "platform/log.h"
#include "platform/trace.h"
#include "server/library/ingest.h"

namespace kivo::library {
namespace {

using platform::Log;
using platform::LogLevel;
using Clock = PendingChanges::Clock;

// How long the visit thread keeps what its visits share while it waits:
// longer than files of a copy take to settle, so that a copy's last look
// at them finds the extractor processes still there.
constexpr std::chrono::seconds kKeepBetweenVisits{5};

// Linux allows 15 characters and a terminating null; "kivo-watch-pass" fills that exactly. A
// longer name would be refused, and the result is not checked here.
void NameThisThread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace

// Starts no thread. The eventfd is non-blocking, so neither Wake nor the read that drains it can
// stall; a descriptor that could not be made is noticed in Start.
FolderWatcher::FolderWatcher(Settings settings, Hooks hooks)
    : settings_(settings),
      hooks_(std::move(hooks)),
      watches_(settings.watchLimit),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      pending_(settings.quiet, settings.longest) {}

// Both threads use the members, and destroying a std::thread that is still joinable ends the
// process, so they are joined first.
FolderWatcher::~FolderWatcher() {
    Stop();
}

bool FolderWatcher::Start(const std::vector<std::string>& folders) {
    if (started_ || !watches_.Valid() || !wake_.valid()) {
        Log(LogLevel::kWarning,
            "Shared folders are not watched (no inotify instance): changes are found by the "
            "timed passes only");
        return false;
    }
    for (const std::string& folder : folders)
        Watch(folder);
    // Before the threads run: NothingWaitsFor asks the reader only then.
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    try {
        reader_ = std::thread([this] { ReadLoop(); });
        visitor_ = std::thread([this] { VisitLoop(); });
    } catch (const std::system_error& e) {
        Log(LogLevel::kWarning, "Shared folders are not watched (%s)", e.what());
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            started_ = false;
        }
        Wake();
        if (reader_.joinable())
            reader_.join();
        return false;
    }
    const FolderWatches::Counts counts = watches_.CurrentCounts();
    if (counts.network > 0) {
        Log(LogLevel::kInfo,
            "%zu shared folders are on network file systems: changes other machines make there "
            "are found by the timed passes",
            counts.network);
    }
    return true;
}

void FolderWatcher::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    synced_.notify_all();
    Wake();
    if (reader_.joinable())
        reader_.join();
    if (visitor_.joinable())
        visitor_.join();
}

void FolderWatcher::Watch(const std::string& folder) {
    NoteWatchResult(watches_.Add(folder));
}

void FolderWatcher::Unwatch(std::string_view folder) {
    watches_.RemoveTree(folder);
}

std::optional<FolderChanges> FolderWatcher::TakeForListing(const std::string& folder,
                                                           FolderWatches::Token& token) {
    // Watched first: an event after the take is then noted anew.
    Watch(folder);
    token = watches_.TokenOf(folder);
    std::lock_guard lock(mutex_);
    return pending_.Take(folder);
}

bool FolderWatcher::Track(const std::string& folder, FolderWatches::Token token) {
    return watches_.Track(folder, token);
}

bool FolderWatcher::Tracked(const std::string& folder) const {
    return watches_.Tracked(folder);
}

bool FolderWatcher::NothingWaitsFor(const std::string& folder, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!started_ || stopping_)
        return false;
    const uint64_t asked = ++syncsAsked_;
    lock.unlock();
    Wake();
    lock.lock();
    if (!synced_.wait_for(lock, limit, [&] { return syncsMade_ >= asked || stopping_; }) ||
        stopping_)
        return false;
    return !pending_.Waiting(folder);
}

void FolderWatcher::RetryUnwatched() {
    if (watches_.CurrentCounts().overLimit == 0)
        return;
    watches_.RetryUnwatched();
    // Once every folder fits again, the warning is re-armed for the next time the limit is hit.
    if (watches_.CurrentCounts().overLimit == 0)
        limitLogged_ = false;
}

void FolderWatcher::NoteWatchResult(FolderWatches::AddResult result) {
    // The exchange runs only for kLimitReached, and of several threads arriving together just one
    // gets false back and logs.
    if (result != FolderWatches::AddResult::kLimitReached || limitLogged_.exchange(true))
        return;
    Log(LogLevel::kWarning,
        "The folder watch limit is reached (fs.inotify.max_user_watches): folders beyond it are "
        "checked by the timed passes only; kivo-config status counts them");
}

WatchStatus FolderWatcher::Status() const {
    const FolderWatches::Counts counts = watches_.CurrentCounts();
    WatchStatus status;
    status.watched = counts.watched;
    status.overLimit = counts.overLimit;
    status.network = counts.network;
    std::lock_guard lock(mutex_);
    status.running = started_ && !stopping_;
    status.overflows = overflows_;
    status.visits = visits_;
    status.listings = listings_;
    status.pending = pending_.Size() + visiting_;
    return status;
}

void FolderWatcher::InjectOverflow() {
    // Set before the wake-up, so the reader finds the flag when poll returns.
    injectOverflow_ = true;
    Wake();
}

void FolderWatcher::Wake() {
    const uint64_t one = 1;
    // The write can be refused when the counter is full, but then the descriptor is already
    // readable and the reader wakes anyway.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void FolderWatcher::ReadLoop() {
    NameThisThread("kivo-watch");
    std::vector<FolderWatches::Event> events;
    bool gather = false;
    for (;;) {
        pollfd fds[2] = {{watches_.Fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // After events, a short wait lets the next ones gather (a copy makes
        // them by the thousand); a stop, an overflow to act out or a visit
        // waiting for the events ends it at once.
        if (gather && ::poll(&fds[1], 1, static_cast<int>(kGatherEvents.count())) < 0 &&
            errno != EINTR) {
            Log(LogLevel::kError, "Folder watcher: cannot wait (%s)", std::strerror(errno));
            return;
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            Log(LogLevel::kError, "Folder watcher: cannot wait for events (%s)",
                std::strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
        }
        uint64_t syncs = 0;
        {
            std::lock_guard lock(mutex_);
            syncs = syncsAsked_;  // every one asked so far is answered by this read
        }
        events.clear();
        if (!watches_.Read(events)) {
            Log(LogLevel::kError, "Folder watcher: cannot read events (%s)", std::strerror(errno));
            return;
        }
        bool lost = injectOverflow_.exchange(false);
        bool sooner = false;
        bool folderCreated = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            const Clock::time_point now = Clock::now();
            for (const FolderWatches::Event& event : events) {
                const NoteResult noted = NoteLocked(event, now);
                lost = noted.lost || lost;
                sooner = noted.sooner || sooner;
                folderCreated = noted.folderCreated || folderCreated;
            }
            if (lost) {
                ++overflows_;
                // What was lost may concern any folder: each is walked at
                // its next change, as the pass walks those whose time moved.
                watches_.ForgetTracking();
            }
            syncsMade_ = syncs;
        }
        synced_.notify_all();
        // A new folder is filled at once by a copy: the events of its files
        // are read without delay, so that the next new folder is watched soon.
        gather = !events.empty() && !folderCreated;
        if (sooner)
            changed_.notify_all();
        if (lost) {
            Log(LogLevel::kWarning,
                "Folder watcher: the kernel's event queue overflowed; a pass looks at every "
                "folder");
            if (hooks_.requestPass)
                hooks_.requestPass();
        }
    }
}

FolderWatcher::NoteResult FolderWatcher::NoteLocked(const FolderWatches::Event& event,
                                                    Clock::time_point now) {
    if (event.mask & IN_Q_OVERFLOW)
        return {true, false};
    if (event.name.empty()) {
        // The folder itself went away or moved: its visit finds it gone (a
        // shared folder stops being shared, as at a pass).
        if (event.mask & IN_MOVE_SELF)
            watches_.RemoveTree(event.folder);
        if (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF))
            return {false, pending_.Note(event.folder, now, std::nullopt, true)};
        return {};
    }
    // Names a walk skips change nothing it catalogues.
    if (IsInvalidName(event.name))
        return {};
    const bool removal = (event.mask & (IN_MOVED_FROM | IN_DELETE)) != 0;
    if (event.mask & IN_ISDIR) {
        const std::string path = JoinPath(event.folder, event.name);
        // A folder moved away keeps its watches on its new path, which may
        // be anywhere: they go, and the walk of its new place, if that is
        // shared, watches it again.
        if (removal)
            watches_.RemoveTree(path);
        // A new folder is watched at once, before its parent's visit lists
        // it: the files a copy writes into it next are then known whole when
        // closed, instead of waiting to settle.
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            NoteWatchResult(watches_.Add(path));
        // Folders a copy made inside it before its watch existed are
        // watched too, before they fill up.
        if (event.mask & IN_CREATE) {
            std::size_t budget = kMostEarlyFolders;
            WatchEarlyFolders(path, kDeepestEarlyFolder, budget);
        }
        // A folder moved in brings files written elsewhere: they are whole.
        return {false,
                pending_.NoteEntry(event.folder, now, event.name, (event.mask & IN_MOVED_TO) != 0,
                                   removal),
                (event.mask & IN_CREATE) != 0};
    }
    const bool whole = (event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
    return {false, pending_.NoteEntry(event.folder, now, event.name, whole, removal)};
}

void FolderWatcher::WatchEarlyFolders(const std::string& folder, int depth, std::size_t& budget) {
    if (depth <= 0 || budget == 0)
        return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(
        ::opendir(
            platform::Latin1ToUtf8(common::ToFileSystemForm(folder, kPathBufferSize)).c_str()),
        ::closedir);
    if (!dir)
        return;
    std::vector<std::string> subfolders;
    while (const struct dirent* entry = ::readdir(dir.get())) {
        // The kind the directory tells, so that no entry costs a stat: a
        // file system that does not tell leaves its folders to the walk.
        if (entry->d_type != DT_DIR)
            continue;
        const std::string name = common::ToCatalogForm(platform::Utf8ToLatin1(entry->d_name));
        if (name == "." || name == ".." || IsInvalidName(name))
            continue;
        subfolders.push_back(JoinPath(folder, name));
    }
    dir.reset();
    for (const std::string& subfolder : subfolders) {
        if (budget == 0)
            return;
        --budget;
        NoteWatchResult(watches_.Add(subfolder));
        WatchEarlyFolders(subfolder, depth - 1, budget);
    }
}

void FolderWatcher::VisitLoop() {
    NameThisThread("kivo-watch-pass");
    std::unique_lock lock(mutex_);
    bool idle = true;
    bool ended = false;
    Clock::time_point notBefore{};  // the spacing after the last visit
    const auto callIdle = [&] {
        lock.unlock();
        if (hooks_.idle)
            hooks_.idle();
        lock.lock();
    };
    while (!stopping_) {
        const std::optional<Clock::time_point> next = pending_.NextDue();
        Clock::time_point now = Clock::now();
        // Before a long wait what the visits keep goes; between the visits
        // of a copy it stays.
        if (!idle && (!next || *next - now > kKeepBetweenVisits)) {
            idle = true;
            callIdle();
            continue;
        }
        if (!next) {
            changed_.wait(lock);
            continue;
        }
        if (now < std::max(*next, notBefore)) {
            changed_.wait_until(lock, std::max(*next, notBefore));
            continue;
        }
        idle = false;
        std::vector<FolderChanges> due = pending_.TakeDue(now, settings_.quiet);
        visiting_ = due.size();
        lock.unlock();
        WatchVisit visit;
        try {
            visit = hooks_.visit ? hooks_.visit(due) : WatchVisit{};
        } catch (const std::exception& e) {
            Log(LogLevel::kError, "Folder watcher: a visit failed: %s", e.what());
            visit.result = WatchVisit::Result::kBusy;
        }
        lock.lock();
        visiting_ = 0;
        now = Clock::now();
        switch (visit.result) {
            case WatchVisit::Result::kStopping:
                ended = true;
                break;
            case WatchVisit::Result::kBusy:
                pending_.PutBack(std::move(due), now + settings_.retry);
                break;
            case WatchVisit::Result::kDone:
                visits_ += due.size();
                listings_ += visit.listed;
                notBefore = now + settings_.spacing;
                break;
        }
        for (WatchVisit::Again& again : visit.again)
            pending_.VisitAgain(std::move(again.changes), again.at);
        if (ended)
            break;
    }
    // However the loop ends, what the visits kept goes, on this thread.
    lock.unlock();
    if (hooks_.idle)
        hooks_.idle();
}

}  // namespace kivo::library
