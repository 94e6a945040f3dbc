/*
 * Keeps two indexes of the same inotify watches in step: descriptor to paths, which decodes
 * events, and path to watch, which finds subtrees and holds the tracking state. Add fills both,
 * RemoveTree empties them, and Read does so too when the kernel drops a watch. A walk takes
 * TokenOf before it lists a folder and hands the token to Track afterwards, which refuses it if
 * the watch or the loss count changed in between. One mutex guards all of this; the methods ending
 * in "Locked" expect it to be held.
 */
#include "server/library/folder_watch.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/path_forms.h"
#include "platform/trace.h"
#include "server/library/ingest.h"

namespace kivo::library {
namespace {

// The system's (UTF-8) name of a catalog-form path.
std::string SystemPath(std::string_view catalogPath) {
    return platform::Latin1ToUtf8(common::ToFileSystemForm(catalogPath, kPathBufferSize));
}

// The catalog form of a name the kernel reports (the system's UTF-8).
std::string CatalogName(const char* name) {
    return common::ToCatalogForm(platform::Utf8ToLatin1(name));
}

}  // namespace

// The byte after the prefix decides: "/a/b" is below "/a", "/ab" is not. A root that ends in a
// slash, such as "/", needs no such check, and an empty root contains nothing.
bool IsAtOrBelow(std::string_view path, std::string_view root) {
    if (root.empty() || path.size() < root.size() || path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

bool IsNetworkFileSystem(long magic) {
    // Where long is 32 bits, a magic with its top bit set arrives negative: -11317950 becomes
    // 0xFF534D42 here and matches its case.
    switch (static_cast<unsigned long>(magic) & 0xFFFFFFFFul) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x01021997:  // 9p
        case 0x00C36400:  // Ceph
        case 0x5346414F:  // AFS
        case 0x6B414653:  // kAFS
        case 0x73757245:  // Coda
        case 0x564C:      // NCP
        case 0x01161970:  // GFS2
        case 0x7461636F:  // OCFS2
        case 0x0BD00BD0:  // Lustre
            return true;
        default:
            return false;
    }
}

FolderWatches::FolderWatches(std::size_t watchLimit)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), watchLimit_(watchLimit) {
    if (!fd_.valid())
        platform::Trace("Folder watches: no inotify instance (%s)\n", std::strerror(errno));
}

FolderWatches::AddResult FolderWatches::Add(const std::string& path) {
    std::lock_guard lock(mutex_);
    return AddLocked(path);
}

FolderWatches::AddResult FolderWatches::AddLocked(const std::string& path) {
    if (!fd_.valid())
        return AddResult::kFailed;
    // Returning early keeps the serial and the tracked mark, so adding a folder again does not
    // void a token a walk holds.
    if (watches_.count(path) != 0)
        return AddResult::kWatched;
    const std::string systemPath = SystemPath(path);
    int wd = -1;
    if (watchLimit_ != 0 && watches_.size() >= watchLimit_) {
        // Set by hand so that this limit and the kernel's, which also reports ENOSPC, take the
        // same branch below. The limit counts paths, not descriptors.
        errno = ENOSPC;
    } else {
        wd = ::inotify_add_watch(fd_.get(), systemPath.c_str(), kEventMask);
    }
    if (wd < 0) {
        if (errno == ENOSPC) {
            overLimit_.insert(path);
            return AddResult::kLimitReached;
        }
        return AddResult::kFailed;
    }
    overLimit_.erase(path);
    // For a directory already watched by another path the kernel returns the same descriptor, so
    // this set may already hold that other path.
    paths_[wd].insert(path);
    // Serials start at 1, which leaves 0 free to mean "not watched" in a token.
    watches_[path] = Watch{wd, ++serials_, false};
    struct statfs fs {};
    if (::statfs(systemPath.c_str(), &fs) == 0 && IsNetworkFileSystem(fs.f_type))
        network_.insert(path);
    return AddResult::kWatched;
}

void FolderWatches::RemoveTree(std::string_view path) {
    std::lock_guard lock(mutex_);
    const std::string root(path);
    for (auto it = watches_.lower_bound(root); it != watches_.end();) {
        if (!IsAtOrBelow(it->first, root)) {
            // Paths below the root sort right after it, "/" before any other
            // byte a name may start with; anything else ends the subtree.
            if (it->first.compare(0, root.size(), root) != 0)
                break;
            // A sibling such as "/a-b" sorts between "/a" and "/a/x", because "-" comes before
            // "/"; it is stepped over, since stopping here would leave "/a/x" watched.
            ++it;
            continue;
        }
        const int wd = it->second.wd;
        auto& paths = paths_[wd];
        paths.erase(it->first);
        // The directory may still be reached by another path: only the last
        // path gives the watch back.
        if (paths.empty()) {
            // Forgotten before the kernel queues its IN_IGNORED for this descriptor, which Read
            // then finds unknown and skips.
            paths_.erase(wd);
            ::inotify_rm_watch(fd_.get(), wd);
        }
        network_.erase(it->first);
        it = watches_.erase(it);
    }
    for (auto it = overLimit_.lower_bound(root);
         it != overLimit_.end() && it->compare(0, root.size(), root) == 0;) {
        it = IsAtOrBelow(*it, root) ? overLimit_.erase(it) : std::next(it);
    }
}

void FolderWatches::RetryUnwatched() {
    std::lock_guard lock(mutex_);
    // A copy, since AddLocked inserts into and erases from overLimit_ during the loop.
    const std::set<std::string> waiting = overLimit_;
    for (const std::string& path : waiting) {
        if (AddLocked(path) == AddResult::kFailed)
            overLimit_.erase(path);
    }
}

FolderWatches::Token FolderWatches::TokenOf(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(path);
    return Token{found == watches_.end() ? 0 : found->second.serial, losses_};
}

bool FolderWatches::Track(const std::string& path, Token token) {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(path);
    // A folder removed and added again between the two calls has, say, serial 5 against the
    // token's 4: changes made while it was unwatched went unseen, so it stays untracked.
    if (token.serial == 0 || found == watches_.end() || found->second.serial != token.serial ||
        losses_ != token.losses)
        return false;
    found->second.tracked = true;
    return true;
}

bool FolderWatches::Tracked(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(path);
    return found != watches_.end() && found->second.tracked;
}

void FolderWatches::ForgetTracking() {
    std::lock_guard lock(mutex_);
    // Clearing the marks covers folders already tracked; the new count also voids tokens of walks
    // still under way.
    ++losses_;
    for (auto& [path, watch] : watches_)
        watch.tracked = false;
}

FolderWatches::Counts FolderWatches::CurrentCounts() const {
    std::lock_guard lock(mutex_);
    return Counts{watches_.size(), overLimit_.size(), network_.size()};
}

bool FolderWatches::Read(std::vector<Event>& events) {
    // Large enough for many events at once; each is at most one header and
    // a name of NAME_MAX + 1 bytes.
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            // An empty queue is the normal end of the loop. Events decoded before a real failure
            // stay in `events`.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (length == 0)
            return true;
        // Taken for each buffer after the read, so the maps cannot change while its events are
        // decoded.
        std::lock_guard lock(mutex_);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
            // Advanced before any `continue`, so a skipped event cannot be read again. `len`
            // includes the padding after the name.
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // Tested before the lookup, because an overflow carries descriptor -1, which stands
            // for no folder.
            if (event->mask & IN_Q_OVERFLOW) {
                events.push_back(Event{{}, {}, IN_Q_OVERFLOW});
                continue;
            }
            auto found = paths_.find(event->wd);
            if (found == paths_.end())
                continue;  // a watch given back meanwhile
            const std::string name = event->len > 0 ? CatalogName(event->name) : std::string();
            for (const std::string& folder : found->second)
                events.push_back(Event{folder, name, event->mask});
            if (event->mask & IN_IGNORED) {
                // The kernel took the watch away (the folder is gone).
                for (const std::string& folder : found->second) {
                    // The event itself was passed on above. With the path gone from here, a later
                    // Add makes a new watch with a new serial.
                    watches_.erase(folder);
                    network_.erase(folder);
                }
                // Last, because the loop above reads the paths out of this entry.
                paths_.erase(found);
            }
        }
    }
}

}  // namespace kivo::library
