#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The event chain: one loop over poll(2) that drives every network object of
// the server on one thread (the chain thread).
//
// Each pass of `Run`: every object's PreSelect, in the order the objects were
// added, adds its descriptors to the poll set and may lower the timeout; the
// chain waits in poll(2); every object's PostSelect, in the same order, reads
// the results. When the chain ends, every object's OnChainDestroy runs in the
// same order and the chain releases the objects it owns.
//
// Threading rules:
// - Run, Add and Remove: on the chain thread, or on any thread while the chain
//   is not running (before Run, after it returned). An object may remove itself
//   or others from inside its hooks.
// - Stop, Unblock and Post: any thread, at any time.
// - Hooks run on the chain thread. No exception may leave a hook; the chain
//   catches one, drops it and goes on, so a fault in one object cannot end the
//   server's network side.
namespace kivo::net {

// The descriptors one pass waits on. A handler's interest in reading, writing
// and errors on a descriptor are POLLIN, POLLOUT and POLLERR of one entry.
class NetPollSet {
  public:
    // Adds interest in `events` for fd (an fd added twice gets both masks).
    void Add(int fd, short events);
    // Returned events of fd after the wait (0 if it was not added or is quiet).
    short Revents(int fd) const;
    // Lowers the wait's timeout to at most `ms` (never raises it; negative means
    // no limit and is ignored).
    void LowerTimeout(int ms);
    // Result of poll(2) for this pass: >0 descriptors ready, 0 timeout, -1 error.
    int Result() const { return result_; }

  private:
    friend class NetChain;
    std::vector<pollfd> fds_;
    int timeoutMs_ = -1;
    int result_ = 0;
};

class NetChainObject {
  public:
    virtual ~NetChainObject() = default;
    virtual void PreSelect(NetPollSet& set) { (void)set; }
    virtual void PostSelect(const NetPollSet& set) { (void)set; }
    // Runs once when the chain ends (Run returns or the chain is destroyed
    // without running), on the thread that ends it.
    virtual void OnChainDestroy() {}
};

class NetChain {
  public:
    // The chain's own wake-up descriptor (an eventfd) is created here.
    NetChain();
    // Ends the chain if Run never did: destroy hooks, then owned objects.
    ~NetChain();
    NetChain(const NetChain&) = delete;
    NetChain& operator=(const NetChain&) = delete;

    // Adds an object the caller keeps owning (it must Remove itself before it
    // dies, or live as long as the chain).
    void Add(NetChainObject* object);
    // Adds an object the chain owns and destroys after its OnChainDestroy.
    NetChainObject* AddOwned(std::unique_ptr<NetChainObject> object);
    // Takes the object out of the chain; its hooks are not called again. An
    // owned object is destroyed.
    void Remove(NetChainObject* object);

    // Runs passes on the calling thread until Stop. Returns at once if Stop was
    // already called. Runs the destroy hooks before it returns.
    void Run();
    // Asks the loop to end after the current pass; wakes it.
    void Stop();
    // Wakes the loop so that the next pass starts now.
    void Unblock();
    // Queues fn to run on the chain thread at the start of the next pass, in the
    // order posted. Returns false (and drops fn) once the chain has ended.
    bool Post(std::function<void()> fn);

    bool IsChainThread() const;
    bool Stopped() const { return stop_.load(); }

  private:
    struct Entry {
        NetChainObject* object;
        std::unique_ptr<NetChainObject> owned;
    };
    void RunPosted();
    void End();

    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::thread::id> chainThread_{};
    std::vector<Entry> entries_;  // chain thread only
    bool iterating_ = false;      // chain thread only: removals are deferred
    bool ended_ = false;          // chain thread only

    std::mutex postMutex_;  // guards posted_ and postClosed_
    std::vector<std::function<void()>> posted_;
    bool postClosed_ = false;
};

}  // namespace kivo::net
