#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/net/event_chain.h"
#include "server/net/http_packet.h"

// The HTTP/1.1 web server of the device: connection slots on one listening
// port, requests handed on when complete, virtual directories claimed by the
// first path segment, sends that may come from any thread, and file ranges
// written with sendfile(2).
//
// Requests: a connection reads one request at a time. A request goes to the
// virtual directory named by its first path segment, if one is registered, or
// else to the connection's receive callback. The next request on the same
// connection (pipelined or kept alive) is read only after the answer to this
// one is complete (a send with `done` set) and written, so answers keep the
// request order. A client that half-closes its side after a complete request
// still gets the whole answer (and those of requests it sent before); the
// connection closes once they are written.
//
// Answers: nothing is written on the wire but what the callers pass, except the
// chunked framing: StreamHeader writes "HTTP/1.1 <code> <text>", the caller's
// extra header text, "\r\nTransfer-Encoding: chunked" for an HTTP/1.1 request,
// and "\r\n\r\n"; StreamBody then frames each piece as one chunk and writes the
// closing chunk with the last piece. For an HTTP/1.0 request the body goes out
// unframed and the connection closes once the answer is written; an HTTP/1.1
// request keeps its connection unless a Connection field says "close". Answers
// that know their length (SendRaw, SendFile) carry their own framing.
//
// Send results (NetSendResult): kWritten, everything written; kQueued, the
// rest waits, and the send-complete callback follows on the chain thread once
// the queue has drained; kGone, the connection is gone, or its answer is
// already complete (nothing written; an owned buffer is freed); kClosed, the
// answer was complete, written, and the connection closed as the framing
// requires. Sends made on the chain thread by a handler while the chain is
// dispatching the request to it (inside the receive callback) are gathered
// and written together when the handler returns: they report kWritten (or
// kClosed) at once and a static buffer is copied, so the caller may reuse it
// as for kWritten.
//
// Limits (NetWebServerOptions, all in one place): at most `slots` connections,
// at most `slotsPerClient` of them from one client address. When the slots run
// short a connection idle between requests is closed to make room for a new
// one (the one idle longest; of the same client first when that client is at
// its own cap); otherwise a new client waits in the listen queue, and one over
// its own cap is closed at once. A connection is closed when it stays idle (no
// request byte) for `idleTimeout` after accept or after a completed answer;
// when a request header is not complete `headerTimeout` after its first byte,
// or the whole request `incompleteTimeout` after it; when an answer waiting for
// the socket makes no progress for `stallTimeout` (a client that stopped
// reading); when its header exceeds `maxHeaderBytes`, its body exceeds
// `maxBodyBytes` on a target that is not a virtual directory, its request line
// or fields do not parse, or it uses a request framing this server does not
// read (Transfer-Encoding in a request). When the chain ends, answers that are
// complete and wholly in hand (no file range left) get up to
// `stopFlushTimeout` to be written before their connections close.
//
// Threading rules:
// - Create and destroy the server on the chain thread, or while the chain is
//   not running. Destroying it closes every connection (disconnect callbacks
//   run) and the listening socket.
// - RegisterVirtualDirectory: any thread (its table has its own lock).
// - Callbacks (new connection, receive, virtual directory, send-complete,
//   disconnect) run on the chain thread; the Set* callback setters of a
//   connection are for the chain thread only.
// - SendRaw, StreamHeader, StreamBody, SendFile and the bytes-sent counter:
//   any thread. Each send takes the connection's lock, so
//   pieces sent from several threads are written in the order of the calls.
//   File ranges are written by the server's send threads (`sendThreads`, see
//   NetSendPool) when the socket takes more, one write at a time per
//   connection, or on the chain thread when there are none; memory pieces by
//   the sending thread when the socket takes them at once, otherwise by the
//   chain thread.
// - A NetWebConnection stays valid while a shared_ptr holds it, also after its
//   server is gone; once its socket is closed every send answers kGone.
namespace kivo::net {

class NetWebServer;
class NetWebConnection;
using NetConnectionRef = std::shared_ptr<NetWebConnection>;

// What a send did (see "Send results" above).
enum class NetSendResult {
    kWritten,
    kQueued,
    kGone,
    kClosed,
};

// How a buffer passed to a send is treated when it cannot be written at once.
enum class NetBufferMode {
    kStatic,  // caller keeps it valid and unchanged until send-complete or
              // disconnect; never copied
    kCopy,    // copied if it must wait
};

// The limits of a web server, named in one place. The defaults are those of
// the device: a household's players and control points, each with a few
// connections, plus some peers that misbehave (stop reading, send headers
// slowly, reconnect in a loop) still leave room for everyone else.
struct NetWebServerOptions {
    // Connections served at once, and at most so many from one client address.
    int slots = 64;
    int slotsPerClient = 16;
    // A connection without a request byte this long after accept or after a
    // completed answer is closed.
    std::chrono::milliseconds idleTimeout{3000};
    // From the first byte of a request: its header must be complete within
    // headerTimeout, the whole request (body included) within incompleteTimeout.
    std::chrono::milliseconds headerTimeout{5000};
    std::chrono::milliseconds incompleteTimeout{30000};
    // An answer waiting for the socket without a byte written this long: the
    // client stopped reading; its connection is closed.
    std::chrono::milliseconds stallTimeout{30000};
    // When the chain ends, complete answers still queued get this long to go out.
    std::chrono::milliseconds stopFlushTimeout{5000};
    // Threads that write file ranges, shared by all streams and started as
    // streams need them (at most one per core); 0 writes them on the chain
    // thread. More than one lets several streams go out on several cores.
    int sendThreads = 4;
    size_t maxHeaderBytes = 16 * 1024;
    size_t maxBodyBytes = 1024 * 1024;
    int listenBacklog = 64;
};

// An open file whose ranges connections write with sendfile(2). Shared by the
// queued pieces that name it: it closes when the last of them is written or
// dropped. Any thread.
class NetFile {
  public:
    explicit NetFile(int fd) : fd_(fd) {}
    ~NetFile();
    NetFile(const NetFile&) = delete;
    NetFile& operator=(const NetFile&) = delete;
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Receive callback: the parsed request and its body. For the connection's own
// receive callback the request is complete (`done` is true and body is the whole
// Content-Length body). For a virtual directory the handler is called as soon as
// the header is complete, with the body bytes there so far and `done` telling
// whether the body is complete; it is called again for each further piece of
// body until done, unless the answer is already complete, in which case the rest
// of the body is read and dropped. A virtual directory sees the request target
// with "/" and its name removed (for "/IconItems/icon.gif": "/icon.gif").
using NetReceiveCallback = std::function<void(
    NetWebConnection& connection, const HttpPacket& request, std::string_view body, bool done)>;
using NetConnectionCallback = std::function<void(NetWebConnection& connection)>;

class NetWebConnection : public std::enable_shared_from_this<NetWebConnection> {
  public:
    ~NetWebConnection();
    NetWebConnection(const NetWebConnection&) = delete;
    NetWebConnection& operator=(const NetWebConnection&) = delete;

