#include "server/net/web_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "server/net/request_head.h"
#include "server/net/send_pool.h"
#include "server/net/text_codec.h"

namespace kivo::net {
namespace {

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

// A piece handed to a send: where the bytes are and how to keep them if they
// must wait.
struct SendPiece {
    const char* data;
    size_t size;
    NetBufferMode mode;
    std::string* owned;  // non-null: move this string into the queue
};

bool HasCloseToken(const std::string& value) {
    // "Connection: close" (also inside a list such as "TE, close").
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        std::string_view token(value.data() + pos,
                               (comma == std::string::npos ? value.size() : comma) - pos);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
            token.remove_prefix(1);
        }
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
            token.remove_suffix(1);
        }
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
    Clock::time_point requestStart{};
    Clock::time_point idleSince{};
    bool disconnected = false;
    bool peerClosed = false;  // the client shut its sending side: read no more

    mutable std::mutex mutex;  // guards everything below, and writes to fd
    int fd = -1;
    bool closing = false;  // close on the next chain pass
    std::deque<OutPiece> queue;
    bool notifyDrain = false;     // a send answered 1: send-complete when drained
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
    Clock::time_point lastProgress{};
    // The client may take its bytes slowly out of large socket buffers while
    // nothing new can be written: its acknowledgements are progress too,
    // sampled now and then (chain thread).
    uint64_t lastAcked = 0;
    Clock::time_point nextAckSample{};
    std::shared_ptr<void> userObject;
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
    static NetConnectionRef Make(NetWebServer& server, int fd, const sockaddr_in& local,
                                 const sockaddr_in& remote) {
        return NetConnectionRef(new NetWebConnection(server, fd, local, remote));
    }
};

namespace {

using Access = NetWebConnectionAccess;

// Writes as much of `vectors` as the socket takes now. Returns the number of
// bytes written, or -1 on a broken connection. Called under the state's lock.
ssize_t WriteNow(int fd, const iovec* vectors, size_t count, int flags = 0) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(vectors);
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    for (;;) {
        ssize_t written = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
        if (written >= 0) {
            return written;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        return -1;
    }
}

void CountWritten(NetWebConnection::State& state, size_t n) {
    state.bytesSent += static_cast<uint64_t>(n);
    state.totalWritten += static_cast<uint64_t>(n);
    state.lastProgress = Clock::now();
}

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

// Writes a file range with sendfile(2) as far as the socket takes it now, from
// `at`. Returns the bytes written; `broken` is set when the connection broke or
// the file ended before the range did.
size_t WriteFileRange(int fd, const NetFile& file, off_t at, size_t left, bool& broken) {
    size_t written = 0;
    while (written < left) {
        size_t want = std::min<size_t>(left - written, size_t{1} << 30);
        ssize_t n = sendfile(fd, file.Fd(), &at, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            broken = errno != EAGAIN && errno != EWOULDBLOCK;
            break;
        }
        if (n == 0) {
            broken = true;  // the file is shorter than the answer said
            break;
        }
        written += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want) {
            break;  // the socket is full for now
        }
    }
    return written;
}

// Writes what the socket takes of the queue now, memory pieces and file
// ranges in order; with send threads it stops at a file range, which is
// theirs to write. False when the connection broke or a file ended before its
// range did. Under the state's lock; file ranges only on the chain thread.
bool WriteQueue(NetWebConnection::State& state) {
    while (!state.queue.empty()) {
        OutPiece& front = state.queue.front();
        if (front.file) {
            if (state.sendPool != nullptr) {
                return true;
            }
            bool broken = false;
            size_t n = WriteFileRange(state.fd, *front.file,
                                      static_cast<off_t>(front.fileOffset + front.offset),
                                      front.Left(), broken);
            if (n > 0) {
                CountWritten(state, n);
                front.offset += n;
            }
            if (broken) {
                return false;
            }
            if (front.Left() > 0) {
                return true;  // the socket is full for now
            }
            state.queue.pop_front();  // the last piece of a file closes it
            continue;
        }
        iovec vectors[64];
        size_t count = 0;
        bool fileFollows = false;
        for (const auto& piece : state.queue) {
            if (piece.file) {
                fileFollows = true;
                break;
            }
            vectors[count++] = iovec{const_cast<char*>(piece.Data() + piece.offset), piece.Left()};
            if (count == 64) {
                break;
            }
        }
        // A header followed by file bytes leaves in the same segment.
        ssize_t n = WriteNow(state.fd, vectors, count, fileFollows ? MSG_MORE : 0);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        CountWritten(state, static_cast<size_t>(n));
        size_t left = static_cast<size_t>(n);
        while (left > 0 && !state.queue.empty()) {
            OutPiece& piece = state.queue.front();
            size_t take = std::min(left, piece.Left());
            piece.offset += take;
            left -= take;
            if (piece.Left() == 0) {
                state.queue.pop_front();
            }
        }
    }
    return true;
}

