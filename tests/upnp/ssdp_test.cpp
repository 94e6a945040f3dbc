/*
 * Runs a device stack against real UDP sockets on test network addresses and checks what it sends.
 * The search tests multicast a request built by MSearch and compare the replies, while the
 * announcement tests listen on port 1900 from before the stack starts until after it stops. The
 * order of kTypes is the shared yardstick: replies and byebye sets are expected in that order, and
 * kind n of the formatters stands at index n - 1. The last tests cover an address that cannot send
 * and a port that is already taken.
 */
#include "server/upnp/ssdp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/support/netns.h"
#include "tests/upnp/upnp_test_util.h"

namespace kivo::upnp::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Must stay above kTypes, which copies it while being built: objects at namespace scope in one
// file are initialized in the order they are defined.
const std::string kUuid = std::string("uuid:") + kTestUdn;

// The NT or ST of each advertisement kind.
const std::vector<std::string> kTypes{"upnp:rootdevice", kUuid,
                                      "urn:schemas-upnp-org:device:MediaServer:1",
                                      "urn:schemas-upnp-org:service:ContentDirectory:1",
                                      "urn:schemas-upnp-org:service:ConnectionManager:1"};

// The defaults give a valid search. An empty argument leaves its header out altogether instead of
// sending it without a value, so MSearch("ssdp:all", "") has no MX line.
std::string MSearch(const std::string& st, const std::string& mx = "1",
                    const std::string& man = "\"ssdp:discover\"",
                    const std::string& requestLine = "M-SEARCH * HTTP/1.1") {
    std::string text = requestLine + "\r\nHOST: 239.255.255.250:1900\r\n";
    if (!man.empty()) {
        text += "MAN: " + man + "\r\n";
    }
    if (!mx.empty()) {
        text += "MX: " + mx + "\r\n";
    }
    if (!st.empty()) {
        text += "ST: " + st + "\r\n";
    }
    return text + "\r\n";
}

// Gives one value per datagram in order of arrival, so comparing the result with a list checks the
// count and the order together.
std::vector<std::string> Field(const std::vector<UdpSocket::Datagram>& datagrams,
                               const std::string& name) {
    std::vector<std::string> values;
    for (const auto& d : datagrams) {
        values.push_back(HeaderValue(d.text, name));
    }
    return values;
}

// Members are destroyed in reverse order: the client goes first, then the device, and the registry
// outlives both.
class SsdpSearch : public ::testing::Test {
  protected:
    // Returns the expected replies plus at most one surplus datagram, so a caller that compares
    // the whole list fails on too many replies as well as on too few.
    std::vector<UdpSocket::Datagram> Search(const std::string& text, size_t expected,
                                            milliseconds limit = milliseconds(1500)) {
        // EXPECT is used since the ASSERT macros work only in functions that return void.
        EXPECT_TRUE(client.SendMulticast(text, kivo::test::kTestAddress));
        auto replies = client.Receive(expected, limit);
        // A short look for anything beyond what was expected.
        for (auto& extra : client.Receive(1, milliseconds(250))) {
            replies.push_back(std::move(extra));
        }
        return replies;
    }
    RegistryScope registry;
    RunningStack device;
    UdpSocket client;
};

TEST_F(SsdpSearch, SearchTargetsAndTheKindsTheyGet) {
    struct Case {
        std::string st;
        std::vector<std::string> types;
    };
    // The "1x" entry is still answered, and the reply carries the device's own type ending in
    // ":1", not the text that was asked for. For ssdp:all the five kinds must come in the order of
    // kTypes.
    const Case cases[] = {
        {"upnp:rootdevice", {kTypes[0]}},
        {kUuid, {kTypes[1]}},
        {"urn:schemas-upnp-org:device:MediaServer:1", {kTypes[2]}},
        {"urn:schemas-upnp-org:service:ContentDirectory:1", {kTypes[3]}},
        {"urn:schemas-upnp-org:service:ConnectionManager:1", {kTypes[4]}},
        {"urn:schemas-upnp-org:service:ConnectionManager:1x", {kTypes[4]}},
        {"ssdp:all", kTypes},
    };
    for (const Case& c : cases) {
        auto replies = Search(MSearch(c.st), c.types.size());
        EXPECT_THAT(Field(replies, "ST"), ElementsAreArray(c.types)) << c.st;
    }
}

