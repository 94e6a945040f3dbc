/*
 * Runs a device stack and drives its event subscriptions over real sockets: raw SUBSCRIBE and
 * UNSUBSCRIBE requests go in, and the NOTIFY requests that come back are collected by a sink. An
 * accepted subscription triggers an initial event with sequence number 0, and later value changes
 * count up from there. The fixture replaces the stack's tick count with a counter the test
 * advances, so subscription expiry and the event interval need no real waiting. Deliveries still
 * happen in real time, so tests wait for an expected number of events before they compare
 * contents.
 */
#include "server/upnp/gena.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "server/net/http_packet.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/upnp/event_sink.h"
#include "tests/upnp/upnp_test_util.h"

namespace kivo::upnp::test {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fields are pasted into the request as they are, so each one passed must end with its own
// CRLF. The same helper serves new subscriptions (CALLBACK) and renewals (SID).
std::string Subscribe(uint16_t port, const std::string& target, const std::string& fields) {
    return Exchange(port, "SUBSCRIBE " + target + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n" + fields +
                              "Connection: close\r\n\r\n");
}

// The result ends with CRLF, so a TIMEOUT field can be appended directly. An empty path leaves a
// URL that stops after the port.
std::string CallbackField(uint16_t sinkPort, const std::string& path = "/notify") {
    return "CALLBACK: <http://127.0.0.1:" + std::to_string(sinkPort) + path +
           ">\r\nNT: upnp:event\r\n";
}

const std::string kCd = "/MediaServer_ContentDirectory/event";
const std::string kCm = "/MediaServer_ConnectionManager/event";

// Fixture with a controllable clock, an event sink and a running stack. The declaration order
// matters: the device comes last, so it is built after the clock and the sink it uses and is
// destroyed before them.
class Gena : public ::testing::Test {
  protected:
    Gena() : device(Options()) {}
    // Called while the device member is being initialised; this works because the clock is
    // declared earlier and already exists. The lambda reads the clock through this, so a later
    // change by the test is seen at the stack's next reading.
    DeviceStackOptions Options() {
        DeviceStackOptions options = FastOptions();
        options.tickCountMs = [this] { return now.load(); };
        return options;
    }
    std::string SidOf(const std::string& response) { return HeaderValue(response, "SID"); }

    // In milliseconds. Atomic, because the test advances it while the running stack may be reading
    // it.
    std::atomic<uint64_t> now{1'000'000};
    RegistryScope registry;
    EventSink sink;
    RunningStack device;
};

TEST_F(Gena, TimeoutsAndSidNumbering) {
    struct Case {
        std::string timeout;
        std::string answered;
    };
    // The granted time is the requested one capped at 7200 seconds, and a missing or malformed
    // field also gets 7200. The last row is 2 to the power of 64, one more than 64 bits hold; it
    // must be capped like other large numbers and not wrap to 0.
    const Case cases[] = {
        {"TIMEOUT: Second-1800\r\n", "1800"},
        {"TIMEOUT: Second-99999\r\n", "7200"},
        {"TIMEOUT: Second-infinite\r\n", "7200"},
        {"TIMEOUT: Second-INFINITE\r\n", "7200"},
        {"", "7200"},
        {"TIMEOUT: 300\r\n", "7200"},
        {"TIMEOUT: Second-1-2\r\n", "7200"},
        {"TIMEOUT: Second-abc\r\n", "7200"},
        {"TIMEOUT: Second-60s\r\n", "7200"},
        {"TIMEOUT: Second--5\r\n", "7200"},
        {"TIMEOUT: Second-\r\n", "7200"},
        {"TIMEOUT: second-60\r\n", "60"},
        {"TIMEOUT: Second-7200\r\n", "7200"},
        {"TIMEOUT: Second-99999999999999999999\r\n", "7200"},
        {"TIMEOUT: Second-18446744073709551616\r\n", "7200"},
    };
    // Doubles as the expected SID number and the service selector. The fifteen rows put eight
    // subscriptions on one service and seven on the other, which keeps both below the limit of
    // ten.
    int sid = 0;
    for (const Case& c : cases) {
        // Alternate the services: the SID counter is shared.
        const std::string& target = sid % 2 == 0 ? kCd : kCm;
        std::string response =
            Subscribe(device.port, target, CallbackField(sink.Port()) + c.timeout);
        // Counted before the comparison, since the first subscription is answered with uuid:1.
        ++sid;
        EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nSERVER: " + ServerText() +
                                "\r\n"
                                "SID: uuid:" +
                                std::to_string(sid) + "\r\nTIMEOUT: Second-" + c.answered +
                                "\r\nContent-Length: 0\r\n\r\n")
            << c.timeout;
    }
}

