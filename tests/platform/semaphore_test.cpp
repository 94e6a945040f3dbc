/*
 * Checks a counting semaphore given a starting count and a maximum. The single-threaded tests pin
 * down the count at which a release or an acquire is refused. The threaded ones show that a
 * release reaches a waiting thread and that a count of one keeps two threads apart.
 */
#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

TEST(SemaphoreTest, ReleaseBeyondTheMaximumIsRefusedAndChangesNothing) {
    Semaphore lock(1, 64);
    // From 1, 63 releases reach 64 and the next is refused; exactly 64 acquires then succeed.
    for (int i = 1; i < 64; ++i)
        ASSERT_TRUE(lock.Release()) << i;
    EXPECT_FALSE(lock.Release());
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(lock.TryAcquire()) << i;
    EXPECT_FALSE(lock.TryAcquire());
}

TEST(SemaphoreTest, CountOfOneActsAsALock) {
    Semaphore lock(1, 1);
    EXPECT_FALSE(lock.Release());
    EXPECT_TRUE(lock.TryAcquire());
    EXPECT_FALSE(lock.TryAcquire());
    EXPECT_FALSE(lock.TryAcquireFor(5ms));
    EXPECT_TRUE(lock.Release());
    EXPECT_TRUE(lock.TryAcquireFor(5ms));
}

TEST(SemaphoreTest, AcquireWaitsForARelease) {
    Semaphore wake(0, 64);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        wake.Acquire();
        woke = true;
    });
    // Holds even if the waiter has not started yet, as nothing has been released.
    EXPECT_FALSE(woke.load());
    ASSERT_TRUE(wake.Release());
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_FALSE(wake.TryAcquire());
}

TEST(SemaphoreTest, TimedAcquireTakesALaterRelease) {
    Semaphore wake(0, 1);
    std::thread releaser([&] { wake.Release(); });
    EXPECT_TRUE(wake.TryAcquireFor(10s));
    releaser.join();
}

TEST(SemaphoreTest, GuardsACounterAcrossThreads) {
    Semaphore lock(1, 64);
    // A plain int: overlapping increments could lose updates and end below 20000.
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            lock.Acquire();
            ++counter;
            lock.Release();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
}

}  // namespace
}  // namespace kivo::platform
