#pragma once

// The rescan timer: the one-shot timer list on the UPnP thread's event chain
// that MediaServerCore arms with the scan interval and flushes when it starts
// a pass early. The timer list itself exists only while the UPnP thread runs
// its chain (the content directory hands it over, see its Options); this
// handle, kept by the network side, outlives it, and every operation on it is
// a no-op while no list is attached.
//
// Thread-safety: every operation may be called from any thread. Callbacks run
// on the chain thread.

#include <functional>
#include <mutex>

namespace kivo::net {
class NetLifetime;
}

namespace kivo::library {

class RescanTimer {
  public:
    // Arms a one-shot timer of `seconds` (of the chain's timer unit).
    // False (and nothing armed) while no chain is attached.
    bool Add(int seconds, std::function<void()> callback);
    // Drops every armed timer.
    void Flush();
    // True while a chain's timer list is attached.
    bool Attached() const;

    // The UPnP thread attaches its timer list before the chain runs and
    // detaches it after the chain has ended, before the list is destroyed.
    void Attach(net::NetLifetime& lifetime);
    void Detach();

  private:
    // Guards lifetime_. Held around the list's calls, so that Detach waits
    // for a call under way and the list is never used after it is gone; the
    // list takes its own lock inside (this one first) and calls nothing of
    // ours.
    mutable std::mutex mutex_;
    net::NetLifetime* lifetime_ = nullptr;
};

}  // namespace kivo::library