TEST_F(Gena, Refusals) {
    struct Case {
        std::string target;
        std::string fields;
        std::string answer;
    };
    const std::string precondition =
        "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";
    // A new subscription on a target that is no event URL gets its own reason phrase. A request
    // with a SID is a renewal instead, and there an unknown SID and an unknown target both get the
    // plain Precondition Failed.
    const Case cases[] = {
        {"/MediaServer_ContentDirectory/control", CallbackField(sink.Port()),
         "HTTP/1.1 412 Invalid Service Name\r\nContent-Length: 0\r\n\r\n"},
        {kCd, "CALLBACK: <127.0.0.1/notify>\r\n", precondition},
        {kCd, "", precondition},
        {kCd, "CALLBACK: <http://media-player.local/notify>\r\n", precondition},
        // Only the subscriber's own address (127.0.0.1 here) receives events.
        {kCd, "CALLBACK: <http://10.77.0.1:" + std::to_string(sink.Port()) + "/notify>\r\n",
         precondition},
        {kCd, "CALLBACK: <http://192.0.2.1:80/>\r\n", precondition},
        {kCd, "CALLBACK: <http://127.0.0.1:65536/notify>\r\n", precondition},
        {kCd, "CALLBACK: <http://127.0.0.1:0/notify>\r\n", precondition},
        {kCd, "CALLBACK: <http://127.0.0.1:99999999999999999999/>\r\n", precondition},
        {kCd, "CALLBACK: <http://127.0.0.1:80x/>\r\n", precondition},
        {kCd, "CALLBACK: <https://127.0.0.1/notify>\r\n", precondition},
        {kCd, "CALLBACK: <http://user@127.0.0.1/notify>\r\n", precondition},
        {kCd, "SID: uuid:77\r\n", precondition},
        {"/elsewhere", "SID: uuid:1\r\n", precondition},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Subscribe(device.port, c.target, c.fields), c.answer) << c.target << c.fields;
    }
}

