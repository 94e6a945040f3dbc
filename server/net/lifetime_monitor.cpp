/*
 * Keeps timers in a list sorted by due time and leaves the waiting to the chain's poll. PreSelect
 * turns the front entry's due time into the poll timeout, and PostSelect fires what has come due.
 * Entries leave the list under the lock, and their callbacks or destroy hooks run after it is
 * released, so these may call the monitor again.
 */
#include "server/net/lifetime_monitor.h"

#include <algorithm>
#include <vector>

namespace kivo::net {

NetLifetime::NetLifetime(NetChain& chain, std::chrono::milliseconds unit)
    : chain_(chain), unit_(unit) {
    chain_.Add(this);
}

NetLifetime::~NetLifetime() {
    // Once the chain has ended, the destructor no longer touches it.
    if (inChain_) {
        chain_.Remove(this);
    }
    Flush();
}

void NetLifetime::Add(void* data, int seconds, Callback callback, Destroy destroy) {
    if (seconds < 0) {
        seconds = 0;
    }
    {
        std::lock_guard lock(mutex_);
        Entry entry{data, Clock::now() + unit_ * seconds, nextOrder_++, std::move(callback),
                    std::move(destroy)};
        // Keep the list sorted by due time; equal times keep the order of adding.
        auto it =
            std::upper_bound(entries_.begin(), entries_.end(), entry.due,
                             [](Clock::time_point due, const Entry& e) { return due < e.due; });
        entries_.insert(it, std::move(entry));
    }
    // The chain may be asleep on an older, longer timeout: if it waits 30 seconds and this entry
    // is due in 5, it must compute its wait again.
    chain_.Unblock();
}

int NetLifetime::Remove(void* data) {
    std::list<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Taken before the splice, which moves the node to the other list; stepping on from it
            // afterwards would walk the wrong list.
            auto next = std::next(it);
            if (it->data == data) {
                removed.splice(removed.end(), entries_, it);
            }
            it = next;
        }
    }
    for (auto& entry : removed) {
        if (entry.destroy) {
            entry.destroy(entry.data);
        }
    }
    return static_cast<int>(removed.size());
}

void NetLifetime::Flush() {
    std::list<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        removed.swap(entries_);
    }
    for (auto& entry : removed) {
        if (entry.destroy) {
            entry.destroy(entry.data);
        }
    }
}

size_t NetLifetime::Pending() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void NetLifetime::PreSelect(NetPollSet& set) {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) {
        return;
    }
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
    // entry was due.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(entries_.front().due - Clock::now());
    // An overdue entry gives a negative wait, which LowerTimeout would ignore, so it is raised to
    // 0.
    set.LowerTimeout(static_cast<int>(std::max<int64_t>(0, wait.count())));
}

void NetLifetime::PostSelect(const NetPollSet& set) {
    (void)set;
    // Take the due entries out first: a callback may add (re-arm) or remove.
    std::list<Entry> due;
    {
        std::lock_guard lock(mutex_);
        // The time is read once, so an entry that a callback adds again with 0 seconds waits for
        // the next pass.
        auto now = Clock::now();
        auto end = entries_.begin();
        while (end != entries_.end() && end->due <= now) {
            ++end;
        }
        due.splice(due.end(), entries_, entries_.begin(), end);
    }
    for (auto& entry : due) {
        if (entry.callback) {
            try {
                entry.callback(entry.data);
            } catch (...) {
                // A failing timer callback must not stop the others.
            }
        }
    }
}

void NetLifetime::OnChainDestroy() {
    inChain_ = false;
    Flush();
}

}  // namespace kivo::net
