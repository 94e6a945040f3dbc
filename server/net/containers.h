#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

// Containers with their own locks, for state that more than one thread touches
// (a streaming directory's table of active streams, a reader's pending reads).
//
// Thread-safety: every operation may be called from any thread; each takes the
// container's own mutex for its whole duration. Callbacks given to ForEach run
// under that mutex and must not call back into the same container.
namespace kivo::net {

template <class Key, class Value>
class NetDictionary {
  public:
    // Inserts or replaces; returns true when the key was new.
    bool Put(const Key& key, Value value) {
        std::lock_guard lock(mutex_);
        return entries_.insert_or_assign(key, std::move(value)).second;
    }
    // Inserts only when the key is new; returns true when it did.
    bool PutIfAbsent(const Key& key, Value value) {
        std::lock_guard lock(mutex_);
        return entries_.try_emplace(key, std::move(value)).second;
    }
    std::optional<Value> Get(const Key& key) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    bool Contains(const Key& key) const {
        std::lock_guard lock(mutex_);
        return entries_.count(key) != 0;
    }
    // Removes the key and hands its value back.
    std::optional<Value> Take(const Key& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            return std::nullopt;
        }
        Value value = std::move(it->second);
        entries_.erase(it);
        return value;
    }
    bool Remove(const Key& key) {
        std::lock_guard lock(mutex_);
        return entries_.erase(key) != 0;
    }
    size_t Size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    template <class Fn>
    void ForEach(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : entries_) {
            fn(key, value);
        }
    }
    void Clear() {
        std::map<Key, Value> old;
        {
            std::lock_guard lock(mutex_);
            old.swap(entries_);
        }
    }

  private:
    mutable std::mutex mutex_;  // guards entries_
    std::map<Key, Value> entries_;
};

template <class T>
class NetQueue {
  public:
    void Push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
    }
    std::optional<T> TryPop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    // Applies fn to the front item in place (under the lock); false when empty.
    template <class Fn>
    bool WithFront(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
            return false;
        }
        fn(items_.front());
        return true;
    }
    bool Empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }
    size_t Size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

  private:
    mutable std::mutex mutex_;  // guards items_
    std::deque<T> items_;
};

}  // namespace kivo::net
