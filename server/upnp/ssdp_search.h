#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An M-SEARCH request as the device reads it from an SSDP datagram.
//
// Thread-safety: a pure function of its argument; any thread.
namespace kivo::upnp {

// The longest delay a search answer waits, in seconds, whatever MX asks.
inline constexpr uint32_t kMaxSearchDelay = 10;

struct SearchRequest {
    std::string searchTarget;  // the ST value, "" without one
    uint32_t mx = 0;           // the MX value, at most kMaxSearchDelay
};

// Reads a datagram: an M-SEARCH request for "*" in HTTP 1.1, MAN
// "ssdp:discover" (in quotes) and a whole decimal MX. Nothing for anything else
// (another method, a malformed header, no MAN, no usable MX).
std::optional<SearchRequest> ReadSearchRequest(std::string_view datagram);

}  // namespace kivo::upnp
