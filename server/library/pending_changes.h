#pragma once

// The folders the watcher has seen change, gathered until they are due for a
// visit, so that a copy of many files into a folder costs a few visits of it
// rather than one per file.
//
// A folder is due once no event has come for it for `quiet`, or `longest`
// after its first event not yet visited, whichever is first: a folder that
// keeps changing is still visited in time. A folder may also be asked to be
// visited again at a later time (a file still being written, a folder time
// too recent to keep): then it is due at that time, or earlier when events
// come. Files closed after writing or moved in are remembered by name until
// the visit: they are whole, whatever their time says.
//
// Thread-safety: none; the watcher guards it with its own lock.

#include <time.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::library {

// One folder due for a visit.
struct FolderChanges {
    std::string folder;  // catalog form
    // Names of files closed after writing or moved in, and of folders moved
    // in (whose files were written elsewhere).
    std::set<std::string> finished;
    // How many visits in a row were asked again without an event between
    // (0 for a folder that changed since its last visit).
    int revisits = 0;
    // An entry of the folder was deleted or moved away: the visit looks for
    // rows whose files are gone.
    bool removals = false;
    // The folder's last walk found every entry catalogued but the folder's
    // time too recent to keep, and no event has come since: the time it had
    // then. The visit need not walk it again while the time is the same.
    std::optional<struct timespec> listedTime;
};

class PendingChanges {
  public:
    using Clock = std::chrono::steady_clock;

    PendingChanges(std::chrono::milliseconds quiet, std::chrono::milliseconds longest)
        : quiet_(quiet), longest_(longest) {}

    // An event for `folder` at `now`; `finishedName` when it said a file is
    // whole, `removal` when it said an entry was deleted or moved away.
    void Note(const std::string& folder, Clock::time_point now,
              const std::optional<std::string>& finishedName = std::nullopt, bool removal = false);
    // Visit `folder` again at `at` unless events make it due earlier.
    // `revisits` is what the folder's last visit carried.
    void VisitAgain(const std::string& folder, Clock::time_point at, int revisits);
    // The same, keeping what `changes` carries: its finished names and
    // removals always, its revisits and listed time unless events came since.
    void VisitAgain(FolderChanges changes, Clock::time_point at);
    // Puts back folders whose visit could not be made, due at `at`.
    void PutBack(std::vector<FolderChanges> folders, Clock::time_point at);

    // Takes out every folder due at `now`, in path order.
    std::vector<FolderChanges> TakeDue(Clock::time_point now);
    // When the next folder is due; none when none waits.
    std::optional<Clock::time_point> NextDue() const;
    bool Empty() const { return folders_.empty(); }
    std::size_t Size() const { return folders_.size(); }

  private:
    struct Entry {
        std::optional<Clock::time_point> firstEvent;
        Clock::time_point lastEvent;
        std::optional<Clock::time_point> visitAt;
        std::set<std::string> finished;
        int revisits = 0;
        bool removals = false;
        std::optional<struct timespec> listedTime;
    };
    Clock::time_point DueAt(const Entry& entry) const;

    const std::chrono::milliseconds quiet_;
    const std::chrono::milliseconds longest_;
    std::map<std::string, Entry> folders_;
};

}  // namespace kivo::library
