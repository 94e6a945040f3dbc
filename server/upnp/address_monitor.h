#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/net/event_chain.h"
#include "server/net/local_addresses.h"

// Watches the machine's IPv4 address list and reports each real change (a
// different list, not merely a kernel message) to one callback.
//
// Threading rules: StartAddressMonitor on the thread that will run the chain,
// before Run or on the chain thread; the callback runs on the chain thread.
// StopAddressMonitor after the chain has returned (or on the chain thread), and
// before the chain object is destroyed.
namespace kivo::upnp {

// Receives the new list (network order, at most 7), valid during the call.
// It runs without the monitor's lock: it may ask CurrentAddresses.
using AddressChangeCallback = std::function<void(const std::vector<uint32_t>& addresses)>;

class AddressMonitor {
  public:
    AddressMonitor(net::NetChain& chain, AddressChangeCallback callback);
    ~AddressMonitor();
    AddressMonitor(const AddressMonitor&) = delete;
    AddressMonitor& operator=(const AddressMonitor&) = delete;

    // The completion of one notification: re-read, compare, report.
    void OnAddressListChange();
    std::vector<uint32_t> CurrentAddresses() const;

  private:
    const AddressChangeCallback callback_;  // set at construction
    mutable std::mutex mutex_;              // guards addresses_
    std::vector<uint32_t> addresses_;
    std::unique_ptr<net::NetAddressWatcher> watcher_;
};

std::unique_ptr<AddressMonitor> StartAddressMonitor(net::NetChain& chain,
                                                    AddressChangeCallback callback);
void StopAddressMonitor(std::unique_ptr<AddressMonitor>& monitor);

}  // namespace kivo::upnp
