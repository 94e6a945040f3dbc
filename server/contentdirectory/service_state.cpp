/*
 * Keeps the values that both services read and publishes the evented ones when the object is
 * created. Create claims a process-wide flag, builds the object and then publishes from it; the
 * destructor gives the flag back, so Create succeeds again only after that. The address list goes
 * in and out as a copy under the mutex, and PutRequestAddressFirst reorders such a copy without a
 * lock.
 */
#include "server/contentdirectory/service_state.h"

#include <atomic>
#include <utility>

#include "server/upnp/gena.h"

namespace kivo::contentdirectory {
namespace {
std::atomic<bool> serviceStateLives{false};
}  // namespace

std::unique_ptr<ServiceState> ServiceState::Create(
    upnp::DeviceStack& device, net::NetLifetime& lifetime, std::string sourceProtocolInfo,
    std::string sinkProtocolInfo, std::string sortCapabilities, std::string searchCapabilities,
    uint32_t systemUpdateId) {
    // The exchange sets the flag and yields its former value in one step, so of two simultaneous
    // calls just one gets past.
    if (serviceStateLives.exchange(true))
        return nullptr;
    std::unique_ptr<ServiceState> state(new ServiceState(
        device, lifetime, std::move(sourceProtocolInfo), std::move(sinkProtocolInfo),
        std::move(sortCapabilities), std::move(searchCapabilities)));
    upnp::SetSystemUpdateID(device, systemUpdateId);
    // Reads the member, since the parameter was moved from above.
    upnp::SetSourceProtocolInfo(device, state->SourceProtocolInfo);
    upnp::SetSinkProtocolInfo(device, state->SinkProtocolInfo);
    upnp::SetCurrentConnectionIDs(device, "");
    return state;
}

ServiceState::ServiceState(upnp::DeviceStack& device, net::NetLifetime& lifetime,
                           std::string source, std::string sink, std::string sortCaps,
                           std::string searchCaps)
    : SortCapabilities(std::move(sortCaps)),
      SearchCapabilities(std::move(searchCaps)),
      SourceProtocolInfo(std::move(source)),
      SinkProtocolInfo(std::move(sink)),
      Device(device),
      Lifetime(lifetime) {}

ServiceState::~ServiceState() {
    serviceStateLives.store(false);
}

void ServiceState::SetAddresses(std::span<const Ipv4Address> addresses) {
    std::lock_guard lock(mutex_);
    addresses_.assign(addresses.begin(), addresses.end());
}

std::vector<Ipv4Address> ServiceState::Addresses() const {
    std::lock_guard lock(mutex_);
    return addresses_;
}

std::vector<Ipv4Address> PutRequestAddressFirst(std::vector<Ipv4Address> addresses,
                                                Ipv4Address requestAddress) {
    if (addresses.empty()) {
        addresses.push_back(requestAddress);
        return addresses;
    }
    if (addresses.front() == requestAddress)
        return addresses;
    // With A, B, C and request address C the result is C, B, A: the two swap places. With an
    // unlisted D it is D, B, C, and A drops out.
    const Ipv4Address formerFirst = addresses.front();
    addresses.front() = requestAddress;
    for (size_t i = 1; i < addresses.size(); ++i) {
        if (addresses[i] == requestAddress) {
            addresses[i] = formerFirst;
            break;
        }
    }
    return addresses;
}

}  // namespace kivo::contentdirectory