// Runs on a send thread: writes what the socket takes now of the file range at
// the front of the queue, without the connection's lock (see `sending`), and
// gives the connection back to the chain for its next wait.
void WriteOnSendThread(const NetConnectionRef& connection) {
    auto& state = Access::Of(*connection);
    std::shared_ptr<const NetFile> file;
    int fd = -1;
    off_t at = 0;
    size_t left = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.fd >= 0 && !state.closing && !state.queue.empty() && state.queue.front().file) {
            const OutPiece& front = state.queue.front();
            file = front.file;
            fd = state.fd;
            at = static_cast<off_t>(front.fileOffset + front.offset);
            left = front.Left();
        }
    }
    bool broken = false;
    size_t written = file ? WriteFileRange(fd, *file, at, left, broken) : 0;
    // The queue holds the file as long as its range is not written: once the
    // range is done, popping it closes the file.
    file.reset();
    std::lock_guard lock(state.mutex);
    if (written > 0) {
        CountWritten(state, written);
        OutPiece& front = state.queue.front();
        front.offset += written;
        if (front.Left() == 0) {
            state.queue.pop_front();
        }
    }
    if (broken) {
        state.closing = true;
    }
    state.sending = false;
    state.handedBack = true;
    state.sendDone.notify_all();
    if (state.chain != nullptr) {
        state.chain->Unblock();
    }
}

// The pieces of one send call (at most a chunk prefix, the data and a suffix).
struct SendPieces {
    SendPiece items[3];
    size_t count = 0;
    void Add(const SendPiece& piece) {
        if (piece.size > 0) {
            items[count++] = piece;
        }
    }
};

// Queues what the socket did not take of `pieces` (after `written` bytes),
// keeping each piece's ownership rule; `copyAll` copies static pieces too.
void QueueRest(NetWebConnection::State& state, SendPieces& pieces, size_t written, bool copyAll) {
    size_t skip = written;
    for (size_t i = 0; i < pieces.count; ++i) {
        SendPiece& piece = pieces.items[i];
        if (skip >= piece.size) {
            skip -= piece.size;
            continue;
        }
        OutPiece out;
        if (piece.owned != nullptr) {
            out.owned = std::move(*piece.owned);
            out.size = out.owned.size();
            out.offset = skip;
        } else if (piece.mode == NetBufferMode::kStatic && !copyAll) {
            out.external = piece.data;
            out.size = piece.size;
            out.offset = skip;
        } else {
            out.owned.assign(piece.data + skip, piece.size - skip);
            out.size = out.owned.size();
        }
        skip = 0;
        state.queue.push_back(std::move(out));
    }
}

// A file range handed to a send.
struct FileRange {
    std::shared_ptr<const NetFile> file;
    uint64_t offset = 0;
    uint64_t length = 0;
};

void QueueFile(NetWebConnection::State& state, FileRange& range) {
    if (!range.file || range.length == 0) {
        return;
    }
    OutPiece out;
    out.file = std::move(range.file);
    out.fileOffset = range.offset;
    out.size = static_cast<size_t>(range.length);
    state.queue.push_back(std::move(out));
}

// Writes the queue from a thread other than the chain's, unless it holds a
// file range (written by the chain thread alone); false when the connection broke.
bool WriteGatheredLocked(NetWebConnection::State& state) {
    const bool fileQueued =
        std::any_of(state.queue.begin(), state.queue.end(),
                    [](const OutPiece& piece) { return piece.file != nullptr; });
    return fileQueued || WriteQueue(state);
}

// Gathered sends are written once this much is waiting (and at the end of
// the answer): large enough for a page of Browse results in one or two writes.
constexpr size_t kGatherBytes = 64 * 1024;

