/*
 * Changes the addresses of the test namespace with ip commands and checks what follows from it.
 * The first test watches the monitor alone: its callback stores each reported list in Reports,
 * where the test thread waits for it. The second wires the monitor to a running device and listens
 * on the network for the announcements and search replies. Both add a second veth pair, kv1,
 * beside kv0 and remove it again before they end.
 */
#include "server/upnp/address_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "server/net/local_addresses.h"
#include "tests/support/netns.h"
#include "tests/upnp/upnp_test_util.h"

namespace kivo::upnp::test {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

std::vector<std::string> Dotted(const std::vector<uint32_t>& addresses) {
    std::vector<std::string> texts;
    for (uint32_t address : addresses) {
        texts.push_back(net::NetFormatAddress(address));
    }
    return texts;
}

// Collects what the monitor reports.
class Reports {
  public:
    // The returned function keeps a pointer to this object, so Reports must outlive the monitor
    // that calls it.
    AddressChangeCallback Callback() {
        return [this](const std::vector<uint32_t>& addresses) {
            std::lock_guard lock(mutex_);
            lists_.push_back(Dotted(addresses));
            cv_.notify_all();
        };
    }
    // Returns a copy of everything reported so far, also when the limit passes first, so callers
    // must check the size themselves.
    std::vector<std::vector<std::string>> WaitFor(size_t count,
                                                  milliseconds limit = milliseconds(3000)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return lists_.size() >= count; });
        return lists_;
    }

  private:
    std::mutex mutex_;  // guards lists_
    std::condition_variable cv_;
    std::vector<std::vector<std::string>> lists_;
};

TEST(AddressMonitor, ReportsRealChangesOnly) {
    net::test::ChainThread chain;
    Reports reports;
    auto monitor = StartAddressMonitor(chain.chain, reports.Callback());
    chain.Start();
    EXPECT_THAT(Dotted(monitor->CurrentAddresses()), ElementsAre("10.77.0.1"));

    ASSERT_TRUE(kivo::test::AddVethAddress("kv1", "10.78.0.1/24"));
    auto lists = reports.WaitFor(1);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_THAT(lists[0], ElementsAre("10.77.0.1", "10.78.0.1"));

    // A change the IPv4 list does not show (loopback) reports nothing.
    ASSERT_TRUE(kivo::test::RunIp("addr add 127.0.0.2/8 dev lo"));
    // Had the loopback change been reported, that list would sit at index 1 with both addresses,
    // and the check of lists[1] below would fail.
    ASSERT_TRUE(kivo::test::RemoveVeth("kv1"));
    lists = reports.WaitFor(2);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_THAT(lists[1], ElementsAre("10.77.0.1"));
    // Waits for a third report that must not come: the call runs into its 200 ms limit and still
    // finds two lists.
    EXPECT_EQ(reports.WaitFor(3, milliseconds(200)).size(), 2u);

    chain.Stop();
    StopAddressMonitor(monitor);
    EXPECT_EQ(monitor, nullptr);
}

// Joins the SSDP group on an interface by its index (it may have no address yet).
bool JoinByIndex(int fd, const char* interfaceName) {
    ip_mreqn membership{};
    inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
    // ip_mreqn takes an interface index where ip_mreq needs an address, which kv1 does not have at
    // this point.
    membership.imr_ifindex = static_cast<int>(if_nametoindex(interfaceName));
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
}

TEST(AddressChange, DeviceAnnouncesOnEveryAddressAndAnswersFromIt) {
    RegistryScope registry;
    UdpSocket listener("0.0.0.0", 1900);
    ASSERT_TRUE(listener.Join(kivo::test::kTestAddress));
    ASSERT_TRUE(kivo::test::RunIp("link add kv1 type veth peer name kv1p"));
    ASSERT_TRUE(kivo::test::RunIp("link set kv1 up") && kivo::test::RunIp("link set kv1p up"));
    // Joined before the address is added, or the first announcements sent through kv1 could be
    // missed.
    ASSERT_TRUE(JoinByIndex(listener.Fd(), "kv1"));

    RunningStack device;
    std::unique_ptr<AddressMonitor> monitor;
    device.Call([&] {
        // The link under test: an address change seen by the monitor makes the stack announce
        // itself again.
        monitor = StartAddressMonitor(device.chain, [&](const std::vector<uint32_t>&) {
            NotifyInterfacesChanged(*device.stack);
        });
    });
    // Takes the start-up messages off the socket, so that the next 20 received belong to the
    // address change.
    ASSERT_EQ(listener.Receive(20, milliseconds(2000)).size(), 20u);  // the start-up sequence

    ASSERT_TRUE(kivo::test::RunIp("addr add 10.78.0.1/24 dev kv1"));
    auto alive = listener.Receive(20, milliseconds(2000));
    ASSERT_EQ(alive.size(), 20u);
    std::map<std::string, int> perLocation;
    for (const auto& m : alive) {
        EXPECT_EQ(HeaderValue(m.text, "NTS"), "ssdp:alive");
        perLocation[HeaderValue(m.text, "LOCATION")] += 1;
    }
    std::string port = std::to_string(device.port);
    // Ten messages for each of the two addresses make up the 20. The old address is announced
    // again along with the new one.
    EXPECT_EQ(perLocation["http://10.77.0.1:" + port + "/"], 10);
    EXPECT_EQ(perLocation["http://10.78.0.1:" + port + "/"], 10);

    UdpSocket client;
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
        "MX: 1\r\nST: upnp:rootdevice\r\n\r\n";
    // One search sent through kv0 brings a reply from each device address, in the order of the
    // address list.
    ASSERT_TRUE(client.SendMulticast(search, kivo::test::kTestAddress));
    auto replies = client.Receive(2, milliseconds(1000));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].from, "10.77.0.1");
    EXPECT_EQ(replies[1].from, "10.78.0.1");

    // Taking the address away again leaves the device answering from the rest.
    ASSERT_TRUE(kivo::test::RemoveVeth("kv1"));
    ASSERT_TRUE(client.SendMulticast(search, kivo::test::kTestAddress));
    // Still asks for two replies, so that one sent from the removed address would be noticed.
    replies = client.Receive(2, milliseconds(700));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].from, "10.77.0.1");

    device.Stop();
    StopAddressMonitor(monitor);
}

}  // namespace
}  // namespace kivo::upnp::test
