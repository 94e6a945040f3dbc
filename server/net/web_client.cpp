/*
 * Sends ready-made HTTP request texts to IPv4 peers over pipelined connections, with one Pipe per
 * address and port, and hands the responses to the requests' callbacks. Callers only append to
 * `incoming` under a mutex. On the chain, PreSelect sorts new requests into pipes, connects and
 * queues their text; PostSelect then sends, receives, parses and applies timeouts. A request moves
 * from `waiting` to `inFlight` and is matched to its response by order alone. When a connection
 * breaks, unanswered requests can return to `waiting`; a null response reports failure.
 */
#include "server/net/web_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "server/net/text_codec.h"

namespace kivo::net {
namespace {

using Clock = std::chrono::steady_clock;

struct Request {
    std::string text;
    NetWebClientCallback callback;
    bool head = false;  // a HEAD request: its response has no body
};

// Passes the outcome of one request to its callback; a null response with an empty body means
// failure. `response` and `body` may refer to locals of ParseResponses, so they are valid only
// during the call.
void Deliver(Request& request, const HttpPacket* response, std::string_view body) {
    if (!request.callback) {
        return;
    }
    try {
        request.callback(response, body, true);
    } catch (...) {
        // The caller's fault must not stop the other deliveries.
    }
}

// Decodes a chunked body at the start of `data`. Returns 1 when complete (body
// and consumed filled), 0 when more bytes are needed, -1 when malformed.
int DecodeChunked(std::string_view data, std::string& body, size_t& consumed) {
    // Decoding restarts from the first chunk on each call, because the caller keeps the raw bytes
    // until the body is complete. For "4\r\nWiki\r\n0\r\n\r\n" it reads size 4 at offset 0, copies
    // offsets 3 to 6, reads size 0 at offset 9 and finds the empty line at 12, so consumed is 14.
    body.clear();
    size_t pos = 0;
    for (;;) {
        size_t lineEnd = data.find("\r\n", pos);
        if (lineEnd == std::string_view::npos) {
            return data.size() - pos > 1024 ? -1 : 0;
        }
        std::string_view sizeText = data.substr(pos, lineEnd - pos);
        sizeText = sizeText.substr(0, sizeText.find(';'));
        while (!sizeText.empty() && (sizeText.back() == ' ' || sizeText.back() == '\t')) {
            sizeText.remove_suffix(1);
        }
        // Fifteen hexadecimal digits are at most 60 bits, so neither `size` nor the sum `pos +
        // size + 2` below can overflow a 64-bit size_t.
        if (sizeText.empty() || sizeText.size() > 15) {
            return -1;
        }
        size_t size = 0;
        for (char c : sizeText) {
            int digit = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
            if (digit < 0) {
                return -1;
            }
            size = size * 16 + static_cast<size_t>(digit);
        }
        pos = lineEnd + 2;
        if (size == 0) {
            // Trailer fields up to the empty line.
            for (;;) {
                size_t end = data.find("\r\n", pos);
                if (end == std::string_view::npos) {
                    return 0;
                }
                bool empty = end == pos;
                pos = end + 2;
                if (empty) {
                    consumed = pos;
                    return 1;
                }
            }
        }
        if (data.size() < pos + size + 2) {
            return 0;
        }
        if (data.substr(pos + size, 2) != "\r\n") {
            return -1;
        }
        body.append(data.substr(pos, size));
        pos += size + 2;
    }
}

}  // namespace

// `incoming` and `closed` are shared with calling threads; the pipes have no lock of their own.
// Since new requests go only to `incoming`, a callback may submit another one while the pipes are
// being walked.
struct NetWebClient::Impl : public NetChainObject {
    struct Pipe {
        enum class State { kIdle, kConnecting, kConnected, kRetryWait };
        uint32_t address = 0;
        uint16_t port = 0;
        State state = State::kIdle;
        int fd = -1;
        size_t attempt = 0;  // retries used since the last good connect
        Clock::time_point retryAt{};
        // Set when a connect starts, when it succeeds and when a response is complete, not when
        // bytes arrive.
        Clock::time_point lastActivity{};
        // Restarts with each response, so the next request in a pipeline gets the full response
        // timeout after the one before it.
        Clock::time_point requestSince{};  // when the oldest unanswered request went out
        std::deque<Request> waiting;       // not yet written on this connection
        std::deque<Request> inFlight;      // written, waiting for their responses
        std::string out;
        size_t outOffset = 0;
        std::string in;
        int answered = 0;  // responses read on this connection
    };

