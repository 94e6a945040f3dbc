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
    platform::Trace("IP Address Monitor looking for changes\n");
    const std::vector<uint32_t> current = net::NetGetLocalAddresses();
    {
        std::lock_guard lock(mutex_);
        if (current == addresses_) {
            return;
        }
        addresses_ = current;
    }
    platform::Trace("IP Address Monitor detected changes\n");
    // Only the chain thread writes the list, so the changes are told in the
    // order they were seen even without the lock.
    if (callback_) {
        callback_(current);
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