TEST_F(Gena, EleventhSubscriberIsRefused) {
    // The fixture's own sink is the callback here, not one that answers with errors: subscribers
    // that refuse their events make room in a full list, and the next request would then be
    // accepted.
    for (int i = 0; i < kMaxSubscribers; ++i) {
        EXPECT_THAT(Subscribe(device.port, kCd, CallbackField(sink.Port())),
                    StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    EXPECT_EQ(Subscribe(device.port, kCd, CallbackField(sink.Port())),
              "HTTP/1.1 412 Too Many Subscribers\r\nContent-Length: 0\r\n\r\n");
    // The limit counts per service, so a full ContentDirectory list leaves ConnectionManager open.
    EXPECT_THAT(Subscribe(device.port, kCm, CallbackField(sink.Port())),
                StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Gena, RenewalIsCappedAndNeedsItsService) {
    std::string sid = SidOf(Subscribe(device.port, kCm, CallbackField(sink.Port())));
    ASSERT_EQ(sid, "uuid:1");
    // Stops just before the number of seconds, so each check below adds the timeout it expects.
    const std::string renewed =
        "HTTP/1.1 200 OK\r\nSERVER: " + ServerText() + "\r\nSID: uuid:1\r\nTIMEOUT: Second-";
    EXPECT_EQ(Subscribe(device.port, kCm, "SID: uuid:1\r\nTIMEOUT: Second-99999\r\n"),
              renewed + "7200\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(
        Subscribe(device.port, kCm, "SID: uuid:1\r\nTIMEOUT: Second-99999999999999999999\r\n"),
        renewed + "7200\r\nContent-Length: 0\r\n\r\n");
    // Blanks around the SID are ignored, and a time below the cap is granted as asked.
    EXPECT_EQ(Subscribe(device.port, kCm, "SID:  uuid:1 \r\nTIMEOUT: Second-300\r\n"),
              renewed + "300\r\nContent-Length: 0\r\n\r\n");
    // The SID is still valid, but it belongs to the other service, so a renewal here finds no
    // subscriber.
    EXPECT_EQ(Subscribe(device.port, kCd, "SID: uuid:1\r\n"),
              "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(Gena, CallbackForms) {
    // Without angle brackets the whole URL counts; of several URLs the first
    // on the subscriber's own address is used.
    const std::string port = std::to_string(sink.Port());
    struct Case {
        std::string callback;
        std::string path;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + port + "/plain", "/plain"},
        {"  <http://127.0.0.1:" + port + "/a>  ", "/a"},
        {"<http://127.0.0.1:" + port + ">", "/"},
        {"<HTTP://127.0.0.1:" + port + "/case>", "/case"},
        {"<http://10.77.0.1:" + port + "/other><http://127.0.0.1:" + port + "/own>", "/own"},
        {"<http://127.0.0.1:" + port + "/first><http://127.0.0.1:" + port + "/second>", "/first"},
        {"<bogus><http://127.0.0.1:" + port + "/after-bogus>", "/after-bogus"},
    };
    // WaitFor returns the events collected so far, not just new ones, so the expected count grows
    // by one per case: the initial event of that subscription.
    size_t received = 0;
    for (const Case& c : cases) {
        // No NT field is sent, and the subscriptions are accepted all the same.
        ASSERT_THAT(Subscribe(device.port, kCd, "CALLBACK: " + c.callback + "\r\n"),
                    StartsWith("HTTP/1.1 200 OK\r\n"))
            << c.callback;
        auto events = sink.WaitFor(++received);
        // Must be an ASSERT: after a missed event, back() would look at the event of an earlier
        // case, or at an empty list.
        ASSERT_EQ(events.size(), received) << c.callback;
        EXPECT_THAT(events.back(), StartsWith("NOTIFY " + c.path +
                                              " HTTP/1.1\r\nHOST: 127.0.0.1:" + port + "\r\n"))
            << c.callback;
    }
}

TEST_F(Gena, Unsubscribe) {
    std::string sid = SidOf(Subscribe(device.port, kCd, CallbackField(sink.Port())));
    auto unsubscribe = [&](const std::string& target, const std::string& s) {
        return Exchange(device.port, "UNSUBSCRIBE " + target + " HTTP/1.1\r\nSID: " + s +
                                         "\r\nConnection: close\r\n\r\n");
    };
    const std::string invalid = "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n";
    // The two wrong targets are tried first: they must leave the subscription in place, or the
    // correct request after them would fail. Repeating that correct request then gets Invalid SID,
    // because the subscriber is gone.
    EXPECT_EQ(unsubscribe(kCm, sid), invalid);
    EXPECT_EQ(unsubscribe("/MediaServer_ContentDirectory/control", sid), invalid);
    EXPECT_EQ(unsubscribe(kCd, sid), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(unsubscribe(kCd, sid), invalid);
    EXPECT_EQ(SubscriberCount(*device.stack, EventService::kContentDirectory), 0u);
    EXPECT_EQ(Subscribe(device.port, kCd, "SID: " + sid + "\r\n"),
              "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
}

// Builds the exact bytes of a NOTIFY request. The property text lacks its first and last angle
// bracket, which the frame supplies, and several properties are passed as one text with the
// separating tags inside.
std::string Event(const std::string& path, uint16_t port, const std::string& sid, int seq,
                  const std::string& property) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset "
        "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><" +
        property + "></e:property></e:propertyset>";
    // The frame around the property text is 137 bytes long. SystemUpdateID with the value 5 makes
    // a text of 32 bytes, hence a Content-Length of 169. A change to the frame above has to change
    // this number too.
    EXPECT_EQ(body.size(), property.size() + 137);
    return "NOTIFY " + path + " HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/xml\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " + sid +
           "\r\nSEQ: " + std::to_string(seq) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Gena, InitialAndLaterEventsCountTheirSequence) {
    // Set before subscribing, because the initial event reports the values held at that time,
    // including the empty ones.
    SetSourceProtocolInfo(*device.stack, "http-get:*:*:*");
    SetSinkProtocolInfo(*device.stack, "");
    SetCurrentConnectionIDs(*device.stack, "");
    SetSystemUpdateID(*device.stack, 0);
    std::string sid =
        SidOf(Subscribe(device.port, kCm, CallbackField(sink.Port(), "/events/a b&c")));
    auto events = sink.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    // The blank and the ampersand of the callback path arrive percent-encoded in the request line.
    const std::string path = "/events/a%20b%26c";
    EXPECT_EQ(events[0],
              Event(path, sink.Port(), sid, 0,
                    "SourceProtocolInfo>http-get:*:*:*</SourceProtocolInfo></e:property>"
                    "<e:property><SinkProtocolInfo></SinkProtocolInfo></e:property><e:property>"
                    "<CurrentConnectionIDs></CurrentConnectionIDs"));
    // A later event carries just the changed variable, with its value escaped for XML.
    SetCurrentConnectionIDs(*device.stack, "1<2");
    SetSystemUpdateID(*device.stack, 5);  // another service: not sent here
    events = sink.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], Event(path, sink.Port(), sid, 1,
                               "CurrentConnectionIDs>1&lt;2</CurrentConnectionIDs"));

    // An empty callback path is requested as a single slash. The sequence starts at 0 again
    // because it is counted per subscriber, and the 5 set earlier shows up in this initial event.
    std::string cdSid = SidOf(Subscribe(device.port, kCd, CallbackField(sink.Port(), "")));
    events = sink.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], Event("/", sink.Port(), cdSid, 0, "SystemUpdateID>5</SystemUpdateID"));
}

