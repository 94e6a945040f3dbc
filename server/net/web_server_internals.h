#pragma once

// The web server's own bookkeeping, shared by its parts and by nothing else:
// web_server_listen.cpp (the listening socket, the slots, the time rules and
// closing), web_server_read.cpp (reading requests and handing them on) and
// web_server_send.cpp (writing answers, from any thread). web_server.cpp holds
// the two public objects.

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/net/event_chain.h"
#include "server/net/http_packet.h"
#include "server/net/send_pool.h"
#include "server/net/web_server.h"

namespace kivo::net {

namespace detail {

using Clock = std::chrono::steady_clock;

// One piece of an answer that is waiting for the socket: bytes in memory, or
// a range of a file written with sendfile(2).
struct OutPiece {
    std::string owned;               // the bytes when the server holds them
    const char* external = nullptr;  // static buffer of the caller
    std::shared_ptr<const NetFile> file;
    uint64_t fileOffset = 0;  // where the file range starts
    size_t size = 0;
    size_t offset = 0;  // bytes of it already written

    const char* Data() const { return external != nullptr ? external : owned.data(); }
    size_t Left() const { return size - offset; }
};

}  // namespace detail

// Per-connection state. Fields marked "chain" are touched only on the chain
// thread; the others only under `mutex`.
struct NetWebConnection::State {
    enum class Phase { kIdle, kHeader, kBody, kAnswering };

    // chain
    std::string in;
    NetReceiveCallback receive;
    NetConnectionCallback sendComplete;
    NetConnectionCallback disconnect;
    Phase phase = Phase::kIdle;
    HttpPacket request;
    std::shared_ptr<NetReceiveCallback> directory;  // set when a virtual directory claimed it
    uint64_t bodyRemaining = 0;
    bool directoryCalled = false;
    detail::Clock::time_point requestStart{};
    detail::Clock::time_point idleSince{};
    bool disconnected = false;
    bool peerClosed = false;  // the client shut its sending side: read no more

    mutable std::mutex mutex;  // guards everything below, and writes to fd
    int fd = -1;
    bool closing = false;  // close on the next chain pass
    std::deque<detail::OutPiece> queue;
    bool notifyDrain = false;     // a send was queued: send-complete when drained
    bool answerActive = false;    // a request is waiting for (more of) its answer
    bool answerComplete = false;  // the answer's last piece was accepted
    bool closeAfter = false;      // HTTP/1.0 or "Connection: close"
    bool http10 = false;
    bool head = false;
    bool chunked = false;
    bool corked = false;        // the chain is dispatching: gather the sends
    bool gathering = false;     // another thread writes an answer: gather its sends
    size_t gathered = 0;        // bytes gathered since the last write
    NetChain* chain = nullptr;  // cleared when the connection closes
    // The server's send threads (null: files are written on the chain
    // thread). While `sending`, one of them writes the file range at the
    // queue's front without this lock: no one else writes to fd, takes the
    // front or closes fd until it is done (`sendDone`); it then sets
    // `handedBack` for the chain's next pass.
    NetSendPool* sendPool = nullptr;
    bool sending = false;
    bool handedBack = false;
    std::condition_variable sendDone;
    uint64_t bytesSent = 0;
    uint64_t totalWritten = 0;  // never reset: with the send queue, what the client took
    // Last time the answer moved (a byte written, a byte the client
    // acknowledged, or a piece queued into an empty queue): the stall rule
    // counts from here.
    detail::Clock::time_point lastProgress{};
    // The client may take its bytes slowly out of large socket buffers while
    // nothing new can be written: its acknowledgements are progress too,
    // sampled now and then (chain thread).
    uint64_t lastAcked = 0;
    detail::Clock::time_point nextAckSample{};
};

struct NetWebServer::Impl : public NetChainObject {
    using State = NetWebConnection::State;
    NetChain& chain;
    NetWebServer* owner = nullptr;
    int listenFd = -1;
    uint16_t port = 0;
    NetConnectionCallback onConnect;
    NetWebServerOptions options;
    bool inChain = true;
    std::unique_ptr<NetSendPool> sendPool;      // null when options.sendThreads is 0
    std::vector<NetConnectionRef> connections;  // chain

