#pragma once

// The state both services of the device share: the capability and protocol
// texts and the machine's addresses that media links are built for. (The
// update ids live in UpdateCounters.)
//
// One per running UPnP stack: created by the UPnP thread before its chain
// runs and destroyed after the chain has ended. Only one can exist at a time.
//
// Thread-safety: the texts are fixed at creation and read from any thread;
// SetAddresses and Addresses may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/contentdirectory/didl_lite.h"

namespace kivo::net {
class NetLifetime;
}
namespace kivo::upnp {
struct DeviceStack;
}

namespace kivo::contentdirectory {

inline constexpr const char* kCapabilities = "dc:title,dc:creator,upnp:album,upnp:genre";

class ServiceState {
  public:
    // Publishes the evented variables of the device (SystemUpdateID as
    // given, the protocol infos, no connection ids). Nullptr while another
    // one lives.
    static std::unique_ptr<ServiceState> Create(
        upnp::DeviceStack& device, net::NetLifetime& lifetime, std::string sourceProtocolInfo,
        std::string sinkProtocolInfo, std::string sortCapabilities, std::string searchCapabilities,
        uint32_t systemUpdateId = 0);
    ~ServiceState();
    ServiceState(const ServiceState&) = delete;
    ServiceState& operator=(const ServiceState&) = delete;

    // Replaces the address list with a copy (network order).
    void SetAddresses(std::span<const Ipv4Address> addresses);
    std::vector<Ipv4Address> Addresses() const;

    const std::string SortCapabilities;
    const std::string SearchCapabilities;
    const std::string SourceProtocolInfo;
    const std::string SinkProtocolInfo;
    upnp::DeviceStack& Device;
    net::NetLifetime& Lifetime;

  private:
    ServiceState(upnp::DeviceStack& device, net::NetLifetime& lifetime, std::string source,
                 std::string sink, std::string sortCaps, std::string searchCaps);

    mutable std::mutex mutex_;  // guards addresses_
    std::vector<Ipv4Address> addresses_;
};

// The address list of a request: the list with the request's address first.
// If the first entry is already that address nothing changes; otherwise the
// first entry becomes the request address, and a later entry equal to it
// takes the former first address. An empty list becomes the request address
// alone.
std::vector<Ipv4Address> PutRequestAddressFirst(std::vector<Ipv4Address> addresses,
                                                Ipv4Address requestAddress);

}  // namespace kivo::contentdirectory
