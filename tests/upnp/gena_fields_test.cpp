/*
 * Checks how the CALLBACK, TIMEOUT and SID fields of event subscriptions are parsed, using tables
 * of raw field text and expected results. ParseCallbackUrls yields a list of usable URLs, while
 * ParseCallback takes the same kind of text and picks the one URL whose host is the subscriber's
 * address. Text that cannot be used gives an empty list or nullopt. A failing row prints its
 * input, which identifies it within the loop.
 */
#include "server/upnp/gena_fields.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <limits>

namespace kivo::upnp {
namespace {

// inet_pton stores the address in network byte order and it is returned unswapped, so hosts and
// subscriber addresses are compared in that order.
uint32_t Address(const char* dotted) {
    in_addr in{};
    inet_pton(AF_INET, dotted, &in);
    return in.s_addr;
}

TEST(ParseCallbackUrlsTest, UsableUrlsInTheirOrder) {
    struct Case {
        const char* value;
        std::vector<CallbackUrl> urls;
    };
    const uint32_t a = Address("10.0.0.5");
    const uint32_t b = Address("192.168.1.7");
    // A bad entry drops only itself: in the row with the bogus entry, the URLs before and after it
    // both survive, in order. An unclosed bracket lets the URL run to the end of the text. A value
    // with no opening bracket is taken whole, so its trailing bracket stays in the path.
    const Case cases[] = {
        // Unusable: no http scheme, no dotted IPv4 host, a port out of range.
        {"", {}},
        {"<>", {}},
        {"10.0.0.5/notify", {}},
        {"<10.0.0.5/notify>", {}},
        {"<https://10.0.0.5/notify>", {}},
        {"<http://player.local/notify>", {}},
        {"<http://10.0.0/notify>", {}},
        {"<http://010.0.0.5/notify>", {}},
        {"<http://user@10.0.0.5/notify>", {}},
        {"<http://10.0.0.5:0/>", {}},
        {"<http://10.0.0.5:65536/>", {}},
        {"<http://10.0.0.5:123456/>", {}},
        {"<http://10.0.0.5:99999999999999999999/>", {}},
        {"<http://10.0.0.5:-1/>", {}},
        {"<http://10.0.0.5:80a/>", {}},
        {"<http://[::1]:80/>", {}},
        // Usable forms.
        {"<http://10.0.0.5>", {{a, 80, "/"}}},
        {"<http://10.0.0.5:>", {{a, 80, "/"}}},
        {"<http://10.0.0.5:65535>", {{a, 65535, "/"}}},
        {"<http://10.0.0.5:4004/evt?x=1>", {{a, 4004, "/evt?x=1"}}},
        {"http://10.0.0.5:4004/evt", {{a, 4004, "/evt"}}},
        {"http://10.0.0.5:4004/evt>", {{a, 4004, "/evt>"}}},
        {"  <HTTP://10.0.0.5/a b>  ", {{a, 80, "/a b"}}},
        {"<http://10.0.0.5/a><bogus><http://192.168.1.7:81/b>", {{a, 80, "/a"}, {b, 81, "/b"}}},
        {"<http://10.0.0.5/unclosed", {{a, 80, "/unclosed"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseCallbackUrls(c.value), c.urls) << c.value;
    }
}

// Events may go only to the subscriber's own address, whatever else the
// field names first.
TEST(ParseCallbackTest, TheFirstUsableUrlOnTheSubscribersOwnAddress) {
    struct Case {
        const char* value;
        std::optional<CallbackUrl> url;
    };
    const uint32_t own = Address("10.0.0.5");
    const Case cases[] = {
        {"", std::nullopt},
        {"<http://192.168.1.7:4004/evt>", std::nullopt},      // another host
        {"<http://10.0.0.50:4004/evt>", std::nullopt},        // only alike
        {"<https://10.0.0.5:4004/evt>", std::nullopt},        // unusable
        {"<http://0.0.0.0:4004/evt>", std::nullopt},          // any address is not ours
        {"<http://255.255.255.255:4004/evt>", std::nullopt},  // nor is broadcast
        {"<http://10.0.0.5:4004/evt>", CallbackUrl{own, 4004, "/evt"}},
        {"http://10.0.0.5", CallbackUrl{own, 80, "/"}},
        {"<http://192.168.1.7/a><http://10.0.0.5:81/b>", CallbackUrl{own, 81, "/b"}},
        {"<http://10.0.0.5:80a/a><http://10.0.0.5/b>", CallbackUrl{own, 80, "/b"}},
        {"<http://10.0.0.5/a><http://10.0.0.5/b>", CallbackUrl{own, 80, "/a"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseCallback(c.value, own), c.url) << c.value;
    }
}

TEST(ParseTimeoutTest, SecondsInfiniteOrNothing) {
    // Infinite is the largest 64-bit value, 18446744073709551615. That number written out
    // therefore gives the same result, and larger ones saturate to it instead of wrapping.
    constexpr uint64_t kInfinite = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* value;
        std::optional<uint64_t> seconds;
    };
    const Case cases[] = {
        {"Second-1800", 1800},
        {"second-0", 0},
        {" SECOND-60 ", 60},
        {"Second-infinite", kInfinite},
        {"Second-INFINITE", kInfinite},
        {"Second-18446744073709551615", kInfinite},
        {"Second-99999999999999999999999", kInfinite},
        {"Second-", std::nullopt},
        {"Second--5", std::nullopt},
        {"Second-+5", std::nullopt},
        {"Second-60s", std::nullopt},
        {"Second-1-2", std::nullopt},
        {"Second 60", std::nullopt},
        {"300", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseTimeout(c.value), c.seconds) << c.value;
    }
}

TEST(ParseSidTest, PrintableTextWithoutBlanks) {
    EXPECT_EQ(ParseSid("uuid:12"), "uuid:12");
    EXPECT_EQ(ParseSid("  uuid:12\t"), "uuid:12");
    // A blank inside the text, DEL (0x7f) and a control character each spoil the whole SID; blanks
    // at the ends are merely trimmed.
    for (const char* bad : {"", "   ", "uuid: 12", "uuid:\x7f", "uuid:\x01"}) {
        EXPECT_EQ(ParseSid(bad), std::nullopt) << bad;
    }
    // The limit is inclusive: kMaxSidLength characters pass unchanged, and one more gives nullopt,
    // not a shortened SID.
    EXPECT_EQ(ParseSid(std::string(kMaxSidLength, 'u')), std::string(kMaxSidLength, 'u'));
    EXPECT_EQ(ParseSid(std::string(kMaxSidLength + 1, 'u')), std::nullopt);
}

}  // namespace
}  // namespace kivo::upnp