// A source of moderated values the test fills; counts how often it is asked.
struct ModeratedFeed {
    std::mutex mutex;
    // Holds a value from Put until the source is asked; nullopt means there is nothing new.
    std::optional<ModeratedValues> next;
    int asked = 0;

    // Replaces a value that has not been fetched yet, so the source hands out the latest one.
    void Put(uint32_t id, std::string containers) {
        std::lock_guard lock(mutex);
        next = ModeratedValues{id, std::move(containers)};
    }
    // Hands each value out once: the exchange leaves nullopt behind, and further calls get nothing
    // until the next Put. Calls that find nothing are counted as well.
    ModeratedSource Source() {
        return [this]() -> std::optional<ModeratedValues> {
            std::lock_guard lock(mutex);
            ++asked;
            return std::exchange(next, std::nullopt);
        };
    }
};

TEST_F(Gena, ModeratedEventsGoOutAtMostOncePerIntervalWithTheLatestValues) {
    ModeratedFeed feed;
    SetModeratedSource(*device.stack, feed.Source());
    SetSystemUpdateID(*device.stack, 0);
    const std::string sid = SidOf(Subscribe(device.port, kCd, CallbackField(sink.Port())));
    ASSERT_EQ(sink.WaitFor(1).size(), 1u);  // the initial event

    // Nothing to tell: no event, and the interval does not start.
    NotifyModeratedChange(*device.stack);
    feed.Put(1, "13,1,7/\"A&B\",1");
    NotifyModeratedChange(*device.stack);
    auto events = sink.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], Event("/notify", sink.Port(), sid, 1,
                               "SystemUpdateID>1</SystemUpdateID></e:property><e:property>"
                               "<ContainerUpdateIDs>13,1,7/&quot;A&amp;B&quot;,1"
                               "</ContainerUpdateIDs"));

    // Within the interval the changes wait, and only the latest values go.
    feed.Put(2, "13,2");
    NotifyModeratedChange(*device.stack);
    feed.Put(3, "13,3");
    NotifyModeratedChange(*device.stack);
    // An absent event can only be shown by waiting: WaitFor gives up after 300 ms of real time and
    // returns the two known events. The test clock stands still meanwhile.
    EXPECT_EQ(sink.WaitFor(3, milliseconds(300)).size(), 2u);
    // The interval is 2000 ms on the test clock. At 1999 the change still has to wait, and one
    // more millisecond lets it go.
    now += 1999;
    NotifyModeratedChange(*device.stack);
    EXPECT_EQ(sink.WaitFor(3, milliseconds(300)).size(), 2u);
    const int askedBefore = feed.asked;
    now += 1;
    NotifyModeratedChange(*device.stack);
    events = sink.WaitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], Event("/notify", sink.Port(), sid, 2,
                               "SystemUpdateID>3</SystemUpdateID></e:property><e:property>"
                               "<ContainerUpdateIDs>13,3</ContainerUpdateIDs"));
    // Sending the event asks the source exactly once.
    EXPECT_EQ(feed.asked, askedBefore + 1);
    // A later subscriber's initial event carries the value last evented.
    const std::string later = SidOf(Subscribe(device.port, kCd, CallbackField(sink.Port(), "/b")));
    events = sink.WaitFor(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3], Event("/b", sink.Port(), later, 0, "SystemUpdateID>3</SystemUpdateID"));
}

