/*
 * Keeps the event subscriptions of the two services and sends them the changes of the evented
 * values. A subscribe request adds or renews a record in the list of its service; a setter stores
 * its value under the subscriber lock, releases it, and NotifySubscribers then queues a NOTIFY for
 * the subscribers that have not expired. The web client reports the outcome to OnEventDelivered,
 * which may drop the record. The lock is not recursive: helpers such as SendEvent expect it to be
 * held, while NotifySubscribers and OnEventDelivered take it themselves. Moderated changes only
 * set a flag, which a later chain pass turns into an event.
 */
#include "server/upnp/gena.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/trace.h"
#include "server/net/local_addresses.h"
#include "server/net/text_codec.h"
#include "server/net/web_client.h"
#include "server/upnp/device_stack.h"
#include "server/upnp/gena_fields.h"

namespace kivo::upnp {
namespace {

constexpr std::string_view kContentDirectoryEvent = "/MediaServer_ContentDirectory/event";
constexpr std::string_view kConnectionManagerEvent = "/MediaServer_ConnectionManager/event";

// Same length and the same bytes after the first character.
bool TargetMatches(std::string_view target, std::string_view path) {
    return target.size() == path.size() && target.substr(1) == path.substr(1);
}

// An unknown target gives no service, and the three request paths each turn that into a 412
// answer.
std::optional<EventService> ServiceOf(std::string_view target) {
    if (TargetMatches(target, kContentDirectoryEvent)) {
        return EventService::kContentDirectory;
    }
    if (TargetMatches(target, kConnectionManagerEvent)) {
        return EventService::kConnectionManager;
    }
    return std::nullopt;
}

// The reference leads into the stack itself, so the caller must hold subscriberMutex for as long
// as it uses the list.
std::list<std::shared_ptr<Subscriber>>& ListOf(DeviceStack& stack, EventService service) {
    return service == EventService::kContentDirectory ? stack.contentDirectorySubscribers
                                                      : stack.connectionManagerSubscribers;
}

// The value of the field whose name is exactly `name`, without regard to case.
const std::string* Field(const net::HttpPacket& request, std::string_view name) {
    // When a field occurs twice, the first one counts. The pointer leads into the request and is
    // valid only as long as that is.
    for (const auto& field : request.fields) {
        if (field.name.size() == name.size() && net::NetEqualsIgnoreCase(field.name, name)) {
            return &field.value;
        }
    }
    return nullptr;
}

// Whole seconds, rounded down: 12999 ms gives 12. Expiry times are stored on the same scale, so
// they compare directly with this value.
int64_t NowSeconds(DeviceStack& stack) {
    return static_cast<int64_t>(stack.options.tickCountMs() / 1000);
}

// The duration granted for the request's TIMEOUT field: what it asks for, at
// most kMaxSubscriptionSeconds, which is also the answer to no field, to
// "infinite" and to a value that does not parse.
long GrantedSeconds(const net::HttpPacket& request) {
    const std::string* timeout = Field(request, "Timeout");
    std::optional<uint64_t> asked = timeout ? ParseTimeout(*timeout) : std::nullopt;
    // The limit is checked on the unsigned 64-bit value, before the cast to long, so a huge
    // request cannot turn into a negative duration.
    if (!asked || *asked > static_cast<uint64_t>(kMaxSubscriptionSeconds)) {
        return kMaxSubscriptionSeconds;
    }
    return static_cast<long>(*asked);
}

void SendRaw(net::NetWebConnection& connection, std::string text) {
    net::NetWebServer_SendRaw(connection, std::move(text), true);
}

// New subscriptions and renewals both end here. The duration sent is the granted one, which may be
// shorter than what was asked for, so the subscriber has to time its renewal by this answer.
void Accept(net::NetWebConnection& connection, const std::string& sid, long duration) {
    SendRaw(connection, "HTTP/1.1 200 OK" + ServerLine() + "\r\nSID: " + sid +
                            "\r\nTIMEOUT: Second-" + std::to_string(duration) +
                            "\r\nContent-Length: 0\r\n\r\n");
}

std::string Dotted(uint32_t address) {
    return net::NetFormatAddress(address);
}

// Takes a subscriber out of its list; caller holds the lock.
void RemoveFromList(DeviceStack& stack, const std::shared_ptr<Subscriber>& subscriber) {
    // Only a subscriber still in its list holds the list's reference; one that
    // already left (UNSUBSCRIBE while events were on their way) must not give
    // it up twice.
    if (ListOf(stack, subscriber->service).remove(subscriber) > 0) {
        // Since C++20 list::remove returns how many elements it erased; the pointers are compared
        // by identity, so this is one or zero.
        subscriber->references -= 1;
    }
}

// Leaves out the first opening bracket and the last closing bracket, because the frame in
// SendEvent supplies both. The value is inserted as it is, so the caller must have escaped it.
std::string PropertyText(std::string_view name, std::string_view value) {
    std::string text(name);
    text += ">";
    text += value;
    text += "</";
    text += name;
    return text;
}

// Reads the stored values, so the caller must hold the lock. They were escaped when set; a value
// not set yet gives an empty element. Like PropertyText, the text lacks its outermost two
// brackets.
std::string InitialProperties(DeviceStack& stack, EventService service) {
    if (service == EventService::kContentDirectory) {
        return PropertyText("SystemUpdateID", stack.systemUpdateId);
    }
    return "SourceProtocolInfo>" + stack.sourceProtocolInfo +
           "</SourceProtocolInfo></e:property><e:property><SinkProtocolInfo>" +
           stack.sinkProtocolInfo +
           "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>" +
           stack.currentConnectionIds + "</CurrentConnectionIDs";
}

// Drops the expired subscribers of a list and, when it is still full, those
// whose deliveries fail; true when a new one fits. Caller holds the lock.
bool MakeRoom(std::list<std::shared_ptr<Subscriber>>& list, int64_t now) {
    // Erasing gives up the list's reference only. A record with events still on their way lives on
    // through the pointers their callbacks hold, and its count reaches zero with the last report.
    auto sweep = [&](auto&& gone) {
        for (auto it = list.begin(); it != list.end();) {
            if (gone(**it)) {
                (*it)->references -= 1;
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    };
    // A subscription is still good in the second it expires: with expiry 1300 it stays at 1300 and
    // goes at 1301. NotifySubscribers draws the line at the same place.
    sweep([now](const Subscriber& s) { return s.expiry < now; });
    if (list.size() >= static_cast<size_t>(kMaxSubscribers)) {
        // Subscribers that do not take their events give way to one that may.
        sweep([](const Subscriber& s) { return s.failedDeliveries > 0; });
    }
    return list.size() < static_cast<size_t>(kMaxSubscribers);
}

// The initial event goes out one timer second after the answer. A control
// point that learns the SID from the answer on its own main loop (GUPnP)
// drops a NOTIFY that overtakes it, and would never see the initial values.
void ScheduleInitialEvent(DeviceStack& stack, const std::shared_ptr<Subscriber>& subscriber) {
    DeviceStack* raw = &stack;
    // A weak pointer, so that the waiting timer does not keep a record alive that has been removed
    // meanwhile.
    std::weak_ptr<Subscriber> weak = subscriber;
    const EventService which = subscriber->service;
    // NewSubscription calls this with the subscriber lock held and the callback takes that lock,
    // so the callback must run later, not inside Add.
    stack.lifetime->Add(subscriber.get(), 1, [raw, weak, which](void*) {
        std::shared_ptr<Subscriber> held = weak.lock();
        if (!held) {
            return;
        }
        std::lock_guard lock(raw->subscriberMutex);
        const auto& list = ListOf(*raw, which);
        if (std::find(list.begin(), list.end(), held) == list.end()) {
            return;  // unsubscribed meanwhile
        }
        // The values are read when the timer fires, so a change made during the wait is already
        // included.
        SendEvent(*raw, InitialProperties(*raw, which), held);
    });
}

void NewSubscription(DeviceStack& stack, net::NetWebConnection& connection,
                     const net::HttpPacket& request) {
    long duration = GrantedSeconds(request);
    std::optional<EventService> service = ServiceOf(request.target);
    if (!service) {
        SendRaw(connection, "HTTP/1.1 412 Invalid Service Name\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // Held to the end, so that the room check, the new SID and the insertion form one step for
    // other threads.
    std::lock_guard lock(stack.subscriberMutex);
    auto& list = ListOf(stack, *service);
    int64_t now = NowSeconds(stack);
    if (!MakeRoom(list, now)) {
        SendRaw(connection, "HTTP/1.1 412 Too Many Subscribers\r\nContent-Length: 0\r\n\r\n");
        return;
    }

    // Counted up before the callback is checked, so a refused request uses up a number too and the
    // SIDs may have gaps. The first one is "uuid:1".
    stack.sidCounter += 1;
    std::string sid = "uuid:" + std::to_string(stack.sidCounter);

    const std::string* callback = Field(request, "Callback");
    // The sender's address goes into the parsing along with the field. A missing field and one
    // that yields no URL get the same answer.
    const std::optional<CallbackUrl> own =
        callback ? ParseCallback(*callback, connection.RemoteAddress()) : std::nullopt;
    if (!own) {
        SendRaw(connection, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
        return;
    }

    auto subscriber = std::make_shared<Subscriber>();
    subscriber->sid = sid;
    subscriber->seq = 0;
    subscriber->address = own->address;
    subscriber->port = own->port;
    // Escaped once here, because SendEvent puts the path straight into the request line of each
    // NOTIFY.
    subscriber->path = net::NetHttpEscape(own->path);
    // This one stands for the place in the list; each event on its way adds another until its
    // outcome is reported.
    subscriber->references = 1;
    subscriber->expiry = now + duration;
    subscriber->service = *service;
    list.push_front(subscriber);
    // The trace texts of GENA are fixed, odd spellings included (platform/trace.h).
    platform::Trace("Subscribed [%s] %s:%d FOR %ld Duration\r\n", sid.c_str(),
                    Dotted(subscriber->address).c_str(), subscriber->port, duration);
    // The answer is queued before the timer is set, which keeps the order that
    // ScheduleInitialEvent depends on.
    Accept(connection, sid, duration);
    ScheduleInitialEvent(stack, subscriber);
}

void Renewal(DeviceStack& stack, net::NetWebConnection& connection, const net::HttpPacket& request,
             std::string_view sid) {
    const long duration = GrantedSeconds(request);
    std::optional<EventService> service = ServiceOf(request.target);
    std::lock_guard lock(stack.subscriberMutex);
    std::shared_ptr<Subscriber> found;
    // An unknown service leaves found empty and so ends in the same 412 as an unknown SID.
    if (service) {
        for (const auto& subscriber : ListOf(stack, *service)) {
            if (subscriber->sid == sid) {
                found = subscriber;
                break;
            }
        }
    }
    platform::Trace("SUBSCRIBER [%s] attempting to Renew Events for %ld Duration [",
                    std::string(sid).c_str(), duration);
    if (!found) {
        platform::Trace("FAILED]\r\n");
        SendRaw(connection, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    int64_t now = NowSeconds(stack);
    // Counted from now, not added to the time left: at second 1000 a grant of 300 gives 1300,
    // whatever stood there before. The old expiry is not tested, so a lapsed record that is still
    // listed is revived. SID and SEQ stay as they are, and no initial event follows.
    found->expiry = now + duration;
    platform::Trace("OK] {%ld} <%lld>\r\n", duration, static_cast<long long>(now));
    Accept(connection, found->sid, duration);
}

}  // namespace

void HandleSubscribe(DeviceStack& stack, net::NetWebConnection& connection,
                     const net::HttpPacket& request) {
    // The presence of the field alone decides. A SID that does not parse becomes empty, matches no
    // record, since the stored ones start with "uuid:", and fails as a renewal instead of opening
    // a new subscription.
    if (const std::string* sid = Field(request, "SID")) {
        Renewal(stack, connection, request, ParseSid(*sid).value_or(std::string_view()));
    } else {
        NewSubscription(stack, connection, request);
    }
}

void HandleUnsubscribe(DeviceStack& stack, net::NetWebConnection& connection,
                       const net::HttpPacket& request) {
    const std::string* sidField = Field(request, "SID");
    std::string_view sid = sidField ? ParseSid(*sidField).value_or(std::string_view()) : "";
    std::optional<EventService> service = ServiceOf(request.target);
    bool removed = false;
    if (service) {
        std::lock_guard lock(stack.subscriberMutex);
        auto& list = ListOf(stack, *service);
        for (const auto& subscriber : list) {
            if (!sid.empty() && subscriber->sid == sid) {
                // A copy, because the loop variable refers to the list's own element:
                // RemoveFromList erases that and still uses the record afterwards. The loop must
                // then stop, as its iterator is no longer valid.
                std::shared_ptr<Subscriber> keep = subscriber;
                RemoveFromList(stack, keep);
                removed = true;
                break;
            }
        }
    }
    SendRaw(connection, removed ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                : "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n");
}

void SendEvent(DeviceStack& stack, std::string_view propertyText,
               const std::shared_ptr<Subscriber>& subscriber) {
    // DestroyDeviceStack takes the client out under the same lock that callers hold here, so the
    // pointer cannot vanish between this test and its use below.
    if (!stack.webClient) {
        return;  // the stack is going away
    }
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset "
        "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><";
    body += propertyText;
    body += "></e:property></e:propertyset>";
    std::string text =
        "NOTIFY " + subscriber->path + " HTTP/1.1\r\nHOST: " + Dotted(subscriber->address) + ":" +
        std::to_string(subscriber->port) +
        "\r\nContent-Type: text/xml\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\nSID: " +
        subscriber->sid + "\r\nSEQ: " + std::to_string(subscriber->seq) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Raised after the text was formed, so the first NOTIFY carries SEQ 0 and the next one 1. The
    // number moves on even if the delivery fails later.
    subscriber->seq += 1;
    // Given back in OnEventDelivered.
    subscriber->references += 1;
    DeviceStack* raw = &stack;
    std::shared_ptr<Subscriber> held = subscriber;
    // Called with the subscriber lock held, while the callback locks it again; the report must
    // therefore come later and not from within this call. The captured pointer keeps the record
    // alive until then.
    net::NetWebClient_PipelineRequestEx(
        *stack.webClient, subscriber->address, subscriber->port, std::move(text),
        [raw, held](const net::HttpPacket* response, std::string_view, bool done) {
            if (done) {
                OnEventDelivered(*raw, held, response);
            }
        });
}

void NotifySubscribers(DeviceStack& stack, std::string_view propertyText, EventService service) {
    std::lock_guard lock(stack.subscriberMutex);
    int64_t now = NowSeconds(stack);
    for (const auto& subscriber : ListOf(stack, service)) {
        // A lapsed subscriber is only passed over here. It stays in the list, where a renewal can
        // still extend it or MakeRoom sweeps it out.
        if (subscriber->expiry < now) {
            platform::Trace("Did not renew [%s] %s:%d UNSUBSCRIBING <%lld>\r\n",
                            subscriber->sid.c_str(), Dotted(subscriber->address).c_str(),
                            subscriber->port, static_cast<long long>(now));
            continue;
        }
        SendEvent(stack, propertyText, subscriber);
    }
}

void OnEventDelivered(DeviceStack& stack, const std::shared_ptr<Subscriber>& subscriber,
                      const net::HttpPacket* response) {
    std::lock_guard lock(stack.subscriberMutex);
    subscriber->references -= 1;
    // Zero means that the record has left its list and this was its last event. With two events on
    // their way the count is 3; UNSUBSCRIBE makes it 2, and the two reports bring it to 1 and then
    // 0.
    if (subscriber->references <= 0) {
        platform::Trace(
            "Subscriber at [%s] %s:%d was/did UNSUBSCRIBE while trying to send event\r\n",
            subscriber->sid.c_str(), Dotted(subscriber->address).c_str(), subscriber->port);
        return;  // the last holder lets go of the record
    }
    if (subscriber->dropped) {
        return;
    }
    if (response != nullptr && response->statusCode >= 200 && response->statusCode < 300) {
        // Any 2xx answer starts the count again, so only failures in a row add up to the limit.
        subscriber->failedDeliveries = 0;
        return;
    }
    // No answer at all comes after the web client has retried for a while; an
    // answer with an error status (a callback that is no event receiver, such
    // as a web server) is counted: the subscriber goes after a few.
    subscriber->failedDeliveries += 1;
    if (response == nullptr || subscriber->failedDeliveries >= kMaxFailedDeliveries) {
        platform::Trace("Could not deliver event for [%s] %s:%d UNSUBSCRIBING\r\n",
                        subscriber->sid.c_str(), Dotted(subscriber->address).c_str(),
                        subscriber->port);
        // Reports of further events to this subscriber may still arrive; the flag makes them
        // return early instead of tracing and removing it again.
        subscriber->dropped = true;
        RemoveFromList(stack, subscriber);
    }
}

void SetSystemUpdateID(DeviceStack& stack, uint32_t value) {
    std::string text = std::to_string(value);
    {
        // The lock covers only the store, as NotifySubscribers takes it again. Storing first means
        // that an initial event formed in between already carries the new value.
        std::lock_guard lock(stack.subscriberMutex);
        stack.systemUpdateId = text;
    }
    NotifySubscribers(stack, PropertyText("SystemUpdateID", text), EventService::kContentDirectory);
}

namespace {

// The member pointer picks which of the three texts to set. Escaping happens once here, so the
// stored text fits both the change event and the initial event without further work.
void SetConnectionManagerValue(DeviceStack& stack, std::string DeviceStack::*field,
                               std::string_view name, std::string_view value) {
    std::string escaped = net::NetXmlEscape(value);
    {
        std::lock_guard lock(stack.subscriberMutex);
        stack.*field = escaped;
    }
    NotifySubscribers(stack, PropertyText(name, escaped), EventService::kConnectionManager);
}

}  // namespace

void SetSourceProtocolInfo(DeviceStack& stack, std::string_view text) {
    SetConnectionManagerValue(stack, &DeviceStack::sourceProtocolInfo, "SourceProtocolInfo", text);
}

void SetSinkProtocolInfo(DeviceStack& stack, std::string_view text) {
    SetConnectionManagerValue(stack, &DeviceStack::sinkProtocolInfo, "SinkProtocolInfo", text);
}

void SetCurrentConnectionIDs(DeviceStack& stack, std::string_view text) {
    SetConnectionManagerValue(stack, &DeviceStack::currentConnectionIds, "CurrentConnectionIDs",
                              text);
}

void SetModeratedSource(DeviceStack& stack, ModeratedSource source) {
    std::shared_ptr<const ModeratedSource> shared;
    // An empty source removes the current one: shared stays null, and GenaPreSelect then sends no
    // moderated event.
    if (source) {
        shared = std::make_shared<const ModeratedSource>(std::move(source));
    }
    std::lock_guard lock(stack.subscriberMutex);
    stack.moderatedSource = std::move(shared);
}

void NotifyModeratedChange(DeviceStack& stack) {
    // Set before the wake-up, so that the pass it causes sees the flag. Any number of calls before
    // that pass lead to one event.
    stack.moderatedChanged.store(true);
    stack.chain->Unblock();
}

void GenaPreSelect(DeviceStack& stack, net::NetPollSet& set) {
    if (!stack.moderatedChanged.load()) {
        return;
    }
    const uint64_t now = stack.options.tickCountMs();
    const auto interval = static_cast<uint64_t>(stack.options.eventModeration.count());
    // The first event has no predecessor and goes out at once. After that, with the last event at
    // 10000 ms, an interval of 2000 and now at 10500, 500 ms have passed and the wait is lowered
    // to 1500. The flag stays set, so a later pass tries again.
    if (stack.lastModeratedEventMs && now - *stack.lastModeratedEventMs < interval) {
        const uint64_t wait = *stack.lastModeratedEventMs + interval - now;
        set.LowerTimeout(static_cast<int>(std::min<uint64_t>(wait, INT32_MAX)));
        return;
    }
    // Cleared before the source is read: a change that arrives during the reading sets it again
    // and gets its own event. Clearing it afterwards would lose that change.
    stack.moderatedChanged.store(false);
    std::shared_ptr<const ModeratedSource> source;
    {
        std::lock_guard lock(stack.subscriberMutex);
        // The copy keeps the function alive during the call, even if SetModeratedSource replaces
        // it meanwhile.
        source = stack.moderatedSource;
    }
    // The source reads the catalog: it runs without the subscriber lock.
    std::optional<ModeratedValues> values = source ? (*source)() : std::nullopt;
    // No values means no event. The time of the last event is left alone too, so the next change
    // is not held back on account of this attempt.
    if (!values) {
        return;
    }
    stack.lastModeratedEventMs = now;
    std::string text = std::to_string(values->systemUpdateId);
    std::string properties = PropertyText("SystemUpdateID", text);
    if (!values->containerUpdateIds.empty()) {
        // Closes the first property and opens a second one, leaving the outer brackets to
        // SendEvent as before.
        properties += "></e:property><e:property><";
        properties +=
            PropertyText("ContainerUpdateIDs", net::NetXmlEscape(values->containerUpdateIds));
    }
    {
        std::lock_guard lock(stack.subscriberMutex);
        // Stored for the initial events of later subscribers. The container IDs are not kept, so
        // they travel in this event only.
        stack.systemUpdateId = text;
    }
    NotifySubscribers(stack, properties, EventService::kContentDirectory);
}

// Counts the records in the list, including lapsed ones that have not been swept out yet.
size_t SubscriberCount(DeviceStack& stack, EventService service) {
    std::lock_guard lock(stack.subscriberMutex);
    return ListOf(stack, service).size();
}

void ReleaseAllSubscribers(DeviceStack& stack) {
    std::lock_guard lock(stack.subscriberMutex);
    for (auto* list : {&stack.contentDirectorySubscribers, &stack.connectionManagerSubscribers}) {
        for (const auto& subscriber : *list) {
            // Only the list's own reference is given up. Initial events still waiting on a timer
            // hold weak pointers, so clearing the list is enough to end them.
            subscriber->references -= 1;
        }
        list->clear();
    }
}

}  // namespace kivo::upnp