    NetChain& chain;
    const size_t maxConnections;
    const NetWebClientOptions options;
    bool inChain = true;
    std::map<std::pair<uint32_t, uint16_t>, std::unique_ptr<Pipe>> pipes;  // chain

    std::mutex incomingMutex;  // guards incoming and closed
    std::vector<std::tuple<uint32_t, uint16_t, Request>> incoming;
    bool closed = false;

    Impl(NetChain& c, int connections, NetWebClientOptions o)
        : chain(c), maxConnections(static_cast<size_t>(std::max(1, connections))), options(o) {}

    // Counts pipes that hold a socket. It is recomputed for each start, so connections begun
    // earlier in the same PreSelect pass count against the limit.
    size_t Active() const {
        size_t count = 0;
        for (const auto& [key, pipe] : pipes) {
            count +=
                pipe->state == Pipe::State::kConnecting || pipe->state == Pipe::State::kConnected;
        }
        return count;
    }

    void Absorb() {
        std::vector<std::tuple<uint32_t, uint16_t, Request>> batch;
        {
            // The swap keeps the lock short, so callers can queue more while the batch is sorted
            // into pipes. Order within one address and port is kept.
            std::lock_guard lock(incomingMutex);
            batch.swap(incoming);
        }
        for (auto& [address, port, request] : batch) {
            auto& pipe = pipes[{address, port}];
            if (!pipe) {
                pipe = std::make_unique<Pipe>();
                pipe->address = address;
                pipe->port = port;
            }
            pipe->waiting.push_back(std::move(request));
        }
    }

    // Drops the socket and the data of that connection, but leaves `state` and both request queues
    // to the caller. It resets `answered`, so Broken reads that first.
    void CloseSocket(Pipe& pipe) {
        if (pipe.fd >= 0) {
            close(pipe.fd);
            pipe.fd = -1;
        }
        pipe.out.clear();
        pipe.outOffset = 0;
        pipe.in.clear();
        pipe.answered = 0;
    }

