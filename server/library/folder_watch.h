#pragma once

// The inotify watches on the catalogued folders: which folder each watch
// stands for, and the events read from them, decoded into the catalog's
// path form.
//
// One watch per directory (inotify watches directories, not files); a
// directory reached by two paths (a link inside a share) gets one watch that
// stands for both paths. The kernel limits the watches of a user
// (fs.inotify.max_user_watches): a folder over that limit is not watched and
// is left to the timed passes. A folder on a network file system is watched
// (changes made through this machine are seen) but counted apart: changes
// made by other machines reach no watch, and only the timed passes find them.
//
// A watched folder is "tracked" once a walk listed it whole while its watch
// was in place and no event has been lost since: from then on its events
// name every change of its entries, and a visit may look at those entries
// alone. Losing the watch, or any event (the kernel's queue overflowed),
// ends the tracking.
//
// Thread-safety: Add, RemoveTree, Counts may be called from any thread (the
// pass threads add the folders they list); Read belongs to the one thread
// that waits on Fd().
#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_system.h"

namespace kivo::library {

class FolderWatches {
  public:
    // What a folder's watch is told about. IN_MODIFY is not among them: a copy
    // writes a file in many pieces, and the close after writing says when it
    // is whole.
    static constexpr uint32_t kEventMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                           IN_ONLYDIR;

    // `watchLimit` bounds the watches below the kernel's own limit (0: the
    // kernel's limit alone); tests use it to reach a limit.
    explicit FolderWatches(std::size_t watchLimit = 0);
    FolderWatches(const FolderWatches&) = delete;
    FolderWatches& operator=(const FolderWatches&) = delete;

    // False when no inotify instance could be made (every folder is then
    // left to the timed passes).
    bool Valid() const { return fd_.valid(); }
    int Fd() const { return fd_.get(); }

    enum class AddResult { kWatched, kLimitReached, kFailed };
    // Watches the folder at `path` (catalog form). A folder already watched
    // is kWatched again. kFailed: it is gone, or not a folder, or cannot be
    // read; it is not counted as unwatched.
    AddResult Add(const std::string& path);
    // Stops watching `path` and every folder below it (a folder moved away
    // or deleted, a shared folder no longer shared).
    void RemoveTree(std::string_view path);
    // Tries the unwatched folders again (watches may have been given back).
    void RetryUnwatched();

    // Which watch stands for a folder, and since which lost events: taken
    // just before a walk lists the folder. `serial` 0: not watched.
    struct Token {
        uint64_t serial = 0;
        uint64_t losses = 0;
        bool operator==(const Token&) const = default;
    };
    Token TokenOf(const std::string& path) const;
    // Marks the folder tracked when its watch is still the one of `token`
    // and no event was lost since `token` was taken; false otherwise.
    bool Track(const std::string& path, Token token);
    bool Tracked(const std::string& path) const;
    // Events were lost: no folder is tracked any more.
    void ForgetTracking();

    struct Counts {
        std::size_t watched = 0;    // folders (paths) watched
        std::size_t overLimit = 0;  // folders not watched: the watch limit was reached
        std::size_t network = 0;    // of the watched, those on a network file system
    };
    Counts CurrentCounts() const;

    // One event, for each path the watch stands for. `name` (catalog form)
    // is empty for events of the folder itself. An overflow of the kernel's
    // queue comes with IN_Q_OVERFLOW and no folder.
    struct Event {
        std::string folder;
        std::string name;
        uint32_t mask = 0;
    };
    // Reads what the kernel has queued, without waiting; false when the
    // descriptor failed.
    bool Read(std::vector<Event>& events);

  private:
    AddResult AddLocked(const std::string& path);

    struct Watch {
        int wd = -1;
        uint64_t serial = 0;  // distinct for every watch a path was given
        bool tracked = false;
    };

    platform::UniqueFd fd_;
    const std::size_t watchLimit_;
    mutable std::mutex mutex_;                              // guards everything below
    std::unordered_map<int, std::set<std::string>> paths_;  // by watch descriptor
    std::map<std::string, Watch> watches_;                  // by path, ordered for subtrees
    uint64_t serials_ = 0;
    uint64_t losses_ = 0;  // times events were lost
    std::set<std::string> overLimit_;
    std::set<std::string> network_;
};

// True when `path` is `root` or lies below it (both catalog form).
bool IsAtOrBelow(std::string_view path, std::string_view root);

// True for a file system that other machines change too (NFS, SMB/CIFS, 9p,
// Ceph, AFS, Coda...), by its statfs magic number. FUSE is not counted: it
// mostly serves local disks (NTFS, exFAT), whose changes all pass here.
bool IsNetworkFileSystem(long magic);

}  // namespace kivo::library
