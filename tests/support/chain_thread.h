#pragma once

#include <future>
#include <thread>
#include <utility>

#include "server/net/event_chain.h"

namespace kivo::test {

// Runs a chain on a thread of its own; the destructor stops and joins it.
// Objects that need a chain that is not running yet are made on `chain`
// before Start.
//
// Thread-safety: Start, Stop and Call from the owning thread; Call runs its
// function on the chain thread.
class ChainThread {
  public:
    ChainThread() = default;
    ~ChainThread() { Stop(); }
    ChainThread(const ChainThread&) = delete;
    ChainThread& operator=(const ChainThread&) = delete;

    void Start() {
        thread_ = std::thread([this] { chain.Run(); });
    }
    void Stop() {
        chain.Stop();
        if (thread_.joinable())
            thread_.join();
    }
    // Runs fn on the chain thread and waits for it.
    template <class Fn>
    auto Call(Fn&& fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::forward<Fn>(fn));
        auto result = task.get_future();
        chain.Post([&task] { task(); });
        return result.get();
    }

    net::NetChain chain;

  private:
    std::thread thread_;
};

}  // namespace kivo::test
