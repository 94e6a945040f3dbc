/*
 * Checks that the local address list holds the addresses of interfaces that are up, leaves out
 * loopback and stops at its cap, and that the watcher calls back when an address or a link
 * changes. The tests alter real interfaces with ip commands, so what one adds it must take away
 * again for the next. Each watcher is built before the chain thread starts and destroyed on that
 * thread.
 */
#include "server/net/local_addresses.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/net/net_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"

namespace kivo::net {
namespace {

using namespace std::chrono_literals;

// Gives the address in network byte order, the form the list is compared in. A text inet_pton
// refuses leaves the zeroed struct, so the result is then 0.
uint32_t Address(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// The test namespace has lo and kv0 (10.77.0.1) only.
TEST(LocalAddressesTest, ListsUpInterfacesWithoutLoopback) {
    EXPECT_THAT(NetGetLocalAddresses(), ::testing::ElementsAre(Address(kivo::test::kTestAddress)));
    EXPECT_EQ(NetFormatAddress(Address("192.168.1.20")), "192.168.1.20");
}

TEST(LocalAddressesTest, HoldsAtMostSevenAddresses) {
    // The eight added addresses and the one kv0 already has make nine, more than the cap.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(
            kivo::test::RunIp("addr add 10.77.0." + std::to_string(10 + i) + "/24 dev kv0"));
    }
    auto addresses = NetGetLocalAddresses();
    for (int i = 0; i < 8; ++i) {
        kivo::test::RunIp("addr del 10.77.0." + std::to_string(10 + i) + "/24 dev kv0");
    }
    EXPECT_EQ(addresses.size(), kMaxLocalAddresses);
    EXPECT_EQ(addresses.front(), Address(kivo::test::kTestAddress));
}

TEST(AddressWatcherTest, ReportsAnAddedAndARemovedAddressOnTheChainThread) {
    test::ChainThread chain;
    std::atomic<int> changes{0};
    std::atomic<bool> onChainThread{true};
    std::unique_ptr<NetAddressWatcher> watcher;
    watcher = std::make_unique<NetAddressWatcher>(chain.chain, [&] {
        // The flag is combined with its old value, so a later call on the chain thread does not
        // hide an earlier one on another thread.
        onChainThread = onChainThread && chain.chain.IsChainThread();
        ++changes;
    });
    ASSERT_TRUE(watcher->Valid());
    chain.Start();
    auto waitFor = [&](int n) {
        return kivo::test::Eventually([&] { return changes.load() >= n; });
    };
    ASSERT_TRUE(kivo::test::AddVethAddress("kvw", "10.79.0.1/24"));
    EXPECT_TRUE(waitFor(1));
    // One change may cause several callbacks, so the next wait counts from here and not from a
    // fixed number.
    int afterAdd = changes.load();
    ASSERT_TRUE(kivo::test::RemoveVeth("kvw"));
    EXPECT_TRUE(waitFor(afterAdd + 1));
    EXPECT_TRUE(onChainThread.load());
    chain.Call([&] {
        watcher.reset();
        return 0;
    });
}

// An address given to an interface while it is down joins the list only when
// the interface comes up; that is a link message, not an address message.
TEST(AddressWatcherTest, ReportsAnInterfaceComingUp) {
    ASSERT_TRUE(kivo::test::RunIp("link add kvu type veth peer name kvup"));
    ASSERT_TRUE(kivo::test::RunIp("addr add 10.80.0.1/24 dev kvu"));
    test::ChainThread chain;
    std::atomic<int> changes{0};
    std::unique_ptr<NetAddressWatcher> watcher =
        std::make_unique<NetAddressWatcher>(chain.chain, [&] { ++changes; });
    chain.Start();
    ASSERT_TRUE(kivo::test::RunIp("link set kvu up"));
    kivo::test::Eventually([&] { return changes.load() > 0; });
    EXPECT_GT(changes.load(), 0);
    EXPECT_EQ(NetGetLocalAddresses().size(), 2u);
    kivo::test::RemoveVeth("kvu");
    chain.Call([&] {
        watcher.reset();
        return 0;
    });
}

}  // namespace
}  // namespace kivo::net
