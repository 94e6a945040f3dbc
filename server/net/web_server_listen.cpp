// The listening side of the web server: the port, the slots and their
// limits, the time rules, the chain's passes over the connections, and
// closing them.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "server/net/web_server_internals.h"

namespace kivo::net {
namespace {

// The parts' shared bookkeeping (web_server_internals.h).
using namespace detail;

// Counts the bytes the client acknowledged since the last sample as progress.
// Under the state's lock.
void SampleAcknowledged(NetWebConnection::State& state, Clock::time_point now,
                        std::chrono::milliseconds stallTimeout) {
    if (now < state.nextAckSample) {
        return;
    }
    state.nextAckSample =
        now + std::max<std::chrono::milliseconds>(stallTimeout / 4, std::chrono::milliseconds(1));
    int unacknowledged = 0;
    if (ioctl(state.fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) {
        return;
    }
    uint64_t acked = state.totalWritten -
                     std::min<uint64_t>(state.totalWritten, static_cast<uint64_t>(unacknowledged));
    if (acked != state.lastAcked) {
        state.lastAcked = acked;
        state.lastProgress = now;
    }
}

// When one of the time rules must look at the connection again (close it, or
// sample what the client acknowledged); max() when no rule is counting.
// `queued`, `lastProgress` and `nextAckSample` are read under the state's lock
// by the caller.
Clock::time_point Deadline(const NetWebConnection::State& state, const NetWebServerOptions& options,
                           bool queued, Clock::time_point lastProgress,
                           Clock::time_point nextAckSample) {
    using Phase = NetWebConnection::State::Phase;
    if (queued) {
        return std::min(lastProgress + options.stallTimeout, nextAckSample);
    }
    switch (state.phase) {
        case Phase::kIdle:
            return state.idleSince + options.idleTimeout;
        case Phase::kHeader:
            return state.requestStart + std::min(options.headerTimeout, options.incompleteTimeout);
        case Phase::kBody:
            return state.requestStart + options.incompleteTimeout;
        case Phase::kAnswering:
            break;  // the handler is at work; its answer is not the client's fault
    }
    return Clock::time_point::max();
}

}  // namespace

void NetWebServer::Impl::PreSelect(NetPollSet& set) {
    if (listenFd >= 0 && (connections.size() < static_cast<size_t>(options.slots) ||
                          LongestIdle(std::nullopt) != nullptr)) {
        set.Add(listenFd, POLLIN);
    }
    auto now = Clock::now();
    for (auto& connection : connections) {
        auto& state = Access::Of(*connection);
        short events = 0;
        bool queued = false;
        bool closing = false;
        bool sending = false;
        Clock::time_point lastProgress;
        Clock::time_point nextAckSample;
        {
            std::lock_guard lock(state.mutex);
            queued = !state.queue.empty();
            closing = state.closing;
            sending = state.sending;
            lastProgress = state.lastProgress;
            nextAckSample = state.nextAckSample;
        }
        if (closing) {
            set.LowerTimeout(0);
            continue;
        }
        if (queued && !sending) {
            events |= POLLOUT;
        }
        // After the client's end of input only the answers are left to write:
        // a socket at its end stays readable and would spin the loop.
        if (!state.peerClosed && state.in.size() < InputCap(state, options)) {
            events |= POLLIN;
        }
        set.Add(state.fd, events);
        Clock::time_point deadline = Deadline(state, options, queued, lastProgress, nextAckSample);
        if (deadline == Clock::time_point::max()) {
            continue;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        set.LowerTimeout(static_cast<int>(std::clamp<int64_t>(wait, 0, 60000)));
    }
}

void NetWebServer::Impl::PostSelect(const NetPollSet& set) {
    // Work on a copy: callbacks may close connections.
    std::vector<NetConnectionRef> current = connections;
    for (auto& connection : current) {
        auto& state = Access::Of(*connection);
        if (state.disconnected) {
            continue;
        }
        int fd;
        bool handedBack;
        bool fileNext;
        {
            std::lock_guard lock(state.mutex);
            fd = state.closing ? -1 : state.fd;
            handedBack = std::exchange(state.handedBack, false);
            fileNext = !state.queue.empty() && state.queue.front().file;
        }
        if (fd >= 0) {
            short revents = set.Revents(fd);
            // Back from a send thread: the socket was full (wait for it), or
            // the file range is done and what follows is written here.
            if ((revents & POLLOUT) || (handedBack && !fileNext)) {
                Drain(*connection);
            }
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                ReadFrom(*connection, revents);
            }
        }
        if (!state.disconnected) {
            Process(*connection);
        }
        if (state.disconnected) {
            continue;
        }
        auto now = Clock::now();
        bool close;
        bool queued;
        {
            std::lock_guard lock(state.mutex);
            close = state.closing;
            queued = !state.queue.empty();
            if (!close && queued) {
                SampleAcknowledged(state, now, options.stallTimeout);
                close = now - state.lastProgress >= options.stallTimeout;
            }
        }
        if (!close && !queued) {
            close = now >= Deadline(state, options, false, {}, {});
        }
        if (close) {
            Close(*connection);
        }
    }
    if (listenFd >= 0 && (set.Revents(listenFd) & POLLIN)) {
        Accept();
    }
}

NetWebConnection* NetWebServer::Impl::LongestIdle(std::optional<uint32_t> client) const {
    NetWebConnection* found = nullptr;
    Clock::time_point since = Clock::time_point::max();
    for (const auto& connection : connections) {
        const auto& state = Access::Of(*connection);
        if (state.phase != State::Phase::kIdle || !state.in.empty() || state.disconnected ||
            (client && connection->RemoteAddress() != *client)) {
            continue;
        }
        {
            std::lock_guard lock(state.mutex);
            if (state.closing || !state.queue.empty()) {
                continue;
            }
        }
        if (state.idleSince < since) {
            since = state.idleSince;
            found = connection.get();
        }
    }
    return found;
}

size_t NetWebServer::Impl::CountFrom(uint32_t client) const {
    return static_cast<size_t>(std::count_if(
        connections.begin(), connections.end(),
        [client](const NetConnectionRef& c) { return c->RemoteAddress() == client; }));
}

void NetWebServer::Impl::Accept() {
    const size_t slots = static_cast<size_t>(std::max(1, options.slots));
    const size_t perClient = static_cast<size_t>(std::max(1, options.slotsPerClient));
    for (;;) {
        const bool full = connections.size() >= slots;
        if (full && LongestIdle(std::nullopt) == nullptr) {
            return;  // the rest wait in the listen queue until a slot frees
        }
        sockaddr_in remote{};
        socklen_t length = sizeof remote;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&remote), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN, or a transient error: try again on the next pass
        }
        const uint32_t client = remote.sin_addr.s_addr;
        if (CountFrom(client) >= perClient) {
            // A client at its own cap makes room among its own connections
            // or is turned away; it never takes the others' slots.
            NetWebConnection* own = LongestIdle(client);
            if (own == nullptr) {
                close(fd);
                continue;
            }
            Close(*own);
        } else if (full) {
            Close(*LongestIdle(std::nullopt));
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in local{};
        length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        NetConnectionRef connection = Access::Make(*owner, fd, local, remote);
        Access::Of(*connection).idleSince = Clock::now();
        Access::Of(*connection).sendPool = sendPool.get();
        connections.push_back(connection);
        if (onConnect) {
            CallUser(*connection, [&] { onConnect(*connection); });
        }
    }
}

void NetWebServer::Impl::Close(NetWebConnection& connection) {
    auto& state = Access::Of(connection);
    if (state.disconnected) {
        return;
    }
    state.disconnected = true;
    std::deque<OutPiece> dropped;
    {
        std::unique_lock lock(state.mutex);
        state.closing = true;
        // A send thread may be writing to the socket: the descriptor is not
        // closed under it (its number could be reused at once).
        state.sendDone.wait(lock, [&] { return !state.sending; });
        if (state.fd >= 0) {
            close(state.fd);
            state.fd = -1;
        }
        state.chain = nullptr;
        state.closing = true;
        state.answerActive = false;
        dropped.swap(state.queue);
    }
    // The unwritten pieces go before the owner hears of the close: its
    // disconnect callback finds the connection's files closed.
    dropped.clear();
    NetConnectionRef keep = connection.Ref();
    std::erase(connections, keep);
    if (state.disconnect) {
        auto disconnect = state.disconnect;
        try {
            disconnect(connection);
        } catch (...) {
            // The connection is gone either way.
        }
    }
    // Callbacks may hold references to their owners; release them now.
    state.receive = nullptr;
    state.sendComplete = nullptr;
    state.disconnect = nullptr;
    state.directory.reset();
}

void NetWebServer::Impl::CloseAll() {
    while (!connections.empty()) {
        NetConnectionRef connection = connections.front();
        Close(*connection);
    }
}

// The chain is ending (the server stops): an answer that is complete and
// wholly in memory, such as a Browse result a slow client has not read yet,
// still goes out, for a bounded time. Streams of files are not waited for.
void NetWebServer::Impl::FlushCompleteAnswers() {
    const auto deadline = Clock::now() + options.stopFlushTimeout;
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<NetWebConnection*> owners;
        for (const auto& connection : connections) {
            auto& state = Access::Of(*connection);
            std::lock_guard lock(state.mutex);
            bool inMemory =
                std::none_of(state.queue.begin(), state.queue.end(),
                             [](const OutPiece& piece) { return piece.file != nullptr; });
            if (state.fd >= 0 && !state.closing && state.answerComplete && !state.queue.empty() &&
                inMemory) {
                waiting.push_back(pollfd{state.fd, POLLOUT, 0});
                owners.push_back(connection.get());
            }
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (waiting.empty() || left <= 0) {
            return;
        }
        int ready = poll(waiting.data(), waiting.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0) {
                continue;
            }
            auto& state = Access::Of(*owners[i]);
            std::lock_guard lock(state.mutex);
            if (!WriteQueue(state) || (waiting[i].revents & (POLLERR | POLLHUP))) {
                state.closing = true;
            }
        }
    }
}

