/*
 * Drives NetChain with small hook objects that log what the loop calls, then NetLifetime, a timer
 * monitor attached to a chain. Where a test calls Run on its own thread, a hook, a posted function
 * or an earlier Stop has to end the loop, or Run would not return. The timer callbacks report
 * through a mutex-guarded event list, so a test can wait for firings made on a chain thread and
 * compare their order afterwards.
 */
#include "server/net/event_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/net/lifetime_monitor.h"
#include "tests/net/net_test_util.h"

namespace kivo::net {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records its hook calls into a shared log.
class LoggingObject : public NetChainObject {
  public:
    // Borrows fd and the log: the test closes the descriptor and owns the log. With the default of
    // -1 the object registers nothing for polling.
    LoggingObject(std::string name, std::vector<std::string>& log, int fd = -1)
        : name_(std::move(name)), log_(log), fd_(fd) {}
    void PreSelect(NetPollSet& set) override {
        log_.push_back(name_ + ".pre");
        if (fd_ >= 0) {
            set.Add(fd_, POLLIN);
        }
    }
    void PostSelect(const NetPollSet& set) override {
        log_.push_back(name_ + ".post");
        // The .post entry is already logged here, so a readable descriptor gives .post and then
        // .read. One call takes one byte, matching the single byte the tests write.
        if (fd_ >= 0 && (set.Revents(fd_) & POLLIN)) {
            char c;
            if (read(fd_, &c, 1) == 1) {
                log_.push_back(name_ + ".read");
            }
        }
    }
    void OnChainDestroy() override { log_.push_back(name_ + ".destroy"); }

  private:
    std::string name_;
    std::vector<std::string>& log_;
    int fd_;
};

TEST(NetChainTest, StopBeforeTheFirstPassRunsOnlyTheDestroyHooks) {
    NetChain chain;
    std::vector<std::string> log;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LoggingObject first("a", log);
    chain.Add(&first);
    chain.AddOwned(std::make_unique<LoggingObject>("b", log, fds[0]));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    chain.Post([&] { chain.Stop(); });
    chain.Run();
    // The stop ran before the first pass: only the destroy hooks, in order.
    EXPECT_THAT(log, ElementsAre("a.destroy", "b.destroy"));
    close(fds[0]);
    close(fds[1]);
}

TEST(NetChainTest, OnePassCallsPreThenPostInAddOrder) {
    NetChain chain;
    std::vector<std::string> log;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    LoggingObject first("a", log);
    LoggingObject second("b", log, fds[0]);
    chain.Add(&first);
    chain.Add(&second);
    // No object here lowers the timeout, so this waiting byte is what lets the poll return and
    // PostSelect run.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    class Stopper : public NetChainObject {
      public:
        explicit Stopper(NetChain& c) : chain_(c) {}
        void PostSelect(const NetPollSet&) override { chain_.Stop(); }

      private:
        NetChain& chain_;
    } stopper(chain);
    chain.Add(&stopper);
    chain.Run();
    EXPECT_THAT(
        log, ElementsAre("a.pre", "b.pre", "a.post", "b.post", "b.read", "a.destroy", "b.destroy"));
    close(fds[0]);
    close(fds[1]);
}

TEST(NetChainTest, StopFromAnotherThreadEndsABlockedLoop) {
    NetChain chain;
    std::thread runner([&] { chain.Run(); });
    std::this_thread::sleep_for(50ms);  // let it block in poll with no timeout
    chain.Stop();
    runner.join();
    EXPECT_TRUE(chain.Stopped());
    EXPECT_FALSE(chain.Post([] {}));
}

TEST(NetChainTest, AHookThatThrowsDoesNotEndTheLoop) {
    NetChain chain;
    int passes = 0;
    class Thrower : public NetChainObject {
      public:
        explicit Thrower(int& p) : passes_(p) {}
        void PreSelect(NetPollSet& set) override {
            // Both steps come before the throw: the zero timeout keeps the poll from waiting, as
            // nothing else in this test would wake it, and the count records the pass although the
            // hook fails.
            set.LowerTimeout(0);
            ++passes_;
            throw std::runtime_error("fault");
        }

      private:
        int& passes_;
    } thrower(passes);
    chain.Add(&thrower);
    class StopAfter : public NetChainObject {
      public:
        StopAfter(NetChain& c, int& p) : chain_(c), passes_(p) {}
        void PostSelect(const NetPollSet&) override {
            // PreSelect has already counted the current pass, so this sees 1, 2, then 3 and stops
            // in the third pass, which makes the final count exactly 3.
            if (passes_ >= 3) {
                chain_.Stop();
            }
        }

      private:
        NetChain& chain_;
        int& passes_;
    } stop(chain, passes);
    chain.Add(&stop);
    chain.Run();
    EXPECT_EQ(passes, 3);
}

