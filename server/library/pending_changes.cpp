/*
 * Collects changes per folder until the folder is due for a visit, so that a burst of events leads
 * to one visit. Note and NoteEntry record events; VisitAgain and PutBack schedule a visit or
 * return changes that were taken. DueAt derives a folder's time from both sources, NextDue gives
 * the earliest one, and TakeDue or Take removes entries and hands them to the caller. No lock is
 * taken here, so threads sharing an object must take turns.
 */
#include "server/library/pending_changes.h"

#include <algorithm>

namespace kivo::library {

void PendingChanges::AddName(Entry& entry, const std::string& name) {
    if (entry.unnamed)
        return;
    // A name already in the set is still accepted at the limit. One more new name drops the whole
    // list, and from then on the entry only says that something in the folder changed.
    if (entry.names.size() >= kMostNames && entry.names.count(name) == 0) {
        entry.unnamed = true;
        entry.names.clear();
        return;
    }
    entry.names.insert(name);
}

PendingChanges::Event PendingChanges::NoteEvent(const std::string& folder, Clock::time_point now,
                                                bool removal) {
    auto [it, added] = folders_.try_emplace(folder);
    Entry& entry = it->second;
    // The old due time must be read before the fields below change. A new entry has neither an
    // event nor a visit time, so DueAt could not be called on it.
    Event event{entry, added ? std::nullopt : std::optional<Clock::time_point>(DueAt(entry))};
    if (!entry.firstEvent)
        entry.firstEvent = now;
    entry.lastEvent = now;
    // A new event makes this a fresh change, so what earlier visits left behind no longer counts.
    entry.revisits = 0;
    entry.listedTime.reset();
    entry.removals = entry.removals || removal;
    return event;
}

bool PendingChanges::DueSooner(const Event& event) const {
    // True for a new folder or a due time that moved forward. If quiet_ were 2 s and longest_ 10
    // s, a second event 1 s after the first moves the time from 2 s to 3 s, which gives false.
    return !event.wasDue || DueAt(event.entry) < *event.wasDue;
}

bool PendingChanges::Note(const std::string& folder, Clock::time_point now,
                          const std::optional<std::string>& finishedName, bool removal) {
    if (finishedName)
        return NoteEntry(folder, now, *finishedName, true, removal);
    const Event event = NoteEvent(folder, now, removal);
    event.entry.unnamed = true;
    event.entry.names.clear();
    return DueSooner(event);
}

bool PendingChanges::NoteEntry(const std::string& folder, Clock::time_point now,
                               const std::string& name, bool whole, bool removal) {
    const Event event = NoteEvent(folder, now, removal);
    AddName(event.entry, name);
    if (whole)
        event.entry.finished.insert(name);
    return DueSooner(event);
}

void PendingChanges::VisitAgain(const std::string& folder, Clock::time_point at, int revisits) {
    Entry& entry = folders_[folder];
    if (!entry.visitAt || at < *entry.visitAt)
        entry.visitAt = at;
    // Events since the visit make it a fresh change.
    if (!entry.firstEvent)
        entry.revisits = revisits;
}

void PendingChanges::Merge(Entry& entry, FolderChanges& changes) {
    entry.finished.merge(changes.finished);
    entry.removals = entry.removals || changes.removals;
    // Done before the names are merged, so that AddName then ignores them.
    if (changes.unnamed) {
        entry.unnamed = true;
        entry.names.clear();
    }
    for (const std::string& name : changes.names)
        AddName(entry, name);
    // Events noted since the changes were taken win over the visit's own figures.
    if (!entry.firstEvent) {
        entry.revisits = changes.revisits;
        entry.listedTime = changes.listedTime;
    }
}

void PendingChanges::VisitAgain(FolderChanges changes, Clock::time_point at) {
    Entry& entry = folders_[changes.folder];
    if (!entry.visitAt || at < *entry.visitAt)
        entry.visitAt = at;
    Merge(entry, changes);
}

void PendingChanges::PutBack(std::vector<FolderChanges> folders, Clock::time_point at) {
    for (FolderChanges& changes : folders)
        VisitAgain(std::move(changes), at);
}

PendingChanges::Clock::time_point PendingChanges::DueAt(const Entry& entry) const {
    std::optional<Clock::time_point> due = entry.visitAt;
    if (entry.firstEvent) {
        // Each event pushes the time back by quiet_, but never past longest_ after the first. With
        // 2 s and 10 s, events at 0 s and 9 s give min(11, 10) = 10 s; an earlier visitAt still
        // wins.
        const Clock::time_point byEvents =
            std::min(entry.lastEvent + quiet_, *entry.firstEvent + longest_);
        due = due ? std::min(*due, byEvents) : byEvents;
    }
    // Needs an entry with a visit time or an event; the methods that create entries set one of
    // them at once.
    return *due;
}

FolderChanges PendingChanges::ChangesOf(const std::string& folder, Entry& entry) {
    // Moves the contents out of the entry, so both callers erase it afterwards. The folder name is
    // copied because it refers to the key that goes with the entry.
    FolderChanges changes = std::move(static_cast<FolderChanges&>(entry));
    changes.folder = folder;
    return changes;
}

std::vector<FolderChanges> PendingChanges::TakeDue(Clock::time_point now,
                                                   std::chrono::milliseconds early) {
    std::vector<FolderChanges> due;
    for (auto it = folders_.begin(); it != folders_.end();) {
        const Entry& entry = it->second;
        const bool dueByEvents =
            entry.firstEvent &&
            std::min(entry.lastEvent + quiet_, *entry.firstEvent + longest_) <= now + early;
        // The early allowance covers events only. With now at 8 s and early at 1 s, changes due by
        // events at 9 s are taken, while a visit set for 9 s waits.
        if (DueAt(entry) > now && !dueByEvents) {
            ++it;
            continue;
        }
        due.push_back(ChangesOf(it->first, it->second));
        it = folders_.erase(it);
    }
    return due;
}

std::optional<FolderChanges> PendingChanges::Take(const std::string& folder) {
    auto found = folders_.find(folder);
    if (found == folders_.end())
        return std::nullopt;
    FolderChanges changes = ChangesOf(found->first, found->second);
    folders_.erase(found);
    return changes;
}

std::optional<PendingChanges::Clock::time_point> PendingChanges::NextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& [folder, entry] : folders_) {
        const Clock::time_point due = DueAt(entry);
        if (!next || due < *next)
            next = due;
    }
    return next;
}

}  // namespace kivo::library