void NetWebServer::Impl::OnChainDestroy() {
    inChain = false;
    FlushCompleteAnswers();
    CloseAll();
}

std::unique_ptr<NetWebServer> NetWebServer::Create(NetChain& chain, uint16_t port,
                                                   NetConnectionCallback onConnect,
                                                   NetWebServerOptions options) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto bindTo = [fd](uint16_t candidate) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(candidate);
        return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    };
    bool bound = false;
    if (port != 0) {
        bound = bindTo(port);
    } else {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(50000, 64999);
        // Every port of the range is tried before giving up; random order first.
        for (int attempt = 0; attempt < 15000 && !bound; ++attempt) {
            uint16_t candidate = static_cast<uint16_t>(pick(random));
            if (bindTo(candidate)) {
                bound = true;
                port = candidate;
            }
        }
        for (int candidate = 50000; candidate <= 64999 && !bound; ++candidate) {
            if (bindTo(static_cast<uint16_t>(candidate))) {
                bound = true;
                port = static_cast<uint16_t>(candidate);
            }
        }
    }
    if (!bound || listen(fd, options.listenBacklog) != 0) {
        close(fd);
        return nullptr;
    }
    sockaddr_in actual{};
    socklen_t length = sizeof actual;
    getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &length);

    auto impl = std::make_unique<Impl>(chain);
    impl->listenFd = fd;
    impl->port = ntohs(actual.sin_port);
    impl->onConnect = std::move(onConnect);
    impl->options = options;
    if (options.sendThreads > 0) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        impl->sendPool = std::make_unique<NetSendPool>(
            std::min<size_t>(static_cast<size_t>(options.sendThreads), cores));
    }
    std::unique_ptr<NetWebServer> server(new NetWebServer(std::move(impl)));
    server->impl_->owner = server.get();
    chain.Add(server->impl_.get());
    return server;
}

}  // namespace kivo::net