    // Chain thread only.
    void SetReceive(NetReceiveCallback callback);
    void SetSendComplete(NetConnectionCallback callback);
    void SetDisconnect(NetConnectionCallback callback);

    // The client's address (IPv4, network order).
    uint32_t RemoteAddress() const { return remote_.sin_addr.s_addr; }

    NetConnectionRef Ref() { return shared_from_this(); }
    // Valid only while the server exists (chain thread: always inside callbacks).
    NetWebServer& Server() const { return server_; }
    // False once the socket is closed.
    bool Open() const;

    struct State;  // the server's bookkeeping, opaque to users

  private:
    friend class NetWebServer;
    friend struct NetWebConnectionAccess;
    NetWebConnection(NetWebServer& server, int fd, const sockaddr_in& local,
                     const sockaddr_in& remote);
    NetWebServer& server_;
    sockaddr_in local_{};
    sockaddr_in remote_{};
    std::unique_ptr<State> state_;
};

class NetWebServer {
  public:
    // Listens on `port` on all interfaces, or for port 0 on a random free port
    // from 50000 to 64999 (trying further random ports until one binds). The
    // options' limits apply (see above). `onConnect` runs on the chain thread
    // for every accepted connection (install callbacks there). Returns nullptr when the socket
    // cannot be set up or the port is taken.
    static std::unique_ptr<NetWebServer> Create(NetChain& chain, uint16_t port,
                                                NetConnectionCallback onConnect,
                                                NetWebServerOptions options = {});
    ~NetWebServer();
    NetWebServer(const NetWebServer&) = delete;
    NetWebServer& operator=(const NetWebServer&) = delete;