TEST_F(SsdpSearch, ResponseText) {
    auto replies = Search(MSearch(kUuid, "0"), 1, milliseconds(500));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].from, kivo::test::kTestAddress);
    // The whole text is compared, so the order of the headers and the empty EXT line are fixed
    // too.
    EXPECT_EQ(replies[0].text,
              "HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.1:" + std::to_string(device.port) +
                  "/\r\nEXT:\r\nSERVER: " + ServerText() +
                  "\r\n"
                  "USN: " +
                  kUuid + "\r\nCACHE-CONTROL: max-age=1800\r\nST: " + kUuid + "\r\n\r\n");
}

TEST_F(SsdpSearch, RequestsThatGetNoAnswer) {
    // "ssdp:Discover" differs from the accepted value only in the case of one letter, which is
    // enough for the request to be ignored.
    const std::string ignored[] = {
        MSearch("ssdp:all", "1", ""),
        MSearch("ssdp:all", "1", "ssdp:discover"),
        MSearch("ssdp:all", "1", "\"ssdp:Discover\""),
        MSearch("ssdp:all", ""),
        MSearch("ssdp:all", "abc"),
        MSearch("ssdp:all", "-1"),
        MSearch("ssdp:all", "1", "\"ssdp:discover\"", "M-SEARCH * HTTP/1.0"),
        MSearch("ssdp:all", "1", "\"ssdp:discover\"", "M-SEARCH / HTTP/1.1"),
        MSearch("ssdp:all", "1", "\"ssdp:discover\"", "NOTIFY * HTTP/1.1"),
        MSearch("uuid:BBBBBBBBBBBBBBBBBBB"),
        MSearch("urn:schemas-upnp-org:service:ContentDirectory:"),
        MSearch(""),
        "not a request at all\r\n\r\n",
    };
    // All of these go out without waiting in between; the one valid search below then shows
    // whether any of them was answered.
    for (const std::string& text : ignored) {
        ASSERT_TRUE(client.SendMulticast(text, kivo::test::kTestAddress));
    }
    // Answered at once; anything the requests above had earned would come too.
    auto replies = Search(MSearch("upnp:rootdevice", "0"), 1, milliseconds(700));
    EXPECT_THAT(Field(replies, "ST"), ElementsAreArray({std::string("upnp:rootdevice")}));
}

TEST_F(SsdpSearch, LargeMxIsCappedAtTenSeconds) {
    // Timers of this stack tick in tenths of a second: ten ticks is one second.
    auto start = Clock::now();
    // A cap of 10 means at most ten ticks, or one second, and the bound below adds 100 ms of
    // slack. Uncapped, 30 could take up to three seconds.
    auto replies = Search(MSearch("upnp:rootdevice", "30"), 1, milliseconds(2000));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_LT(replies[0].at - start, milliseconds(1100));
}

