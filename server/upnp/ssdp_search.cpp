/*
 * Filters a datagram in two stages, request line first and then header fields, gathering the
 * values in locals so that a result is returned only once both required fields have been seen.
 */
#include "server/upnp/ssdp_search.h"

#include <algorithm>

#include "server/net/http_packet.h"
#include "server/net/text_codec.h"

namespace kivo::upnp {

std::optional<SearchRequest> ReadSearchRequest(std::string_view datagram) {
    std::optional<net::HttpPacket> packet = net::ParseHttpPacket(datagram);
    if (!packet || !packet->isRequest || packet->method.compare(0, 8, "M-SEARCH") != 0) {
        return std::nullopt;
    }
    if (packet->target.empty() || packet->target[0] != '*' ||
        packet->version.compare(0, 3, "1.1") != 0) {
        return std::nullopt;
    }
    SearchRequest search;
    bool discover = false;
    // Optional so that an MX of 0, which is accepted, stays distinct from no usable MX.
    std::optional<uint32_t> mx;
    for (const auto& field : packet->fields) {
        if (net::NetStartsWithIgnoreCase(field.name, "ST")) {
            search.searchTarget = field.value;
        } else if (net::NetStartsWithIgnoreCase(field.name, "MAN")) {
            // The quotes count among the 15 characters compared, so an unquoted value leaves the
            // flag false.
            if (field.value.compare(0, 15, "\"ssdp:discover\"") == 0) {
                discover = true;
            }
        } else if (net::NetStartsWithIgnoreCase(field.name, "MX")) {
            uint32_t value = 0;
            if (!field.value.empty() && net::NetParseUInt32(field.value, value)) {
                // An MX of 120 becomes 10, while 3 stays 3.
                mx = std::min(value, kMaxSearchDelay);
            }
        }
    }
    // ST is not required here.
    if (!discover || !mx) {
        return std::nullopt;
    }
    search.mx = *mx;
    return search;
}

}  // namespace kivo::upnp
