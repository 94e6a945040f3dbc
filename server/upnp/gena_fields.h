#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the header fields of GENA requests (SUBSCRIBE, renewal, UNSUBSCRIBE)
// as a control point sends them.
//
// Thread-safety: pure functions of their arguments; any thread.
namespace kivo::upnp {

// One delivery URL of a CALLBACK field.
struct CallbackUrl {
    uint32_t address = 0;  // IPv4, network order
    uint16_t port = 80;
    std::string path = "/";  // as written, from the first "/" after host and port
    bool operator==(const CallbackUrl&) const = default;
};

// The usable delivery URLs of a CALLBACK value, in the order given: each URL in
// angle brackets ("<http://10.0.0.5:4004/events>"), or one URL without them.
// Usable: scheme "http" (any case), a dotted IPv4 host, a port from 1 to 65535
// (80 when there is none), any path ("/" when there is none). Anything else is
// left out.
std::vector<CallbackUrl> ParseCallbackUrls(std::string_view value);

// Where the events of a new subscription go: the first usable URL of its
// CALLBACK value whose host is the subscriber's own address (`subscriber`,
// IPv4 in network order); nothing when the value names none. Events go only
// to the subscriber's own address: a callback elsewhere would let anyone on
// the network make the server send requests to any host and port.
std::optional<CallbackUrl> ParseCallback(std::string_view value, uint32_t subscriber);

// A TIMEOUT value: "Second-" (any case) and a decimal number of seconds
// (numbers beyond 64 bits saturate), or "Second-infinite" (any case), given as
// the largest value. Nothing for any other text.
std::optional<uint64_t> ParseTimeout(std::string_view value);

// An SID value ("uuid:..."), blanks around it removed; nothing when it is
// empty, longer than kMaxSidLength or holds a control byte or a blank.
inline constexpr size_t kMaxSidLength = 128;
std::optional<std::string_view> ParseSid(std::string_view value);

}  // namespace kivo::upnp
