// The sending side of the web server: answers written at once when the
// socket takes them, queued otherwise, file ranges by sendfile(2) on the send
// threads, from whichever thread sends.

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "server/net/web_server_internals.h"

namespace kivo::net {
namespace {

// The parts' shared bookkeeping (web_server_internals.h).
using namespace detail;

// A piece handed to a send: where the bytes are and how to keep them if they
// must wait.
struct SendPiece {
    const char* data;
    size_t size;
    NetBufferMode mode;
    std::string* owned;  // non-null: move this string into the queue
};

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

}  // namespace

bool detail::WriteQueue(NetWebConnection::State& state) {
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

namespace {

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
NetSendResult Send(NetWebConnection& connection, SendPieces pieces, bool done,
                   FileRange file = {}) {
    auto& state = Access::Of(connection);
    bool wake = false;
    NetSendResult result = NetSendResult::kWritten;
    {
        std::lock_guard lock(state.mutex);
        if (state.fd < 0 || state.closing || !state.answerActive || state.chain == nullptr) {
            return NetSendResult::kGone;  // gone, or no answer is expected any more; owned buffers
                                          // die here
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
                return state.closeAfter ? NetSendResult::kClosed : NetSendResult::kWritten;
            }
            return NetSendResult::kWritten;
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
                return NetSendResult::kWritten;
            }
            state.gathered = 0;
            if (!WriteGatheredLocked(state)) {
                state.closing = true;
                state.chain->Unblock();
                return NetSendResult::kGone;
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
                    return NetSendResult::kGone;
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
            return NetSendResult::kGone;
        }
        if (done) {
            state.answerActive = false;
            state.answerComplete = true;
        }
        if (!state.queue.empty()) {
            state.notifyDrain = true;
            result = NetSendResult::kQueued;
            wake = true;
        } else if (done) {
            if (state.closeAfter) {
                shutdown(state.fd, SHUT_WR);
                state.closing = true;
                result = NetSendResult::kClosed;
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

NetSendResult NetWebServer_SendRaw(NetWebConnection& connection, const char* data, size_t length,
                                   NetBufferMode mode, bool done) {
    SendPieces pieces;
    pieces.Add(SendPiece{data, length, mode, nullptr});
    return Send(connection, pieces, done);
}

NetSendResult NetWebServer_SendRaw(NetWebConnection& connection, std::string owned, bool done) {
    SendPieces pieces;
    pieces.Add(SendPiece{owned.data(), owned.size(), NetBufferMode::kCopy, &owned});
    return Send(connection, pieces, done);
}

NetSendResult NetWebServer_StreamHeader(NetWebConnection& connection, int status,
                                        std::string_view statusText,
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

NetSendResult StreamBodyPieces(NetWebConnection& connection, const char* data, size_t length,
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

NetSendResult NetWebServer_StreamBody(NetWebConnection& connection, const char* data, size_t length,
                                      NetBufferMode mode, bool done) {
    return StreamBodyPieces(connection, data, length, mode, nullptr, done);
}

NetSendResult NetWebServer_StreamBody(NetWebConnection& connection, std::string owned, bool done) {
    return StreamBodyPieces(connection, owned.data(), owned.size(), NetBufferMode::kCopy, &owned,
                            done);
}

NetSendResult NetWebServer_SendFile(NetWebConnection& connection, std::string prefix,
                                    std::shared_ptr<const NetFile> file, uint64_t offset,
                                    uint64_t length, bool done) {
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
    return Access::LocalAddress(connection);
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