    std::mutex directoriesMutex;  // guards directories
    std::map<std::string, std::shared_ptr<NetReceiveCallback>, std::less<>> directories;

    Impl(NetChain& c) : chain(c) {}
    ~Impl() override;

    void PreSelect(NetPollSet& set) override;
    void PostSelect(const NetPollSet& set) override;
    void OnChainDestroy() override;

    void Accept();
    // The connection idle between requests for the longest time, of the given
    // client address only when `client` is set; nullptr when none is idle.
    NetWebConnection* LongestIdle(std::optional<uint32_t> client) const;
    size_t CountFrom(uint32_t client) const;
    void FlushCompleteAnswers();
    void ReadFrom(NetWebConnection& connection, short revents);
    void Drain(NetWebConnection& connection);
    void Process(NetWebConnection& connection);
    bool StartRequest(NetWebConnection& connection);
    void Close(NetWebConnection& connection);
    void CloseAll();
    std::shared_ptr<NetReceiveCallback> FindDirectory(const std::string& target, std::string& rest);
    template <class Fn>
    bool CallUser(NetWebConnection& connection, Fn&& fn);
    template <class Fn>
    bool Dispatch(NetWebConnection& connection, Fn&& fn);
};

struct NetWebConnectionAccess {
    static NetWebConnection::State& Of(NetWebConnection& c) { return *c.state_; }
    static const NetWebConnection::State& Of(const NetWebConnection& c) { return *c.state_; }
    static uint32_t LocalAddress(const NetWebConnection& c) { return c.local_.sin_addr.s_addr; }
    static NetConnectionRef Make(NetWebServer& server, int fd, const sockaddr_in& local,
                                 const sockaddr_in& remote) {
        return NetConnectionRef(new NetWebConnection(server, fd, local, remote));
    }
};

namespace detail {

using Access = NetWebConnectionAccess;

// Writes what the socket takes of the queue now, memory pieces and file
// ranges in order; with send threads it stops at a file range, which is
// theirs to write. False when the connection broke or a file ended before its
// range did. Under the state's lock; file ranges only on the chain thread.
bool WriteQueue(NetWebConnection::State& state);

// Input a connection buffers before it stops reading: a header, or a body
// piece for a virtual directory.
inline size_t InputCap(const NetWebConnection::State& state, const NetWebServerOptions& options) {
    size_t cap = std::max<size_t>(options.maxHeaderBytes + 1, 64 * 1024);
    if (state.phase == NetWebConnection::State::Phase::kBody) {
        cap = std::max<size_t>(cap, state.bodyRemaining);
    }
    return cap;
}

}  // namespace detail

template <class Fn>
bool NetWebServer::Impl::CallUser(NetWebConnection& connection, Fn&& fn) {
    try {
        fn();
        return true;
    } catch (...) {
        // A handler that fails leaves its answer unfinished: the connection
        // cannot be trusted any more.
        std::lock_guard lock(detail::Access::Of(connection).mutex);
        detail::Access::Of(connection).closing = true;
        return false;
    }
}

// Runs a request handler with the connection's sends gathered, then writes
// them together: a header and a small body leave in one segment.
template <class Fn>
bool NetWebServer::Impl::Dispatch(NetWebConnection& connection, Fn&& fn) {
    auto& state = detail::Access::Of(connection);
    {
        std::lock_guard lock(state.mutex);
        state.corked = true;
    }
    bool ok = CallUser(connection, std::forward<Fn>(fn));
    bool queued;
    {
        std::lock_guard lock(state.mutex);
        state.corked = false;
        queued = !state.queue.empty();
    }
    if (queued) {
        Drain(connection);
    }
    return ok;
}

}  // namespace kivo::net