TEST(NetChainTest, ObjectsMayRemoveThemselvesInsideAHook) {
    NetChain chain;
    std::vector<std::string> log;
    class SelfRemover : public NetChainObject {
      public:
        SelfRemover(NetChain& c, std::vector<std::string>& l) : chain_(c), log_(l) {}
        void PreSelect(NetPollSet& set) override {
            log_.push_back("pre");
            set.LowerTimeout(0);
            // Removal is the last step, because the chain owns this object and the hook should not
            // touch members afterwards.
            chain_.Remove(this);
        }
        void PostSelect(const NetPollSet&) override { log_.push_back("post"); }

      private:
        NetChain& chain_;
        std::vector<std::string>& log_;
    };
    chain.AddOwned(std::make_unique<SelfRemover>(chain, log));
    class StopOnSecondPass : public NetChainObject {
      public:
        explicit StopOnSecondPass(NetChain& c) : chain_(c) {}
        void PreSelect(NetPollSet& set) override { set.LowerTimeout(0); }
        void PostSelect(const NetPollSet&) override {
            if (++passes_ == 2) {
                chain_.Stop();
            }
        }

      private:
        NetChain& chain_;
        int passes_ = 0;
    } stop(chain);
    chain.Add(&stop);
    chain.Run();
    // A single pre means the removed object got neither the PostSelect of the same pass nor a
    // PreSelect in the second one.
    EXPECT_THAT(log, ElementsAre("pre"));
}

// --- lifetime monitor -------------------------------------------------------

class LifetimeTest : public ::testing::Test {
  protected:
    void Record(const std::string& what) {
        std::lock_guard lock(mutex_);
        events_.push_back(what);
        cv_.notify_all();
    }
    // Returns at once if n events are already there, and false if five seconds pass with fewer.
    bool WaitEvents(size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::mutex mutex_;  // guards events_
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

TEST_F(LifetimeTest, TimersFireInDueOrderThenAddOrder) {
    test::ChainThread chain;
    // Declared after the chain, so the monitor is destroyed first, while the chain it is attached
    // to still exists.
    NetLifetime lifetime(chain.chain, 20ms);
    int a = 0, b = 0, c = 0, d = 0;
    auto fire = [this](const char* name) { return [this, name](void*) { Record(name); }; };
    lifetime.Add(&a, 3, fire("a3"));
    lifetime.Add(&b, 1, fire("b1"));
    lifetime.Add(&c, 1, fire("c1"));
    lifetime.Add(&d, 0, fire("d0"));
    chain.Start();
    EXPECT_TRUE(WaitEvents(4));
    chain.Stop();  // before the monitor goes: it leaves the chain from this thread
    // d has delay 0 and goes first although it was added last; b and c share delay 1 and keep
    // their add order; a waits longest with 3.
    EXPECT_THAT(Events(), ElementsAre("d0", "b1", "c1", "a3"));
    EXPECT_EQ(lifetime.Pending(), 0u);
}

TEST_F(LifetimeTest, RemoveAndFlushRunTheDestroyHooksNotTheCallbacks) {
    test::ChainThread chain;
    NetLifetime lifetime(chain.chain, 20ms);
    int a = 0, b = 0, c = 0;
    auto fire = [this](void*) { Record("fired"); };
    auto destroy = [this](void* data) {
        Record("destroy:" + std::to_string(*static_cast<int*>(data)));
    };
    a = 1;
    b = 2;
    c = 3;
    // The chain is not started in this test, so no timer can fire and the destroy hooks run inside
    // Remove and Flush on the calling thread.
    lifetime.Add(&a, 50, fire, destroy);
    lifetime.Add(&a, 60, fire, destroy);
    lifetime.Add(&b, 50, fire, destroy);
    lifetime.Add(&c, 50, fire, destroy);
    // Both entries for a go in one call, which returns how many were dropped; a second call finds
    // none.
    EXPECT_EQ(lifetime.Remove(&a), 2);
    EXPECT_EQ(lifetime.Remove(&a), 0);
    lifetime.Flush();
    EXPECT_THAT(Events(), ElementsAre("destroy:1", "destroy:1", "destroy:2", "destroy:3"));
    EXPECT_EQ(lifetime.Pending(), 0u);
}

TEST_F(LifetimeTest, AddFromAnotherThreadWakesTheChainAndCallbackMayReArm) {
    test::ChainThread chain;
    NetLifetime lifetime(chain.chain, 10ms);
    chain.Start();
    std::this_thread::sleep_for(30ms);  // the chain now waits with no timeout
    int count = 0;
    std::thread::id chainThread;
    std::function<void(void*)> tick = [&](void* data) {
        chainThread = std::this_thread::get_id();
        if (++count < 3) {
            lifetime.Add(data, 1, tick);
        }
        // Recorded last, so once the test has seen three events, count has reached 3 and no
        // further re-arm follows.
        Record("tick");
    };
    std::thread([&] { lifetime.Add(&count, 1, tick); }).join();
    EXPECT_TRUE(WaitEvents(3));
    chain.Stop();  // before the monitor goes: it leaves the chain from this thread
    EXPECT_EQ(count, 3);
    EXPECT_NE(chainThread, std::this_thread::get_id());
}

TEST_F(LifetimeTest, PendingEntriesAreDestroyedWhenTheChainEnds) {
    int data = 9;
    {
        NetChain chain;
        NetLifetime lifetime(chain, 10ms);
        lifetime.Add(
            &data, 100, [this](void*) { Record("fired"); }, [this](void*) { Record("destroyed"); });
        // Stopping before Run lets the loop end without a pass, so the entry with delay 100 goes
        // through its destroy hook instead of firing.
        chain.Stop();
        chain.Run();
        EXPECT_THAT(Events(), ElementsAre("destroyed"));
    }
    // Monitor and chain are gone by now; the single entry shows that their destructors did not run
    // the hook a second time.
    EXPECT_THAT(Events(), ElementsAre("destroyed"));
}

}  // namespace
}  // namespace kivo::net
