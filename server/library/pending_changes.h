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
// the visit: they are whole, whatever their time says. Every entry an event
// names is remembered too, up to kMostNames a folder, so that the visit of a
// folder whose every change the watch has seen need look at those entries
// alone instead of walking the whole folder again.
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
    // Names of the entries that changed: created, closed after writing,
    // moved in or away, deleted; and files a walk left to settle.
    std::set<std::string> names;
    // More entries changed than `names` keeps, or the folder itself did:
    // only a walk of the whole folder finds what changed.
    bool unnamed = false;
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

    // Names kept per folder; a folder with more changed entries is walked.
    static constexpr std::size_t kMostNames = 10000;

    PendingChanges(std::chrono::milliseconds quiet, std::chrono::milliseconds longest)
        : quiet_(quiet), longest_(longest) {}

    // An event for `folder` at `now`; `finishedName` when it said a file is
    // whole, `removal` when it said an entry was deleted or moved away. An
    // event without a name is one of the folder itself. True when the
    // folder was not waiting yet, or is due earlier now (the visit thread
    // need not wake for an event that only puts a visit later).
    bool Note(const std::string& folder, Clock::time_point now,
              const std::optional<std::string>& finishedName = std::nullopt, bool removal = false);
    // An event naming the entry `name` of `folder`; `whole` when it said
    // that file is whole. True as for Note.
    bool NoteEntry(const std::string& folder, Clock::time_point now, const std::string& name,
                   bool whole, bool removal);
    // Visit `folder` again at `at` unless events make it due earlier.
    // `revisits` is what the folder's last visit carried.
    void VisitAgain(const std::string& folder, Clock::time_point at, int revisits);
    // The same, keeping what `changes` carries: its finished names and
    // removals always, its revisits and listed time unless events came since.
    void VisitAgain(FolderChanges changes, Clock::time_point at);
    // Puts back folders whose visit could not be made, due at `at`.
    void PutBack(std::vector<FolderChanges> folders, Clock::time_point at);

    // Takes out every folder due at `now`, in path order, and those whose
    // events make them due within `early` after it (a visit asked for a
    // later time is kept to that time: its files are not settled before).
    std::vector<FolderChanges> TakeDue(Clock::time_point now, std::chrono::milliseconds early = {});
    // Takes out `folder` whether due or not (a walk is about to list it, which
    // sees every change noted so far); none when it is not waiting.
    std::optional<FolderChanges> Take(const std::string& folder);
    // When the next folder is due; none when none waits.
    std::optional<Clock::time_point> NextDue() const;
    bool Empty() const { return folders_.empty(); }
    bool Waiting(const std::string& folder) const { return folders_.count(folder) != 0; }
    std::size_t Size() const { return folders_.size(); }

  private:
    // A waiting folder: the changes it will be handed out with (`folder`
    // stays empty, the map's key names it) and what makes it due.
    struct Entry : FolderChanges {
        std::optional<Clock::time_point> firstEvent;
        Clock::time_point lastEvent;
        std::optional<Clock::time_point> visitAt;
    };
    Clock::time_point DueAt(const Entry& entry) const;
    // An event noted in the folder's entry (made when it was not waiting):
    // the entry, and when it was due before the event (none for a new one).
    struct Event {
        Entry& entry;
        std::optional<Clock::time_point> wasDue;
    };
    Event NoteEvent(const std::string& folder, Clock::time_point now, bool removal);
    // Whether the event made its folder due sooner (or waiting at all).
    bool DueSooner(const Event& event) const;
    // Keeps what `changes` carries in `entry` (VisitAgain, PutBack).
    static void Merge(Entry& entry, FolderChanges& changes);
    static void AddName(Entry& entry, const std::string& name);
    static FolderChanges ChangesOf(const std::string& folder, Entry& entry);

    const std::chrono::milliseconds quiet_;
    const std::chrono::milliseconds longest_;
    std::map<std::string, Entry> folders_;
};

}  // namespace kivo::library
