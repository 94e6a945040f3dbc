/*
 * Keeps a count between zero and a maximum under one mutex: the acquiring calls take one from it,
 * waiting or not, and Release adds one and wakes a waiter.
 */
#include "platform/semaphore.h"

namespace kivo::platform {

Semaphore::Semaphore(int initial, int maximum) : count_(initial), maximum_(maximum) {}

void Semaphore::Acquire() {
    std::unique_lock lock(mutex_);
    // The test runs again after each wake-up, as another thread may have taken the count first.
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool Semaphore::TryAcquireFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return count_ > 0; }))
        return false;
    --count_;
    return true;
}

bool Semaphore::TryAcquire() {
    std::lock_guard lock(mutex_);
    if (count_ <= 0)
        return false;
    --count_;
    return true;
}

bool Semaphore::Release() {
    {
        std::lock_guard lock(mutex_);
        if (count_ >= maximum_)
            return false;
        ++count_;
    }
    cv_.notify_one();
    return true;
}

}  // namespace kivo::platform
