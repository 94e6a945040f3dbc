#include "server/library/pending_changes.h"

#include <algorithm>

namespace kivo::library {

void PendingChanges::Note(const std::string& folder, Clock::time_point now,
                          const std::optional<std::string>& finishedName, bool removal) {
    Entry& entry = folders_[folder];
    if (!entry.firstEvent)
        entry.firstEvent = now;
    entry.lastEvent = now;
    entry.revisits = 0;
    entry.listedTime.reset();
    entry.removals = entry.removals || removal;
    if (finishedName)
        entry.finished.insert(*finishedName);
}

void PendingChanges::VisitAgain(const std::string& folder, Clock::time_point at, int revisits) {
    Entry& entry = folders_[folder];
    if (!entry.visitAt || at < *entry.visitAt)
        entry.visitAt = at;
    // Events since the visit make it a fresh change.
    if (!entry.firstEvent)
        entry.revisits = revisits;
}

void PendingChanges::VisitAgain(FolderChanges changes, Clock::time_point at) {
    Entry& entry = folders_[changes.folder];
    if (!entry.visitAt || at < *entry.visitAt)
        entry.visitAt = at;
    entry.finished.merge(changes.finished);
    entry.removals = entry.removals || changes.removals;
    if (!entry.firstEvent) {
        entry.revisits = changes.revisits;
        entry.listedTime = changes.listedTime;
    }
}

void PendingChanges::PutBack(std::vector<FolderChanges> folders, Clock::time_point at) {
    for (FolderChanges& changes : folders) {
        Entry& entry = folders_[changes.folder];
        if (!entry.visitAt || at < *entry.visitAt)
            entry.visitAt = at;
        entry.finished.merge(changes.finished);
        entry.removals = entry.removals || changes.removals;
        if (!entry.firstEvent) {
            entry.revisits = changes.revisits;
            entry.listedTime = changes.listedTime;
        }
    }
}

PendingChanges::Clock::time_point PendingChanges::DueAt(const Entry& entry) const {
    std::optional<Clock::time_point> due = entry.visitAt;
    if (entry.firstEvent) {
        const Clock::time_point byEvents =
            std::min(entry.lastEvent + quiet_, *entry.firstEvent + longest_);
        due = due ? std::min(*due, byEvents) : byEvents;
    }
    return *due;
}

std::vector<FolderChanges> PendingChanges::TakeDue(Clock::time_point now) {
    std::vector<FolderChanges> due;
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (DueAt(it->second) > now) {
            ++it;
            continue;
        }
        due.push_back(FolderChanges{it->first, std::move(it->second.finished), it->second.revisits,
                                    it->second.removals, it->second.listedTime});
        it = folders_.erase(it);
    }
    return due;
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