TEST(SsdpTwoAddresses, EveryAddressAnswersWithItsOwnLocation) {
    // The address has to exist before the stack is created, as that is when the list of local
    // addresses is read.
    ASSERT_TRUE(kivo::test::AddVethAddress("kv1", "10.78.0.1/24"));
    {
        RegistryScope registry;
        RunningStack device;
        UdpSocket client;
        ASSERT_TRUE(client.SendMulticast(MSearch("ssdp:all", "3"), kivo::test::kTestAddress));
        // One request earns five kinds from each of two addresses, hence ten replies.
        auto replies = client.Receive(10, milliseconds(1500));
        ASSERT_EQ(replies.size(), 10u);
        EXPECT_TRUE(client.Receive(1, milliseconds(250)).empty());
        std::map<std::string, std::vector<std::string>> byAddress;
        for (const auto& reply : replies) {
            EXPECT_EQ(HeaderValue(reply.text, "LOCATION"),
                      "http://" + reply.from + ":" + std::to_string(device.port) + "/");
            // Grouping by sender checks the order within each address while leaving open how the
            // two sets interleave.
            byAddress[reply.from].push_back(HeaderValue(reply.text, "ST"));
        }
        EXPECT_THAT(byAddress["10.77.0.1"], ElementsAreArray(kTypes));
        EXPECT_THAT(byAddress["10.78.0.1"], ElementsAreArray(kTypes));
    }
    kivo::test::RemoveVeth("kv1");
}

// A listener on the SSDP port that hears the device's multicasts.
class SsdpAnnouncements : public ::testing::Test {
  protected:
    // The listener joins here, before a test body creates its device. That is why the device is no
    // member of this fixture: its first byebye messages would otherwise be missed.
    void SetUp() override {
        ASSERT_TRUE(listener.Bound());
        ASSERT_TRUE(listener.Join(kivo::test::kTestAddress));
    }
    RegistryScope registry;
    // The stack needs port 1900 as well, so this socket must not claim it exclusively; the last
    // test shows what happens then.
    UdpSocket listener{"0.0.0.0", 1900};
};

TEST_F(SsdpAnnouncements, StartUpSequenceAndByebyeAtTheEnd) {
    DeviceStackOptions options = FastOptions();
    options.startupSilence = milliseconds(300);
    auto device = std::make_unique<RunningStack>(options);
    auto messages = listener.Receive(20, milliseconds(3000));
    ASSERT_EQ(messages.size(), 20u);
    std::vector<std::string> expected;
    // The byebye set goes out twice as a whole (kinds 1 to 5, then 1 to 5 again), whereas each
    // alive message is doubled on the spot (1, 1, 2, 2 and so on). Ten of each make the 20
    // messages.
    for (int round = 0; round < 2; ++round) {
        for (int kind = 1; kind <= 5; ++kind) {
            expected.push_back(FormatByebye(*device->stack, kind));
        }
    }
    uint32_t address = htonl(0x0A4D0001);
    for (int kind = 1; kind <= 5; ++kind) {
        expected.push_back(FormatAlive(*device->stack, kind, address));
        expected.push_back(FormatAlive(*device->stack, kind, address));
    }
    std::vector<std::string> texts;
    for (const auto& m : messages) {
        texts.push_back(m.text);
    }
    // The expected texts come from the stack's own formatters, so this proves the sequence; the
    // literal texts below pin the wording.
    EXPECT_THAT(texts, ElementsAreArray(expected));
    // Message 9 is the last byebye and message 10 the first alive, so the startup silence of 300
    // ms lies between them, checked with 50 ms to spare.
    EXPECT_GE(messages[10].at - messages[9].at, milliseconds(250));

    EXPECT_EQ(texts[0],
              "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\nUSN: " +
                  kUuid + "::upnp:rootdevice\r\nNT: upnp:rootdevice\r\nContent-Length: 0\r\n\r\n");
    // Index 12 is the first alive of kind 2: ten byebyes, then the pair of kind 1.
    EXPECT_EQ(texts[12],
              "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.77.0.1:" + std::to_string(device->port) +
                  "/\r\nHOST: 239.255.255.250:1900\r\nSERVER: " + ServerText() +
                  "\r\nNTS: ssdp:alive\r\nUSN: " + kUuid +
                  "\r\nCACHE-CONTROL: max-age=1800\r\nNT: " + kUuid + "\r\n\r\n");

    device->Stop();
    auto farewell = listener.Receive(10, milliseconds(500));
    EXPECT_TRUE(listener.Receive(1, milliseconds(100)).empty());
    ASSERT_EQ(farewell.size(), 10u);
    // Two full sets again, so index 7 is expected to be kTypes[2].
    for (size_t i = 0; i < farewell.size(); ++i) {
        EXPECT_EQ(HeaderValue(farewell[i].text, "NTS"), "ssdp:byebye");
        EXPECT_EQ(HeaderValue(farewell[i].text, "NT"), kTypes[i % 5]);
    }
}