// Core of every send: writes or queues the pieces of one call in order, the
// file range (if any) after the memory pieces.
int Send(NetWebConnection& connection, SendPieces pieces, bool done, FileRange file = {}) {
    auto& state = Access::Of(connection);
    bool wake = false;
    int result = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.fd < 0 || state.closing || !state.answerActive || state.chain == nullptr) {
            return 2;  // gone, or no answer is expected any more; owned buffers die here
        }
        const bool wasEmpty = state.queue.empty();
        const bool onChain = state.chain->IsChainThread();
        if (state.corked && onChain) {
            // Inside the chain's own dispatch: gathered and written in one go
            // when the handler returns. Reported as written, so static buffers
            // are copied.
            QueueRest(state, pieces, 0, true);
            QueueFile(state, file);
            if (wasEmpty) {
                state.lastProgress = Clock::now();
            }
            if (done) {
                state.answerActive = false;
                state.answerComplete = true;
                return state.closeAfter ? -2 : 0;
            }
            return 0;
        }
        const bool hasFile = file.file && file.length > 0;
        size_t written = 0;
        if (state.gathering && !onChain && !hasFile) {
            // An answer written piece by piece from a worker leaves in a few
            // large writes instead of a segment per piece; the bytes and
            // their chunk framing stay the same.
            for (size_t i = 0; i < pieces.count; ++i) {
                state.gathered += pieces.items[i].size;
            }
            QueueRest(state, pieces, 0, true);
            pieces.count = 0;  // queued: nothing is left for the common path below
            // The stall rule counts from here, not from the last answer (or
            // the epoch, on a new connection): the chain may look at the
            // queue before this worker writes it.
            if (wasEmpty) {
                state.lastProgress = Clock::now();
            }
            if (!done && state.gathered < kGatherBytes) {
                return 0;
            }
            state.gathered = 0;
            if (!WriteGatheredLocked(state)) {
                state.closing = true;
                state.chain->Unblock();
                return 2;
            }
        } else if (wasEmpty) {
            iovec vectors[3];
            size_t total = 0;
            for (size_t i = 0; i < pieces.count; ++i) {
                vectors[i] = iovec{const_cast<char*>(pieces.items[i].data), pieces.items[i].size};
                total += pieces.items[i].size;
            }
            // The socket may take a large send in several goes.
            size_t first = 0;
            while (written < total) {
                ssize_t n = WriteNow(state.fd, vectors + first, pieces.count - first,
                                     hasFile ? MSG_MORE : 0);
                if (n < 0) {
                    state.closing = true;
                    state.chain->Unblock();
                    return 2;
                }
                if (n == 0) {
                    break;
                }
                written += static_cast<size_t>(n);
                CountWritten(state, static_cast<size_t>(n));
                size_t left = static_cast<size_t>(n);
                while (left > 0 && first < pieces.count) {
                    size_t take = std::min(left, vectors[first].iov_len);
                    vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + take;
                    vectors[first].iov_len -= take;
                    left -= take;
                    if (vectors[first].iov_len == 0) {
                        ++first;
                    }
                }
            }
        }
        QueueRest(state, pieces, written, false);
        QueueFile(state, file);
        if (wasEmpty && !state.queue.empty()) {
            state.lastProgress = Clock::now();
        }
        // File ranges are written by the chain thread: at once when this is
        // it, otherwise on its next pass (which hands them to a send thread
        // when the server has them).
        if (hasFile && onChain && !WriteQueue(state)) {
            state.closing = true;
            state.chain->Unblock();
            return 2;
        }
        if (done) {
            state.answerActive = false;
            state.answerComplete = true;
        }
        if (!state.queue.empty()) {
            state.notifyDrain = true;
            result = 1;
            wake = true;
        } else if (done) {
            if (state.closeAfter) {
                shutdown(state.fd, SHUT_WR);
                state.closing = true;
                result = -2;
            }
            wake = true;
        }
        // Under the lock: once the connection is closed its chain may be gone.
        // Also on the chain thread: a send from a timer or another object's
        // hook must still get the connection's next pass.
        if (wake) {
            state.chain->Unblock();
        }
    }
    return result;
}

}  // namespace

NetFile::~NetFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

NetWebConnection::NetWebConnection(NetWebServer& server, int fd, const sockaddr_in& local,
                                   const sockaddr_in& remote)
    : server_(server), local_(local), remote_(remote), state_(std::make_unique<State>()) {
    state_->fd = fd;
    state_->chain = &server.Chain();
}

NetWebConnection::~NetWebConnection() {
    if (state_->fd >= 0) {
        close(state_->fd);
    }
}

void NetWebConnection::SetReceive(NetReceiveCallback callback) {
    state_->receive = std::move(callback);
}
void NetWebConnection::SetSendComplete(NetConnectionCallback callback) {
    state_->sendComplete = std::move(callback);
}
void NetWebConnection::SetDisconnect(NetConnectionCallback callback) {
    state_->disconnect = std::move(callback);
}

void NetWebConnection::SetUserObject(std::shared_ptr<void> object) {
    std::shared_ptr<void> old;
    std::lock_guard lock(state_->mutex);
    old.swap(state_->userObject);
    state_->userObject = std::move(object);
}