    uint16_t Port() const;
    NetChain& Chain() const;
    // Connections open now (chain thread or tests).
    size_t ConnectionCount() const;

    struct Impl;

  private:
    explicit NetWebServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class NetWebConnection;
    friend struct NetWebConnectionAccess;
    friend bool NetWebServer_RegisterVirtualDirectory(NetWebServer&, std::string_view,
                                                      NetReceiveCallback);
};

// Registers a virtual directory: requests whose target's first path segment
// equals `name` (exactly, case-sensitive) go to `handler`. Registering a name
// that is already registered fails and keeps the first. Any thread.
bool NetWebServer_RegisterVirtualDirectory(NetWebServer& server, std::string_view name,
                                           NetReceiveCallback handler);

// Writes bytes exactly as given. `done` marks the end of the answer.
NetSendResult NetWebServer_SendRaw(NetWebConnection& connection, const char* data, size_t length,
                                   NetBufferMode mode, bool done);
NetSendResult NetWebServer_SendRaw(NetWebConnection& connection, std::string owned, bool done);

// Writes "HTTP/1.1 <status> <statusText>", `extraHeaders` (copied; starts with
// "\r\n" when not empty), the chunked field for HTTP/1.1 requests and the empty
// line. Never ends the answer.
NetSendResult NetWebServer_StreamHeader(NetWebConnection& connection, int status,
                                        std::string_view statusText, std::string_view extraHeaders);

// Writes a piece of the body after StreamHeader: one chunk for HTTP/1.1 (an
// empty piece writes no chunk), the bytes as they are for HTTP/1.0. With `done`
// the closing chunk follows and the answer is complete.
NetSendResult NetWebServer_StreamBody(NetWebConnection& connection, const char* data, size_t length,
                                      NetBufferMode mode, bool done);
NetSendResult NetWebServer_StreamBody(NetWebConnection& connection, std::string owned, bool done);

// Writes `prefix` (header text or a multipart boundary; may be empty) and then
// `length` bytes of `file` from `offset`. The file range goes out with
// sendfile(2) as the socket takes it, without a copy; a
// file that yields fewer bytes than asked (it shrank, a read failed) closes the
// connection, since the answer can never be completed. No chunked framing:
// the caller's header says the length. `done` marks the end of the answer.
NetSendResult NetWebServer_SendFile(NetWebConnection& connection, std::string prefix,
                                    std::shared_ptr<const NetFile> file, uint64_t offset,
                                    uint64_t length, bool done);

// Bytes written to the socket since the connection opened or the last reset.
uint64_t NetWebServer_GetBytesSent(const NetWebConnection& connection);
void NetWebServer_ResetBytesSent(NetWebConnection& connection);

// Local interface address of the connection (IPv4, network order).
uint32_t NetWebServer_GetLocalInterface(const NetWebConnection& connection);

// While set, the sends of this connection made on a thread other than the
// chain's are gathered and written together once some 64 KiB are waiting and
// at the end of the answer: the same bytes in a few writes instead of a
// segment per piece. Clearing it hands what is still gathered to the chain
// thread. Any thread; meant around one answer written from a worker.
void NetWebServer_GatherSends(NetWebConnection& connection, bool gather);

// Closes the connection from the server side (any thread; the close and the
// disconnect callback happen on the chain thread).
void NetWebServer_Disconnect(NetWebConnection& connection);

}  // namespace kivo::net
