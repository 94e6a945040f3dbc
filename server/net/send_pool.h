#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads ("kivo-send") that write file ranges to sockets for the web
// server. The event chain waits for a socket to take more and hands the write
// to the pool, so streams to several clients go out on several cores at once,
// and a file read that waits for the disk holds up one stream, not the chain.
// A job is one non-blocking write: as much as the socket takes now; the chain
// gets the connection back for the next wait.
//
// Threads start with the first job (a server that never streams a file starts
// none), at most `threads` of them, and end when the pool is destroyed, after
// the jobs already posted have run. Jobs run in the order posted, each on one
// thread; two jobs may run at once on different threads.
//
// Thread-safety: Post from any thread; destroy on a thread that is not one of
// the pool's.
namespace kivo::net {

class NetSendPool {
  public:
    explicit NetSendPool(size_t threads);
    ~NetSendPool();
    NetSendPool(const NetSendPool&) = delete;
    NetSendPool& operator=(const NetSendPool&) = delete;

    // Queues `job`. False (and the job dropped) when no thread could be started
    // to run it: the caller does the write itself.
    bool Post(std::function<void()> job);

  private:
    void Work();

    const size_t most_;
    std::mutex mutex_;  // guards jobs_, idle_, stop_ and threads_
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;  // threads waiting for a job
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kivo::net
