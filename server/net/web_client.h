#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/event_chain.h"
#include "server/net/http_packet.h"

// The HTTP web client: sends complete request texts (request line, fields and
// body, written by the caller) and hands each response back.
//
// Requests to one address and port share one connection and are answered in
// the order they were queued. A connect that fails is retried after the delays
// of `retryDelays` (0, 1, 2, 4 and 8 seconds); when the last retry fails too,
// every request queued for that address gets its callback with no response. A
// connection that breaks before a request's response has arrived: if it had
// already answered something, the unanswered requests are sent again on a new
// connection; if not, the first of them gets no response and the rest are sent
// again. At most `connections` addresses are connected at once; the others wait.
//
// Threading rules: create and destroy the client on the chain thread or while
// the chain is not running. Destroying it, or the end of its chain, calls the
// callback of every request still queued with no response (on that thread);
// requests made after that are dropped without a callback.
// NetWebClient_PipelineRequestEx may be called from any thread and never calls
// back before it returns. Other callbacks run on the chain thread.
namespace kivo::net {

struct NetWebClientOptions {
    std::vector<std::chrono::milliseconds> retryDelays{
        std::chrono::seconds(0), std::chrono::seconds(1), std::chrono::seconds(2),
        std::chrono::seconds(4), std::chrono::seconds(8)};
    // A connection with nothing left to send or receive closes after this.
    std::chrono::milliseconds idleTimeout{3000};
    // A request whose response has not completed after this loses its
    // connection (and gets no response).
    std::chrono::milliseconds responseTimeout{30000};
    size_t maxResponseBytes = 1024 * 1024;
};

// Called once per request, with done set: the response header and body, or
// nullptr and an empty body when no response arrived.
using NetWebClientCallback =
    std::function<void(const HttpPacket* response, std::string_view body, bool done)>;

class NetWebClient {
  public:
    NetWebClient(NetChain& chain, int connections, NetWebClientOptions options = {});
    ~NetWebClient();
    NetWebClient(const NetWebClient&) = delete;
    NetWebClient& operator=(const NetWebClient&) = delete;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
    friend void NetWebClient_PipelineRequestEx(NetWebClient&, uint32_t, uint16_t, std::string,
                                               NetWebClientCallback);
};

// Queues `request` (owned by the client from now on) for the IPv4 address
// (network order) and port (host order).
void NetWebClient_PipelineRequestEx(NetWebClient& client, uint32_t address, uint16_t port,
                                    std::string request, NetWebClientCallback callback);

}  // namespace kivo::net
