/*
 * Keeps the last known list of local addresses and, when a watcher on the chain signals an address
 * event, reads the list again and passes it to the callback only if it differs.
 */
#include "server/upnp/address_monitor.h"

#include "platform/trace.h"

namespace kivo::upnp {

AddressMonitor::AddressMonitor(net::NetChain& chain, AddressChangeCallback callback)
    : callback_(std::move(callback)), addresses_(net::NetGetLocalAddresses()) {
    watcher_ = std::make_unique<net::NetAddressWatcher>(chain, [this] { OnAddressListChange(); });
}

AddressMonitor::~AddressMonitor() {
    // The watcher goes first so that no completion runs into a half-gone monitor.
    watcher_.reset();
}

void AddressMonitor::OnAddressListChange() {
    std::lock_guard lock(mutex_);
    platform::Trace("IP Address Monitor looking for changes\n");
    std::vector<uint32_t> current = net::NetGetLocalAddresses();
    // Order counts in this comparison: the same two addresses swapped are a change.
    if (current == addresses_) {
        return;
    }
    platform::Trace("IP Address Monitor detected changes\n");
    addresses_ = std::move(current);
    if (callback_) {
        // mutex_ is still held here, so the callback must not call CurrentAddresses, which locks
        // it again.
        callback_(addresses_);
    }
}

std::vector<uint32_t> AddressMonitor::CurrentAddresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

std::unique_ptr<AddressMonitor> StartAddressMonitor(net::NetChain& chain,
                                                    AddressChangeCallback callback) {
    return std::make_unique<AddressMonitor>(chain, std::move(callback));
}

void StopAddressMonitor(std::unique_ptr<AddressMonitor>& monitor) {
    monitor.reset();
}

}  // namespace kivo::upnp
