#pragma once

// The rescan timer: the one-shot timer list on the event chain that the
// library arms with the scan interval and flushes when it starts a pass
// early. The timer list itself exists only while the UPnP thread runs its
// chain; this handle outlives it, and every operation on it is a no-op while
// no chain is attached.
//
// Thread-safety: every operation may be called from any thread. Callbacks run
// on the chain thread.

#include <functional>
#include <mutex>

namespace kivo::net {
class NetLifetime;
}

namespace kivo::contentdirectory {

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
    mutable std::mutex mutex_;  // guards lifetime_; held around the list's calls
    net::NetLifetime* lifetime_ = nullptr;
};

}  // namespace kivo::contentdirectory
