#pragma once

#include <netinet/in.h>

#include <string>

#include "server/net/event_chain.h"

// SSDP of the device: the multicast group 239.255.255.250:1900 joined on every
// local IPv4 address, NOTIFY ssdp:alive at start and periodically, ssdp:byebye
// at start and at the end, and the delayed answers to M-SEARCH.
//
// Threading rules: chain thread only (the timers fire on the chain thread too).
// A failure to set up SSDP at all (the port-1900 socket, a receive error) ends
// the process with exit status 1. A datagram that cannot be sent on one
// address (a firewall rule, a link that went down, a VPN) only skips that
// address, with a warning in the log; the device goes on serving the others.
namespace kivo::upnp {

struct DeviceStack;

inline constexpr const char* kSsdpGroup = "239.255.255.250";
inline constexpr uint16_t kSsdpPort = 1900;

// One accepted M-SEARCH waiting for its delay.
struct PendingSearchReply {
    std::string searchTarget;
    DeviceStack* stack = nullptr;
    sockaddr_in requester{};
};

// The periodic announcement of one advertisement kind (1 to 5).
struct PeriodicAnnouncement {
    DeviceStack* stack = nullptr;
    int kind = 0;
};

void SetUpSsdp(DeviceStack& stack, int notifyInterval);
void SsdpPreSelect(DeviceStack& stack, net::NetPollSet& set);
void SsdpPostSelect(DeviceStack& stack, const net::NetPollSet& set);
// Lifetime-monitor callbacks; they take over the record.
void SendSearchReply(PendingSearchReply* reply);
void SendPeriodicAlive(PeriodicAnnouncement* announcement);
// All five kinds, twice, on every address.
void SendAliveSet(DeviceStack& stack);
void SendByebyeSet(DeviceStack& stack);
// Closes the sending sockets and opens them again on the current addresses.
void ReopenAddressSockets(DeviceStack& stack);
void CloseSsdpSockets(DeviceStack& stack);

// Message texts of one kind, from the given local address.
std::string FormatAlive(const DeviceStack& stack, int kind, uint32_t address);
std::string FormatByebye(const DeviceStack& stack, int kind);
std::string FormatSearchResponse(const DeviceStack& stack, int kind, uint32_t address);

// Ends the process with exit status 1 after the trace line.
[[noreturn]] void FailNetworkSetUp(const char* trace);

}  // namespace kivo::upnp