std::shared_ptr<void> NetWebConnection::UserObject() const {
    std::lock_guard lock(state_->mutex);
    return state_->userObject;
}

bool NetWebConnection::Open() const {
    std::lock_guard lock(state_->mutex);
    return state_->fd >= 0 && !state_->closing;
}

// ---------------------------------------------------------------------------

NetWebServer::Impl::~Impl() = default;

template <class Fn>
bool NetWebServer::Impl::CallUser(NetWebConnection& connection, Fn&& fn) {
    try {
        fn();
        return true;
    } catch (...) {
        // A handler that fails leaves its answer unfinished: the connection
        // cannot be trusted any more.
        std::lock_guard lock(Access::Of(connection).mutex);
        Access::Of(connection).closing = true;
        return false;
    }
}

// Runs a request handler with the connection's sends gathered, then writes
// them together: a header and a small body leave in one segment.
template <class Fn>
bool NetWebServer::Impl::Dispatch(NetWebConnection& connection, Fn&& fn) {
    auto& state = Access::Of(connection);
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

namespace {

// Input a connection buffers before it stops reading: a header, or a body
// piece for a virtual directory.
size_t InputCap(const NetWebConnection::State& state, const NetWebServerOptions& options) {
    size_t cap = std::max<size_t>(options.maxHeaderBytes + 1, 64 * 1024);
    if (state.phase == NetWebConnection::State::Phase::kBody) {
        cap = std::max<size_t>(cap, state.bodyRemaining);
    }
    return cap;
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

void NetWebServer::Impl::Drain(NetWebConnection& connection) {
    auto& state = Access::Of(connection);
    bool notify = false;
    {
        std::lock_guard lock(state.mutex);
        if (state.sending) {
            return;  // a send thread has the socket now
        }
        if (state.fd >= 0 && !state.closing && !WriteQueue(state)) {
            state.closing = true;
        }
        if (!state.closing && !state.queue.empty() && state.queue.front().file &&
            state.sendPool != nullptr) {
            // The socket takes more: a send thread writes the file range.
            state.sending = true;
            if (state.sendPool->Post([ref = connection.Ref()] { WriteOnSendThread(ref); })) {
                return;
            }
            // No thread could be started: this connection's files are written
            // here from now on.
            state.sending = false;
            state.sendPool = nullptr;
            if (!WriteQueue(state)) {
                state.closing = true;
            }
        }
        if (state.queue.empty() && !state.closing) {
            notify = state.notifyDrain;
            state.notifyDrain = false;
            if (state.answerComplete && state.closeAfter) {
                shutdown(state.fd, SHUT_WR);
                state.closing = true;
                notify = false;
            }
            state.idleSince = Clock::now();
        }
    }
    if (notify && state.sendComplete) {
        CallUser(connection, [&] { state.sendComplete(connection); });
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

// ---------------------------------------------------------------------------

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

NetWebServer::NetWebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetWebServer::~NetWebServer() {
    if (impl_->inChain) {
        impl_->chain.Remove(impl_.get());
    }
    impl_->CloseAll();
    if (impl_->listenFd >= 0) {
        close(impl_->listenFd);
    }
}

uint16_t NetWebServer::Port() const {
    return impl_->port;
}

NetChain& NetWebServer::Chain() const {
    return impl_->chain;
}

size_t NetWebServer::ConnectionCount() const {
    return impl_->connections.size();
}

bool NetWebServer_RegisterVirtualDirectory(NetWebServer& server, std::string_view name,
                                           NetReceiveCallback handler) {
    if (name.empty() || name.find('/') != std::string_view::npos || !handler) {
        return false;
    }
    std::lock_guard lock(server.impl_->directoriesMutex);
    return server.impl_->directories
        .try_emplace(std::string(name), std::make_shared<NetReceiveCallback>(std::move(handler)))
        .second;
}

int NetWebServer_SendRaw(NetWebConnection& connection, const char* data, size_t length,
                         NetBufferMode mode, bool done) {
    SendPieces pieces;
    pieces.Add(SendPiece{data, length, mode, nullptr});
    return Send(connection, pieces, done);
}

int NetWebServer_SendRaw(NetWebConnection& connection, std::string owned, bool done) {
    SendPieces pieces;
    pieces.Add(SendPiece{owned.data(), owned.size(), NetBufferMode::kCopy, &owned});
    return Send(connection, pieces, done);
}

int NetWebServer_StreamHeader(NetWebConnection& connection, int status, std::string_view statusText,
                              std::string_view extraHeaders) {
    auto& state = Access::Of(connection);
    bool chunked;
    {
        std::lock_guard lock(state.mutex);
        chunked = !state.http10;
        state.chunked = chunked;
    }
    std::string header = "HTTP/1.1 " + std::to_string(status) + " ";
    header += statusText;
    header += extraHeaders;
    if (chunked) {
        header += "\r\nTransfer-Encoding: chunked";
    }
    header += "\r\n\r\n";
    return NetWebServer_SendRaw(connection, std::move(header), false);
}

namespace {

int StreamBodyPieces(NetWebConnection& connection, const char* data, size_t length,
                     NetBufferMode mode, std::string* owned, bool done) {
    auto& state = Access::Of(connection);
    bool chunked;
    bool head;
    {
        std::lock_guard lock(state.mutex);
        chunked = state.chunked;
        head = state.head;
    }
    if (head) {
        // An answer to HEAD carries no body, not even the closing chunk.
        return Send(connection, SendPieces{}, done);
    }
    SendPieces pieces;
    char prefix[24];
    if (chunked && length > 0) {
        int n = std::snprintf(prefix, sizeof prefix, "%zX\r\n", length);
        pieces.Add(SendPiece{prefix, static_cast<size_t>(n), NetBufferMode::kCopy, nullptr});
    }
    pieces.Add(SendPiece{data, length, mode, owned});
    static constexpr char kChunkEnd[] = "\r\n";
    static constexpr char kLastChunkAfterData[] = "\r\n0\r\n\r\n";
    static constexpr char kLastChunk[] = "0\r\n\r\n";
    if (chunked) {
        if (length > 0 && done) {
            pieces.Add(SendPiece{kLastChunkAfterData, sizeof kLastChunkAfterData - 1,
                                 NetBufferMode::kStatic, nullptr});
        } else if (length > 0) {
            pieces.Add(SendPiece{kChunkEnd, sizeof kChunkEnd - 1, NetBufferMode::kStatic, nullptr});
        } else if (done) {
            pieces.Add(
                SendPiece{kLastChunk, sizeof kLastChunk - 1, NetBufferMode::kStatic, nullptr});
        }
    }
    return Send(connection, pieces, done);
}

}  // namespace

int NetWebServer_StreamBody(NetWebConnection& connection, const char* data, size_t length,
                            NetBufferMode mode, bool done) {
    return StreamBodyPieces(connection, data, length, mode, nullptr, done);
}

int NetWebServer_StreamBody(NetWebConnection& connection, std::string owned, bool done) {
    return StreamBodyPieces(connection, owned.data(), owned.size(), NetBufferMode::kCopy, &owned,
                            done);
}

int NetWebServer_SendFile(NetWebConnection& connection, std::string prefix,
                          std::shared_ptr<const NetFile> file, uint64_t offset, uint64_t length,
                          bool done) {
    SendPieces pieces;
    pieces.Add(SendPiece{prefix.data(), prefix.size(), NetBufferMode::kCopy, &prefix});
    return Send(connection, pieces, done, FileRange{std::move(file), offset, length});
}

uint64_t NetWebServer_GetBytesSent(const NetWebConnection& connection) {
    const auto& state = Access::Of(connection);
    std::lock_guard lock(state.mutex);
    return state.bytesSent;
}

void NetWebServer_ResetBytesSent(NetWebConnection& connection) {
    auto& state = Access::Of(connection);
    std::lock_guard lock(state.mutex);
    state.bytesSent = 0;
}

uint32_t NetWebServer_GetLocalInterface(const NetWebConnection& connection) {
    return connection.LocalAddress();
}

void NetWebServer_GatherSends(NetWebConnection& connection, bool gather) {
    auto& state = Access::Of(connection);
    std::lock_guard lock(state.mutex);
    state.gathering = gather;
    if (gather || state.gathered == 0) {
        return;
    }
    // An answer that ended without its last piece (a failure after part of it
    // was gathered) still goes out as far as it got, before any disconnect,
    // as it would have without gathering.
    state.gathered = 0;
    if (state.fd < 0 || state.closing || state.chain == nullptr) {
        return;
    }
    if (!WriteGatheredLocked(state)) {
        state.closing = true;
    } else if (!state.queue.empty()) {
        state.notifyDrain = true;
    }
    state.chain->Unblock();
}

void NetWebServer_Disconnect(NetWebConnection& connection) {
    auto& state = Access::Of(connection);
    {
        std::lock_guard lock(state.mutex);
        if (state.fd < 0 || state.chain == nullptr) {
            return;
        }
        state.closing = true;
        state.chain->Unblock();
    }
}

}  // namespace kivo::net
