#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "server/net/http_packet.h"
#include "server/net/web_server.h"

// GENA event subscriptions of the device's two services: SUBSCRIBE, renewal,
// UNSUBSCRIBE, and the NOTIFY events that tell subscribers the evented values.
//
// Threading rules: HandleSubscribe, HandleUnsubscribe and the web client's
// OnEventDelivered run on the chain thread. The setters may be called from any
// thread. Every access to the subscriber lists, their SEQs and references and
// the evented values takes the stack's subscriberMutex.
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

// For tests and the destroy hook: number of subscribers in a service's list.
size_t SubscriberCount(DeviceStack& stack, EventService service);
// Releases every subscriber of both lists (destroy hook).
void ReleaseAllSubscribers(DeviceStack& stack);

}  // namespace kivo::upnp
