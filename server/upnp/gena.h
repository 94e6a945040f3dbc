#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/net/event_chain.h"
#include "server/net/http_packet.h"
#include "server/net/web_server.h"

// GENA event subscriptions of the device's two services: SUBSCRIBE, renewal,
// UNSUBSCRIBE, and the NOTIFY events that tell subscribers the evented values.
//
// The content directory's SystemUpdateID and ContainerUpdateIDs are moderated
// variables: a copy of many files changes them many times a second, so their
// events go out at most once each DeviceStackOptions::eventModeration (2 s),
// carrying the latest values. The content directory says that something
// changed (NotifyModeratedChange); the chain asks its source for the values
// when the moderation lets an event go (GenaPreSelect).
//
// Threading rules: HandleSubscribe, HandleUnsubscribe, GenaPreSelect and the
// web client's OnEventDelivered run on the chain thread. The setters,
// SetModeratedSource and NotifyModeratedChange may be called from any thread.
// Every access to the subscriber lists, their SEQs and references and the
// evented values takes the stack's subscriberMutex.
namespace kivo::upnp {

struct DeviceStack;

enum class EventService { kContentDirectory, kConnectionManager };

inline constexpr int kMaxSubscribers = 10;
// Every subscription (new or renewed) lasts at most this long; also the
// duration of one that asks for none, for "infinite" or in a malformed way.
inline constexpr long kMaxSubscriptionSeconds = 7200;
// A subscriber whose deliveries fail this many times in a row (its callback
// answers with an error) is dropped; one that does not answer at all (after
// the web client's retries) is dropped at once.
inline constexpr int kMaxFailedDeliveries = 3;

// One subscription. Memory is held by shared pointers; `references` counts,
// as the protocol logic needs it, the list membership plus each event on its
// way.
struct Subscriber {
    std::string sid;       // "uuid:N"
    int seq = 0;           // SEQ of the next event
    uint32_t address = 0;  // network order
    uint16_t port = 80;
    std::string path;  // HTTP-escaped
    int references = 0;
    bool dropped = false;
    int failedDeliveries = 0;  // in a row; 0 after a delivered event
    int64_t expiry = 0;        // tick seconds at which it ends
    EventService service = EventService::kContentDirectory;
};

// SUBSCRIBE: a new subscription, whose CALLBACK must name the subscriber's own
// address (the address of the connection), or a renewal by SID.
void HandleSubscribe(DeviceStack& stack, net::NetWebConnection& connection,
                     const net::HttpPacket& request);
void HandleUnsubscribe(DeviceStack& stack, net::NetWebConnection& connection,
                       const net::HttpPacket& request);

// Queues one NOTIFY with `propertyText` ("Name>value</Name") to one subscriber.
// Caller holds stack.subscriberMutex.
void SendEvent(DeviceStack& stack, std::string_view propertyText,
               const std::shared_ptr<Subscriber>& subscriber);
// Sends `propertyText` to every unexpired subscriber of the service.
void NotifySubscribers(DeviceStack& stack, std::string_view propertyText, EventService service);
// The web client's answer for one event (response is null when none came). A
// 2xx answer is a delivered event; any other counts as a failed delivery.
void OnEventDelivered(DeviceStack& stack, const std::shared_ptr<Subscriber>& subscriber,
                      const net::HttpPacket* response);

// Store the value (texts XML-escaped) and tell the service's subscribers.
void SetSystemUpdateID(DeviceStack& stack, uint32_t value);
void SetSourceProtocolInfo(DeviceStack& stack, std::string_view text);
void SetSinkProtocolInfo(DeviceStack& stack, std::string_view text);
void SetCurrentConnectionIDs(DeviceStack& stack, std::string_view text);

// The values of one moderated event of the content directory.
struct ModeratedValues {
    uint32_t systemUpdateId = 0;
    // "id,updateID,id,updateID" (plain text; escaped for XML here); empty
    // leaves the variable out of the event.
    std::string containerUpdateIds;
};
// Runs on the chain thread when an event may go out: the values changed
// since the last call, or none when nothing did.
using ModeratedSource = std::function<std::optional<ModeratedValues>()>;

// Installs (or, with an empty function, removes) the source of the moderated
// values. The source must stay callable until it is removed or the chain ends.
void SetModeratedSource(DeviceStack& stack, ModeratedSource source);
// The moderated values changed: the chain asks the source as soon as the
// moderation allows (at once when no moderated event went out for an
// interval). Any thread.
void NotifyModeratedChange(DeviceStack& stack);
// Chain hook: sends the moderated event when it is due, or lowers the wait of
// the chain to the moment it will be.
void GenaPreSelect(DeviceStack& stack, net::NetPollSet& set);

// For tests and the destroy hook: number of subscribers in a service's list.
size_t SubscriberCount(DeviceStack& stack, EventService service);
// Releases every subscriber of both lists (destroy hook).
void ReleaseAllSubscribers(DeviceStack& stack);

}  // namespace kivo::upnp
