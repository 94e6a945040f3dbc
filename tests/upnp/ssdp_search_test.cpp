/*
 * Feeds hand-written datagrams straight to ReadSearchRequest, with no socket involved. One test
 * expects no result for an empty datagram, a wrong start line, or a missing or malformed MAN or
 * MX; the other expects the target and a capped delay. Both build their requests through Search.
 */
#include "server/upnp/ssdp_search.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::upnp {
namespace {

// Each entry in fields must end with its own CRLF, as the one added here forms the blank line that
// closes the header.
std::string Search(const std::string& requestLine, const std::string& fields) {
    return requestLine + "\r\nHOST: 239.255.255.250:1900\r\n" + fields + "\r\n";
}

TEST(SsdpSearchTest, RefusesWhatIsNoDiscoverySearch) {
    const std::string good = "MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n";
    // 4294967296 is one more than a uint32_t holds, so it must be refused, not wrapped to 0.
    for (const std::string& datagram : {
             std::string(),
             Search("NOTIFY * HTTP/1.1", good),
             Search("M-SEARCH / HTTP/1.1", good),
             Search("M-SEARCH * HTTP/1.0", good),
             Search("HTTP/1.1 200 OK", good),
             Search("M-SEARCH * HTTP/1.1", "MX: 2\r\nST: ssdp:all\r\n"),
             Search("M-SEARCH * HTTP/1.1", "MAN: ssdp:discover\r\nMX: 2\r\n"),
             Search("M-SEARCH * HTTP/1.1", "MAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n"),
             Search("M-SEARCH * HTTP/1.1", "MAN: \"ssdp:discover\"\r\nMX: -1\r\n"),
             Search("M-SEARCH * HTTP/1.1", "MAN: \"ssdp:discover\"\r\nMX: 4294967296\r\n"),
             Search("M-SEARCH * HTTP/1.1", "MAN: \"ssdp:discover\"\r\nMX:\r\n"),
         }) {
        EXPECT_FALSE(ReadSearchRequest(datagram)) << datagram;
    }
}

TEST(SsdpSearchTest, ReadsTheTargetAndBoundsTheDelay) {
    struct Case {
        const char* mx;
        uint32_t delay;
    };
    // Values up to 10 pass unchanged; larger ones become 10.
    for (const Case& c :
         {Case{"0", 0}, Case{"3", 3}, Case{"10", 10}, Case{"120", 10}, Case{"4294967295", 10}}) {
        // Lower-case field names must be accepted too.
        auto search = ReadSearchRequest(Search(
            "M-SEARCH * HTTP/1.1",
            "man: \"ssdp:discover\"\r\nmx: " + std::string(c.mx) + "\r\nst: upnp:rootdevice\r\n"));
        ASSERT_TRUE(search) << c.mx;
        EXPECT_EQ(search->mx, c.delay);
        EXPECT_EQ(search->searchTarget, "upnp:rootdevice");
    }
}

}  // namespace
}  // namespace kivo::upnp