TEST_F(SsdpAnnouncements, EachKindIsRenewedOnItsOwnTimer) {
    // Interval 8: each kind again after 2 or 3 ticks of 100 ms.
    RunningStack device(FastOptions(), 8);
    // Start-up takes 20 of these, ten byebyes and ten alives; the rest leaves room for renewals.
    auto messages = listener.Receive(40, milliseconds(1500));
    std::map<std::string, int> alivePerType;
    for (const auto& m : messages) {
        if (HeaderValue(m.text, "NTS") == "ssdp:alive") {
            EXPECT_EQ(HeaderValue(m.text, "CACHE-CONTROL"), "max-age=8");
            alivePerType[HeaderValue(m.text, "NT")] += 1;
        }
    }
    // A type that was never announced reads as 0 from the map and fails the check.
    for (const std::string& type : kTypes) {
        EXPECT_GE(alivePerType[type], 4) << type;  // the first pair and at least one renewal
    }
}

TEST(SsdpFailures, AddressThatCannotSendIsSkippedAndTheDeviceServesOn) {
    ASSERT_TRUE(kivo::test::AddVethAddress("kv1", "10.78.0.1/24"));
    {
        RegistryScope registry;
        UdpSocket listener{"0.0.0.0", 1900};
        ASSERT_TRUE(listener.Join(kivo::test::kTestAddress));
        net::test::ChainThread chain;
        DeviceStack* stack =
            CreateDeviceStack(chain.chain, "x", kTestUdn, "0000001", 1800, 0, FastOptions());
        // Makes sure the second address is really in the list; without it there would be no
        // failing send to skip.
        ASSERT_EQ(stack->localAddresses.size(), 2u);
        // The second address's link goes away after the address list was
        // read: every datagram sent there fails, as behind a firewall rule.
        ASSERT_TRUE(kivo::test::RunIp("link set kv1 down"));
        chain.Start();
        // The start-up sets go out on the first address and the device answers.
        auto messages = listener.Receive(20, milliseconds(3000));
        // 20 is the full start-up sequence of a single address.
        EXPECT_EQ(messages.size(), 20u);
        for (const auto& m : messages) {
            EXPECT_EQ(m.from, kivo::test::kTestAddress);
        }
        UdpSocket client;
        ASSERT_TRUE(
            client.SendMulticast(MSearch("upnp:rootdevice", "0"), kivo::test::kTestAddress));
        EXPECT_EQ(client.Receive(1, milliseconds(1500)).size(), 1u);
        // The web server must be unaffected by the failed sends as well.
        EXPECT_THAT(Exchange(GetWebServerPort(*stack), "GET / HTTP/1.0\r\n\r\n"),
                    StartsWith("HTTP/1.1 200 OK\r\n"));
        chain.Stop();  // the byebye set fails on that address too, and is skipped
    }
    kivo::test::RemoveVeth("kv1");
}

TEST(SsdpFailures, PortHeldByAnotherProgramEndsTheProcess) {
    UdpSocket holder("0.0.0.0", 1900, /*reuse=*/false);
    ASSERT_TRUE(holder.Bound());
    // The fast style forks at this point, so the child finds the port held. The threadsafe style
    // would run the test again from its start in a new process, where binding the holder would
    // fail.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The chain is never started, so the exit has to come from creating the stack.
    EXPECT_EXIT(
        {
            net::NetChain chain;
            CreateDeviceStack(chain, "x", kTestUdn, "0000001", 1800, 0, FastOptions());
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kivo::upnp::test
