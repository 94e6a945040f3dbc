// Any text as the value of the CALLBACK, TIMEOUT and SID fields of a GENA
// request: each reader takes what it can use and refuses the rest, and what it
// takes is within the bounds the subscription code relies on.

#include <string_view>

#include "fuzz/fuzz_target.h"
#include "server/upnp/gena_fields.h"

using namespace kivo::upnp;

KIVO_FUZZ_TARGET(gena_fields) {
    const std::string_view value = kivo::fuzz::Text(data, size);

    for (const CallbackUrl& url : ParseCallbackUrls(value)) {
        KIVO_FUZZ_CHECK(url.port != 0);
        KIVO_FUZZ_CHECK(!url.path.empty() && url.path.front() == '/');
        KIVO_FUZZ_CHECK(url.path.size() < value.size());
    }

    (void)ParseTimeout(value);

    if (std::optional<std::string_view> sid = ParseSid(value)) {
        KIVO_FUZZ_CHECK(!sid->empty() && sid->size() <= kMaxSidLength);
        // A view into the value itself, never beyond it.
        KIVO_FUZZ_CHECK(sid->data() >= value.data() &&
                        sid->data() + sid->size() <= value.data() + value.size());
        for (char c : *sid) {
            KIVO_FUZZ_CHECK(static_cast<unsigned char>(c) > 32 && c != 127);
        }
    }
}
