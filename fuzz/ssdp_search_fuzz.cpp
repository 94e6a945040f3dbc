// Any bytes as a datagram on the SSDP port: a search is read from it or it is
// passed over, and the answer's delay stays bounded whatever MX says.

#include "fuzz/fuzz_target.h"
#include "server/upnp/ssdp_search.h"

using namespace kivo::upnp;

KIVO_FUZZ_TARGET(ssdp_search) {
    const std::string_view datagram = kivo::fuzz::Text(data, size);
    if (std::optional<SearchRequest> search = ReadSearchRequest(datagram)) {
        KIVO_FUZZ_CHECK(search->mx <= kMaxSearchDelay);
        KIVO_FUZZ_CHECK(search->searchTarget.size() < datagram.size());
    }
}
