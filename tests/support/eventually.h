#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>

// Waiting for a condition that another thread or process makes true, where
// no notification exists to wait on: bounded, and polled often enough that a
// test ends soon after the condition holds; and waiting for a descriptor,
// bounded by a deadline.
//
// Thread-safety: runs `predicate` on the calling thread only.
namespace kivo::test {

// Checks `predicate` until it holds or `limit` has passed; its last value.
inline bool Eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Waits until `fd` can be read (data, or its end) or `deadline` has passed;
// true when it can be read.
inline bool ReadableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace kivo::test