    void StartConnect(Pipe& pipe) {
        CloseSocket(pipe);
        // Starts the connect timer: PostSelect measures responseTimeout from here while the state
        // is kConnecting.
        pipe.lastActivity = Clock::now();
        pipe.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (pipe.fd < 0) {
            ConnectFailed(pipe);
            return;
        }
        int one = 1;
        setsockopt(pipe.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = pipe.address;
        to.sin_port = htons(pipe.port);
        if (connect(pipe.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            Connected(pipe);
        } else if (errno == EINPROGRESS) {
            pipe.state = Pipe::State::kConnecting;
        } else {
            ConnectFailed(pipe);
        }
    }

    void Connected(Pipe& pipe) {
        pipe.state = Pipe::State::kConnected;
        pipe.attempt = 0;
        pipe.lastActivity = Clock::now();
    }

    // Empties both queues before the first callback runs, and reports in order: written requests
    // are older than waiting ones.
    void FailAll(Pipe& pipe) {
        std::deque<Request> failed;
        failed.swap(pipe.inFlight);
        for (auto& request : pipe.waiting) {
            failed.push_back(std::move(request));
        }
        pipe.waiting.clear();
        for (auto& request : failed) {
            Deliver(request, nullptr, {});
        }
    }

    void ConnectFailed(Pipe& pipe) {
        CloseSocket(pipe);
        // With two delays there are three tries: the first failure waits retryDelays[0], the
        // second retryDelays[1], and the third fails the pipe's whole queue. Requests that arrive
        // during a wait join that queue and share its outcome.
        if (pipe.attempt < options.retryDelays.size()) {
            pipe.retryAt = Clock::now() + options.retryDelays[pipe.attempt];
            ++pipe.attempt;
            pipe.state = Pipe::State::kRetryWait;
            return;
        }
        pipe.attempt = 0;
        pipe.state = Pipe::State::kIdle;
        FailAll(pipe);
    }

    // The connection ended or broke while connected.
    void Broken(Pipe& pipe) {
        bool answeredSome = pipe.answered > 0;
        CloseSocket(pipe);
        pipe.state = Pipe::State::kIdle;
        std::deque<Request> resend;
        resend.swap(pipe.inFlight);
        // With A, B and C in flight: if A was answered, B and C are sent again on the next
        // connection; if nothing was answered, A fails and only B and C are sent again. A
        // connection that breaks with requests in flight has thus settled at least one, which
        // bounds the repeats.
        if (!answeredSome && !resend.empty()) {
            // This connection answered nothing: its first request is the one
            // the peer will not take; sending it again would loop for ever.
            Request first = std::move(resend.front());
            resend.pop_front();
            Deliver(first, nullptr, {});
        }
        while (!resend.empty()) {
            // Taking from the back and pushing to the front keeps their order and puts them ahead
            // of newer requests.
            pipe.waiting.push_front(std::move(resend.back()));
            resend.pop_back();
        }
    }

    // Reads complete responses from the buffer. Returns false when the
    // connection must end (malformed, or the peer said close).
    bool ParseResponses(Pipe& pipe, bool peerClosed) {
        // HTTP/1.1 responses come in the order of the requests, so the next one belongs to the
        // front of `inFlight`. Returning true with requests left means waiting for more bytes.
        while (!pipe.inFlight.empty()) {
            size_t headerEnd = FindHeaderEnd(pipe.in);
            if (headerEnd == 0) {
                return pipe.in.size() <= 16 * 1024;
            }
            std::optional<HttpPacket> packet =
                ParseHttpPacket(std::string_view(pipe.in).substr(0, headerEnd));
            if (!packet || packet->isRequest) {
                return false;
            }
            if (packet->statusCode >= 100 && packet->statusCode < 200) {
                pipe.in.erase(0, headerEnd);  // interim answer, the real one follows
                continue;
            }
            std::string body;
            size_t consumed = headerEnd;
            bool noBody = pipe.inFlight.front().head || packet->statusCode == 204 ||
                          packet->statusCode == 304;
            const std::string* encoding = packet->GetField("Transfer-Encoding");
            const std::string* length = packet->GetField("Content-Length");
            // The order of these cases decides the body length. A HEAD, 204 or 304 response has no
            // body even if Content-Length is present; a transfer encoding goes before
            // Content-Length; with neither, only the close marks the end. An encoding other than
            // identity is decoded as chunked.
            if (noBody) {
            } else if (encoding && !NetEqualsIgnoreCase(*encoding, "identity")) {
                size_t used = 0;
                int state = DecodeChunked(std::string_view(pipe.in).substr(headerEnd), body, used);
                if (state < 0) {
                    return false;
                }
                if (state == 0) {
                    return pipe.in.size() <= options.maxResponseBytes;
                }
                consumed += used;
            } else if (length) {
                uint64_t size = 0;
                if (!NetParseUInt64(*length, size) || size > options.maxResponseBytes) {
                    return false;
                }
                if (pipe.in.size() - headerEnd < size) {
                    return true;
                }
                body = pipe.in.substr(headerEnd, size);
                consumed += size;
            } else {
                // Body runs to the close of the connection.
                if (!peerClosed) {
                    return pipe.in.size() <= options.maxResponseBytes;
                }
                body = pipe.in.substr(headerEnd);
                consumed = pipe.in.size();
            }
            // The pipe is brought up to date before the callback runs: bytes removed, request
            // dequeued, timer restarted for the next one in flight.
            pipe.in.erase(0, consumed);
            Request request = std::move(pipe.inFlight.front());
            pipe.inFlight.pop_front();
            ++pipe.answered;
            pipe.lastActivity = Clock::now();
            pipe.requestSince = pipe.lastActivity;
            Deliver(request, &*packet, body);
            const std::string* connection = packet->GetField("Connection");
            // Ends the connection even if more requests are in flight; `answered` is above zero by
            // now, so Broken queues them all for a new one.
            if ((connection && NetEqualsIgnoreCase(*connection, "close")) || packet->IsHttp10()) {
                return false;
            }
        }
        return true;
    }

    void PreSelect(NetPollSet& set) override {
        Absorb();
        auto now = Clock::now();
        for (auto& [key, pipePtr] : pipes) {
            Pipe& pipe = *pipePtr;
            switch (pipe.state) {
                case Pipe::State::kIdle:
                    // A pipe over the limit stays idle and is tried again in later passes, once
                    // another pipe has given up its socket.
                    if (!pipe.waiting.empty() && Active() < maxConnections) {
                        StartConnect(pipe);
                    }
                    break;
                case Pipe::State::kRetryWait:
                    if (now >= pipe.retryAt && Active() < maxConnections) {
                        StartConnect(pipe);
                    }
                    break;
                default:
                    break;
            }
            // Tested after the switch, so a connect that succeeded at once has its requests queued
            // in this same pass. The waiting requests go out together, without waiting for answers
            // in between.
            if (pipe.state == Pipe::State::kConnected && !pipe.waiting.empty()) {
                if (pipe.inFlight.empty()) {
                    pipe.requestSince = now;
                }
                while (!pipe.waiting.empty()) {
                    pipe.out += pipe.waiting.front().text;
                    pipe.inFlight.push_back(std::move(pipe.waiting.front()));
                    pipe.waiting.pop_front();
                }
            }
            Clock::time_point deadline = Clock::time_point::max();
            switch (pipe.state) {
                case Pipe::State::kConnecting:
                    set.Add(pipe.fd, POLLOUT);
                    deadline = pipe.lastActivity + options.responseTimeout;
                    break;
                case Pipe::State::kConnected:
                    // POLLIN is asked for even without requests, to notice the peer closing.
                    // POLLOUT is asked for only with bytes left to send, because a writable socket
                    // would otherwise end every poll at once.
                    set.Add(pipe.fd,
                            static_cast<short>(POLLIN |
                                               (pipe.outOffset < pipe.out.size() ? POLLOUT : 0)));
                    deadline = pipe.inFlight.empty() ? pipe.lastActivity + options.idleTimeout
                                                     : pipe.requestSince + options.responseTimeout;
                    break;
                case Pipe::State::kRetryWait:
                    deadline = pipe.retryAt;
                    break;
                case Pipe::State::kIdle:
                    break;
            }
            if (deadline != Clock::time_point::max()) {
                // Rounds up: 0.4 ms left becomes 1, where 0 would make the poll return before the
                // deadline. The wait is kept within 0 to 60000 ms; a later deadline is computed
                // again in the next pass.
                auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                set.LowerTimeout(static_cast<int>(std::clamp<int64_t>(wait, 0, 60000)));
            }
        }
    }

    void PostSelect(const NetPollSet& set) override {
        auto now = Clock::now();
        for (auto& [key, pipePtr] : pipes) {
            Pipe& pipe = *pipePtr;
            if (pipe.state == Pipe::State::kConnecting) {
                short revents = set.Revents(pipe.fd);
                if (revents & (POLLOUT | POLLERR | POLLHUP)) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    // Writability alone does not prove success: a failed connect makes the socket
                    // ready as well, and SO_ERROR tells the two apart.
                    getsockopt(pipe.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error == 0 && !(revents & (POLLERR | POLLHUP))) {
                        Connected(pipe);
                    } else {
                        ConnectFailed(pipe);
                    }
                } else if (now - pipe.lastActivity >= options.responseTimeout) {
                    ConnectFailed(pipe);
                }
                continue;
            }
            if (pipe.state != Pipe::State::kConnected) {
                continue;
            }
            short revents = set.Revents(pipe.fd);
            bool broken = false;
            if (revents & POLLOUT) {
                while (pipe.outOffset < pipe.out.size()) {
                    // MSG_NOSIGNAL turns a write to a closed connection into an error return
                    // instead of a SIGPIPE, which by default ends the process.
                    ssize_t n = send(pipe.fd, pipe.out.data() + pipe.outOffset,
                                     pipe.out.size() - pipe.outOffset, MSG_NOSIGNAL);
                    if (n > 0) {
                        pipe.outOffset += static_cast<size_t>(n);
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        break;
                    }
                    broken = true;
                    break;
                }
                if (pipe.outOffset == pipe.out.size()) {
                    pipe.out.clear();
                    pipe.outOffset = 0;
                }
            }
            bool peerClosed = false;
            if (!broken && (revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[16384];
                for (;;) {
                    ssize_t n = recv(pipe.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        pipe.in.append(buffer, static_cast<size_t>(n));
                        if (pipe.in.size() > options.maxResponseBytes + 16 * 1024) {
                            broken = true;
                            break;
                        }
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        break;
                    }
                    peerClosed = true;
                    break;
                }
            }
            // Runs before the close is acted on, so complete responses that arrived together with
            // it are still delivered, including one whose body ends with the connection.
            if (!broken && !ParseResponses(pipe, peerClosed)) {
                broken = true;
            }
            if (!broken && peerClosed) {
                broken = true;
            }
            if (!broken) {
                // `now` dates from the start of the pass. After a response parsed just above,
                // requestSince is later, the difference is not positive and the next request keeps
                // its full time.
                if (!pipe.inFlight.empty() && now - pipe.requestSince >= options.responseTimeout) {
                    broken = true;
                } else if (pipe.inFlight.empty() && pipe.waiting.empty() &&
                           now - pipe.lastActivity >= options.idleTimeout) {
                    CloseSocket(pipe);
                    pipe.state = Pipe::State::kIdle;
                    continue;
                }
            }
            if (broken) {
                Broken(pipe);
            }
        }
        // Removal waits until the loop is over, because erasing inside it would invalidate its
        // iterator. A pipe in kRetryWait stays, keeping its requests and its attempt count.
        std::erase_if(pipes, [](const auto& entry) {
            const Pipe& pipe = *entry.second;
            return pipe.state == Pipe::State::kIdle && pipe.waiting.empty() &&
                   pipe.inFlight.empty();
        });
    }

    void Shutdown() {
        {
            // `closed` is set first, so nothing can be queued after the last Absorb. The lock is
            // released before Absorb, which takes it itself, and before the callbacks, which may
            // submit requests. A second call finds nothing left to do.
            std::lock_guard lock(incomingMutex);
            closed = true;
        }
        Absorb();
        for (auto& [key, pipe] : pipes) {
            CloseSocket(*pipe);
            FailAll(*pipe);
        }
        pipes.clear();
    }

    void OnChainDestroy() override {
        // Keeps the destructor from calling Remove on a chain that is being destroyed.
        inChain = false;
        Shutdown();
    }
};

NetWebClient::NetWebClient(NetChain& chain, int connections, NetWebClientOptions options)
    : impl_(std::make_shared<Impl>(chain, connections, std::move(options))) {
    chain.Add(impl_.get());
}

NetWebClient::~NetWebClient() {
    // Leaves the chain before Shutdown clears the pipes, which PreSelect and PostSelect walk
    // without a lock. Requests still queued get a null response from Shutdown.
    if (impl_->inChain) {
        impl_->chain.Remove(impl_.get());
    }
    impl_->Shutdown();
}

void NetWebClient_PipelineRequestEx(NetWebClient& client, uint32_t address, uint16_t port,
                                    std::string request, NetWebClientCallback callback) {
    NetWebClient::Impl& impl = *client.impl_;
    Request entry;
    // Looked at before the text is moved away. The match is case-sensitive and includes the space;
    // without the mark, ParseResponses would wait for a body that a HEAD response does not have.
    entry.head = request.rfind("HEAD ", 0) == 0;
    entry.text = std::move(request);
    entry.callback = std::move(callback);
    {
        std::lock_guard lock(impl.incomingMutex);
        // Checked under the lock that Shutdown takes to set it, so a request is either absorbed by
        // a later pass or by Shutdown, or refused here, where its callback is not called.
        if (impl.closed) {
            return;  // the client is going away; nothing will be sent
        }
        impl.incoming.emplace_back(address, port, std::move(entry));
    }
    // Comes after the request is queued, so the pass it brings about finds it.
    impl.chain.Unblock();
}

}  // namespace kivo::net