TEST_F(Gena, ExpiredSubscriberGetsNoEventsAndIsSweptLater) {
    std::string first =
        SidOf(Subscribe(device.port, kCd, CallbackField(sink.Port()) + "TIMEOUT: Second-5\r\n"));
    ASSERT_EQ(sink.WaitFor(1).size(), 1u);
    // The subscription was granted 5 seconds, so a jump of 10 seconds puts it well past its end.
    now += 10'000;
    SetSystemUpdateID(*device.stack, 1);
    // Expiry alone does not remove the entry; it is still counted although it no longer receives
    // events.
    EXPECT_EQ(SubscriberCount(*device.stack, EventService::kContentDirectory), 1u);
    std::string second = SidOf(Subscribe(device.port, kCd, CallbackField(sink.Port())));
    // Still 1: subscribing swept the expired entry and added the new one.
    EXPECT_EQ(SubscriberCount(*device.stack, EventService::kContentDirectory), 1u);
    // Two events in total, the initial ones of both subscribers. The change to 1 was sent to
    // nobody, or there would be three.
    auto events = sink.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[1], HasSubstr("SID: " + second + "\r\n"));
    EXPECT_EQ(Subscribe(device.port, kCd, "SID: " + first + "\r\n"),
              "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(Gena, CallbackThatRefusesConnectionsIsDropped) {
    // The subscription is accepted before its callback has been tried, so the answer is a normal
    // SID even though the delivery then fails.
    std::string sid = SidOf(Subscribe(device.port, kCd, "CALLBACK: <http://127.0.0.1:1/x>\r\n"));
    ASSERT_EQ(sid, "uuid:1");
    // The web client gives up after its (shortened) retries.
    kivo::test::Eventually(
        [&] { return SubscriberCount(*device.stack, EventService::kContentDirectory) == 0; },
        milliseconds(3000));
    EXPECT_EQ(SubscriberCount(*device.stack, EventService::kContentDirectory), 0u);
    EXPECT_EQ(Subscribe(device.port, kCd, "SID: " + sid + "\r\n"),
              "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
}

// Waits (bounded) until the service has `count` subscribers.
bool WaitForCount(DeviceStack& stack, EventService service, size_t count) {
    return kivo::test::Eventually([&] { return SubscriberCount(stack, service) == count; },
                                  milliseconds(5000));
}

TEST_F(Gena, CallbackThatAnswersErrorsIsDroppedAfterAFewEvents) {
    EventSink refusing("127.0.0.1", 0, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    std::string bad = SidOf(Subscribe(device.port, kCd, CallbackField(refusing.Port())));
    std::string good = SidOf(Subscribe(device.port, kCd, CallbackField(sink.Port())));
    ASSERT_EQ(refusing.WaitFor(1).size(), 1u);  // the initial event, refused
    // The initial event already counts as the first failure, so the loop adds one fewer than the
    // limit. With a limit of 3 it would run twice, making three refused events. Before each update
    // the count must still be 2: fewer failures than the limit do not drop the subscriber.
    for (int i = 1; i < kMaxFailedDeliveries; ++i) {
        EXPECT_EQ(SubscriberCount(*device.stack, EventService::kContentDirectory), 2u);
        SetSystemUpdateID(*device.stack, static_cast<uint32_t>(i));
        // Waits for this update to arrive before the next is made, so that each one is a delivery
        // of its own.
        ASSERT_EQ(refusing.WaitFor(static_cast<size_t>(i) + 1).size(), static_cast<size_t>(i) + 1);
    }
    // The sink has seen the last request, but its error answer may still be on the way to the
    // stack, so the count is awaited and not read at once.
    EXPECT_TRUE(WaitForCount(*device.stack, EventService::kContentDirectory, 1));
    EXPECT_EQ(Subscribe(device.port, kCd, "SID: " + bad + "\r\n"),
              "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
    EXPECT_THAT(Subscribe(device.port, kCd, "SID: " + good + "\r\n"),
                StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Gena, SubscribersThatTakeNoEventsGiveWayWhenTheListIsFull) {
    // Ten subscriptions whose callback is a web server that is no event
    // receiver: every initial event is answered with an error.
    EventSink refusing("127.0.0.1", 0, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    for (int i = 0; i < kMaxSubscribers; ++i) {
        ASSERT_THAT(Subscribe(device.port, kCd, CallbackField(refusing.Port())),
                    StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    ASSERT_EQ(refusing.WaitFor(kMaxSubscribers).size(), static_cast<size_t>(kMaxSubscribers));
    // The event answers reach the stack on its next passes.
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    // The list makes room only after the stack has processed the error answers, so a refusal just
    // means it is too early. A refused attempt adds no subscriber and can be repeated; the
    // deadline ends the loop if room never appears.
    do {
        answer = Subscribe(device.port, kCd, CallbackField(sink.Port()));
    } while (answer.find("412") != std::string::npos &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(sink.WaitFor(1).size(), 1u);  // the new subscriber gets its events
}

TEST(GenaInFlight, UnsubscribeWhileAnEventIsOnItsWay) {
    RegistryScope registry;
    // A control point that takes the connection but never answers.
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    // The port was left 0 in bind, so the kernel chose one; getsockname fetches it for the
    // callback URL.
    socklen_t length = sizeof local;
    getsockname(silent, reinterpret_cast<sockaddr*>(&local), &length);
    DeviceStackOptions options = FastOptions();
    // Kept shorter than the 500 ms pause below, so the pending event has timed out before the
    // final checks.
    options.webClient.responseTimeout = milliseconds(300);
    RunningStack device(options);
    std::string sid = HeaderValue(Subscribe(device.port, kCd,
                                            "CALLBACK: <http://127.0.0.1:" +
                                                std::to_string(ntohs(local.sin_port)) + "/>\r\n"),
                                  "SID");
    // Unsubscribing succeeds at once and does not wait for the event that is still open.
    EXPECT_EQ(Exchange(device.port, "UNSUBSCRIBE " + kCd + " HTTP/1.1\r\nSID: " + sid +
                                        "\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The event gives up after its response timeout; the stack goes on serving.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(SubscriberCount(*device.stack, EventService::kContentDirectory), 0u);
    // A new subscription shows that the stack still serves, and its SID shows that the removed
    // subscriber's number is not reused.
    EXPECT_EQ(
        HeaderValue(Subscribe(device.port, kCd, "CALLBACK: <http://127.0.0.1:1/>\r\n"), "SID"),
        "uuid:2");
    device.Stop();
    close(silent);
}

TEST(GenaDefaultPort, CallbackWithoutPortUsesPort80) {
    RegistryScope registry;
    // The sink has to sit on port 80 itself, because the callbacks below name no port.
    EventSink sink(kivo::test::kTestAddress, 80);
    ASSERT_EQ(sink.Port(), 80);
    RunningStack device;
    // Subscribed from the address of the callback.
    auto subscribe = [&](const std::string& callback) {
        return Exchange(device.port,
                        "SUBSCRIBE " + kCd + " HTTP/1.1\r\nHOST: 10.77.0.1\r\nCALLBACK: " +
                            callback + "\r\nNT: upnp:event\r\nConnection: close\r\n\r\n",
                        "", std::chrono::seconds(5), kivo::test::kTestAddress);
    };
    ASSERT_THAT(subscribe("<http://10.77.0.1/notify>"), StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_THAT(subscribe("<http://10.77.0.1>"), StartsWith("HTTP/1.1 200 OK\r\n"));
    auto events = sink.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    // The HOST field names port 80 although the callback URL left it out.
    EXPECT_THAT(events[0], StartsWith("NOTIFY /notify HTTP/1.1\r\nHOST: 10.77.0.1:80\r\n"));
    EXPECT_THAT(events[1], StartsWith("NOTIFY / HTTP/1.1\r\nHOST: 10.77.0.1:80\r\n"));
}

}  // namespace
}  // namespace kivo::upnp::test
