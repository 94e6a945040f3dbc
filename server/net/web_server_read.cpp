// The reading side of the web server: the bytes of each connection, the
// request heads taken from them, and the request handed to its virtual
// directory or to the connection's receive callback, one at a time.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "server/net/request_head.h"
#include "server/net/text_codec.h"
#include "server/net/web_server_internals.h"

namespace kivo::net {
namespace {

// The parts' shared bookkeeping (web_server_internals.h).
using namespace detail;

bool HasCloseToken(const std::string& value) {
    // "Connection: close" (also inside a list such as "TE, close").
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        const std::string_view token = NetTrimBlanks(std::string_view(
            value.data() + pos, (comma == std::string::npos ? value.size() : comma) - pos));
        if (NetEqualsIgnoreCase(token, "close")) {
            return true;
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
    return false;
}

}  // namespace

void NetWebServer::Impl::ReadFrom(NetWebConnection& connection, short revents) {
    auto& state = Access::Of(connection);
    if (state.peerClosed) {
        // Nothing more to read; a hang-up or error now means the answers can
        // no longer be delivered either (the client reset the connection).
        if (revents & (POLLHUP | POLLERR)) {
            std::lock_guard lock(state.mutex);
            state.closing = true;
        }
        return;
    }
    char buffer[16384];
    size_t cap = InputCap(state, options);
    while (state.in.size() < cap) {
        size_t want = std::min(sizeof buffer, cap - state.in.size());
        ssize_t got = recv(state.fd, buffer, want, 0);
        if (got > 0) {
            state.in.append(buffer, static_cast<size_t>(got));
            if (static_cast<size_t>(got) < want) {
                return;  // drained for now; saves a recv that would say EAGAIN
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (got == 0) {
            // The client has sent all it will (a half-close after its request
            // is how some HTTP/1.0 clients end it): what it asked for is still
            // answered; Process closes once nothing is left to answer.
            state.peerClosed = true;
            return;
        }
        // The connection broke.
        std::lock_guard lock(state.mutex);
        state.closing = true;
        return;
    }
}

std::shared_ptr<NetReceiveCallback> NetWebServer::Impl::FindDirectory(const std::string& target,
                                                                      std::string& rest) {
    if (target.size() < 2 || target[0] != '/') {
        return nullptr;
    }
    size_t end = target.find('/', 1);
    std::string_view name(target.data() + 1, (end == std::string::npos ? target.size() : end) - 1);
    std::lock_guard lock(directoriesMutex);
    auto it = directories.find(name);
    if (it == directories.end()) {
        return nullptr;
    }
    rest = end == std::string::npos ? std::string() : target.substr(end);
    return it->second;
}

// Reads the header of the next request from the buffer. Returns false when it
// is not complete yet or the connection is being closed.
bool NetWebServer::Impl::StartRequest(NetWebConnection& connection) {
    auto& state = Access::Of(connection);
    auto fail = [&] {
        std::lock_guard lock(state.mutex);
        state.closing = true;
        return false;
    };
    RequestHead head = ReadRequestHead(state.in, options.maxHeaderBytes);
    if (head.status == RequestHead::Status::kIncomplete) {
        return false;
    }
    if (head.status == RequestHead::Status::kRefused) {
        return fail();
    }
    HttpPacket& packet = head.request;
    const uint64_t length = head.bodyLength;
    state.in.erase(0, head.headerLength);
    std::string rest;
    state.directory = FindDirectory(packet.target, rest);
    if (state.directory) {
        packet.target = rest;
    } else if (length > options.maxBodyBytes) {
        return fail();
    }
    {
        std::lock_guard lock(state.mutex);
        state.http10 = packet.IsHttp10();
        const std::string* connectionField = packet.GetField("Connection");
        state.closeAfter = state.http10 || (connectionField && HasCloseToken(*connectionField));
        state.head = packet.method == "HEAD";
        state.chunked = false;
        state.answerActive = true;
        state.answerComplete = false;
        // A client that announced "Expect: 100-continue" holds its body back
        // until told to go on (curl does so above 1 KiB); without the interim
        // answer every such SOAP request would stall for the client's timeout.
        const std::string* expect = packet.GetField("Expect");
        if (!state.http10 && expect && NetEqualsIgnoreCase(*expect, "100-continue") &&
            length > state.in.size()) {
            OutPiece interim;
            interim.owned = "HTTP/1.1 100 Continue\r\n\r\n";
            interim.size = interim.owned.size();
            if (state.queue.empty()) {
                state.lastProgress = Clock::now();
            }
            state.queue.push_back(std::move(interim));
        }
    }
    state.request = std::move(packet);
    state.bodyRemaining = length;
    state.directoryCalled = false;
    state.phase = State::Phase::kBody;
    return true;
}

void NetWebServer::Impl::Process(NetWebConnection& connection) {
    auto& state = Access::Of(connection);
    // A request that can no longer complete because the client ended its
    // input: nothing is left to answer.
    auto endOfInput = [&] {
        if (state.peerClosed) {
            std::lock_guard lock(state.mutex);
            state.closing = true;
        }
    };
    for (;;) {
        {
            std::lock_guard lock(state.mutex);
            if (state.closing || state.fd < 0) {
                return;
            }
        }
        switch (state.phase) {
            case State::Phase::kAnswering: {
                std::lock_guard lock(state.mutex);
                if (!state.answerComplete || !state.queue.empty()) {
                    return;
                }
                state.phase = State::Phase::kIdle;
                state.idleSince = Clock::now();
                break;
            }
            case State::Phase::kIdle:
                if (state.in.empty()) {
                    endOfInput();
                    return;
                }
                state.phase = State::Phase::kHeader;
                state.requestStart = Clock::now();
                [[fallthrough]];
            case State::Phase::kHeader:
                if (!StartRequest(connection)) {
                    endOfInput();
                    return;
                }
                break;
            case State::Phase::kBody: {
                if (state.directory) {
                    size_t take = static_cast<size_t>(
                        std::min<uint64_t>(state.in.size(), state.bodyRemaining));
                    if (take == 0 && state.directoryCalled) {
                        endOfInput();
                        return;
                    }
                    std::string piece = state.in.substr(0, take);
                    state.in.erase(0, take);
                    state.bodyRemaining -= take;
                    bool done = state.bodyRemaining == 0;
                    bool answered;
                    {
                        std::lock_guard lock(state.mutex);
                        answered = state.answerComplete;
                    }
                    if (!answered) {
                        state.directoryCalled = true;
                        auto handler = state.directory;
                        if (!CallUser(connection, [&] {
                                (*handler)(connection, state.request, piece, done);
                            })) {
                            return;
                        }
                    }
                    if (!done) {
                        return;
                    }
                    state.phase = State::Phase::kAnswering;
                    break;
                }
                if (state.in.size() < state.bodyRemaining) {
                    endOfInput();
                    return;
                }
                std::string body = state.in.substr(0, state.bodyRemaining);
                state.in.erase(0, state.bodyRemaining);
                state.bodyRemaining = 0;
                state.phase = State::Phase::kAnswering;
                if (!state.receive) {
                    std::lock_guard lock(state.mutex);
                    state.closing = true;  // nobody can answer this request
                    return;
                }
                auto receive = state.receive;
                if (!Dispatch(connection,
                              [&] { receive(connection, state.request, body, true); })) {
                    return;
                }
                break;
            }
        }
    }
}

}  // namespace kivo::net
