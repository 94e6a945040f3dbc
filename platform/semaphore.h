#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A counting semaphore with a maximum, as the server's locks and wake-ups
// use it (initial 1 and maximum 64 makes a lock). A release past the maximum
// is refused and changes nothing.
//
// Thread-safety: every member may be called from any thread.
namespace kivo::platform {

class Semaphore {
  public:
    Semaphore(int initial, int maximum);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Acquire();
    // False if the count stayed zero for the whole timeout.
    bool TryAcquireFor(std::chrono::milliseconds timeout);
    bool TryAcquire();
    // False (and nothing changes) when the count is already at the maximum.
    bool Release();

  private:
    std::mutex mutex_;  // guards count_
    std::condition_variable cv_;
    int count_;
    const int maximum_;
};

}  // namespace kivo::platform
