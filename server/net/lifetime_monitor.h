#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "server/net/event_chain.h"

// The lifetime monitor: one-shot timers in whole seconds on an event chain.
//
// An entry is (data, seconds, callback, destroy). When its time has come the
// callback runs once with the data on the chain thread and the entry is gone
// (the callback owns the data from then on; destroy is not called). Entries
// that are removed or flushed, or still pending when the chain ends, get their
// destroy hook instead (if one was given). Entries due at the same time fire in
// the order they were added.
//
// Threading rules: Add, Remove and Flush may be called from any thread (Add
// wakes the chain). Callbacks and destroy hooks run on the chain thread, except
// for the destroy hooks run by Remove/Flush, which run on the caller's thread,
// after the monitor's lock is released. Construct and destroy the monitor on the
// chain thread or while the chain is not running.
namespace kivo::net {

class NetLifetime : public NetChainObject {
  public:
    using Callback = std::function<void(void* data)>;
    using Destroy = std::function<void(void* data)>;

    // `unit` is the length of one "second"; tests shorten it.
    explicit NetLifetime(NetChain& chain, std::chrono::milliseconds unit = std::chrono::seconds(1));
    ~NetLifetime() override;
    NetLifetime(const NetLifetime&) = delete;
    NetLifetime& operator=(const NetLifetime&) = delete;

    void Add(void* data, int seconds, Callback callback, Destroy destroy = nullptr);
    // Removes every pending entry with this data; returns how many.
    int Remove(void* data);
    // Removes every pending entry.
    void Flush();
    size_t Pending() const;

    void PreSelect(NetPollSet& set) override;
    void PostSelect(const NetPollSet& set) override;
    void OnChainDestroy() override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        void* data;
        Clock::time_point due;
        uint64_t order;
        Callback callback;
        Destroy destroy;
    };

    NetChain& chain_;
    const std::chrono::milliseconds unit_;
    mutable std::mutex mutex_;  // guards entries_ and nextOrder_
    std::list<Entry> entries_;  // sorted by (due, order)
    uint64_t nextOrder_ = 0;
    bool inChain_ = true;  // chain thread only
};

}  // namespace kivo::net
