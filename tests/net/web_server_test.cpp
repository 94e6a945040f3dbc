/*
 * Tests the web server over real sockets: TCP clients and curl send requests, and the bytes that
 * come back are compared with what was sent. The fixture runs the server's chain on a thread of
 * its own, where the callbacks record events under one mutex and answer a few fixed targets.
 * Requests for other targets are parked as connection references, which a test takes out and
 * answers from its own or another thread. A test starts the server first, often with small limits
 * or short timeouts, and TearDown stops the chain before it destroys the server.
 */
#include "server/net/web_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/net_test_util.h"
#include "tests/support/curl.h"
#include "tests/support/netns.h"

extern char** environ;

namespace kivo::net {

// A failed expectation names the send result.
void PrintTo(NetSendResult result, std::ostream* out) {
    // The names are looked up by the enumerator's number, so they must stand in the order in which
    // NetSendResult declares its values.
    static constexpr const char* kNames[] = {"kWritten", "kQueued", "kGone", "kClosed"};
    *out << kNames[static_cast<int>(result)];
}

namespace {

using namespace std::chrono_literals;
using test::ChainThread;
using test::TcpClient;
using ::testing::HasSubstr;

// Runs curl with the arguments and returns its standard output (bounded).
std::string RunCurl(const std::vector<std::string>& args, int* status = nullptr) {
    kivo::test::CurlResult result = kivo::test::Curl(args, 10s);
    if (status != nullptr) {
        *status = result.status;
    }
    // A member of a local object is not moved by a plain return, so std::move saves a copy of the
    // output.
    return std::move(result.output);
}

// Sends a text raw; the length comes from the text itself.
NetSendResult SendText(NetWebConnection& c, std::string_view text, NetBufferMode mode, bool done) {
    // With kStatic the text must stay alive until it is written, which holds for the literals
    // passed here. Texts built on the spot go out with kCopy.
    return NetWebServer_SendRaw(c, text.data(), text.size(), mode, done);
}

// Large enough that an answer of this size cannot sit in the socket buffers of both ends, so part
// of it has to wait in the server. The number is repeated as text in kBigHeader, and the two must
// change together.
constexpr size_t kBigSize = 16000000;

// A server whose receive callback answers a few fixed targets and records what
// happens. Runs its chain on a thread of its own.
class WebServerTest : public ::testing::Test {
  protected:
    // Port 0 lets the server pick its port, which the tests read back with Port(). The server
    // exists before the chain thread starts, so nothing runs on the chain while it is being set
    // up.
    void StartServer(NetWebServerOptions options = {}) {
        server_ = NetWebServer::Create(
            chain_.chain, 0,
            [this](NetWebConnection& connection) {
                {
                    std::lock_guard lock(mutex_);
                    ++accepted_;
                    cv_.notify_all();
                }
                // The three callbacks are set on each connection as it is accepted. They capture
                // the fixture, so they must not run once it is gone; TearDown sees to that by
                // stopping the chain first.
                connection.SetReceive([this](NetWebConnection& c, const HttpPacket& request,
                                             std::string_view body,
                                             bool done) { OnRequest(c, request, body, done); });
                connection.SetSendComplete([this](NetWebConnection&) {
                    std::lock_guard lock(mutex_);
                    ++sendCompletes_;
                    cv_.notify_all();
                });
                connection.SetDisconnect([this](NetWebConnection&) {
                    std::lock_guard lock(mutex_);
                    ++disconnects_;
                    cv_.notify_all();
                });
            },
            options);
        ASSERT_NE(server_, nullptr);
        chain_.Start();
    }
    void TearDown() override {
        // The chain stops first, so no callback can run while the server is taken down. Some tests
        // have already stopped the chain or destroyed the server, and both steps must then bear
        // being repeated. References left in deferred_ outlive the server, a case that a test
        // below covers.
        chain_.Stop();
        server_.reset();
    }

    void OnRequest(NetWebConnection& c, const HttpPacket& request, std::string_view body,
                   bool done) {
        {
            // The lock covers just the records and is released before the answer is sent. The
            // send-complete and disconnect callbacks take the same mutex, so a send that ran one
            // of them on this thread would deadlock if the lock were still held.
            std::lock_guard lock(mutex_);
            targets_.push_back(request.method + " " + request.target);
            bodies_.emplace_back(body);
            // A target outside the virtual directories gets its body whole in a single call, so
            // done must be true here. Bodies in pieces go to virtual directories, which have
            // handlers of their own.
            EXPECT_TRUE(done);
            cv_.notify_all();
        }
        if (request.target == "/hello") {
            NetWebServer_StreamHeader(c, 200, "OK", "\r\nContent-Type: text/plain");
            // Just the result of the last piece is recorded, not that of the header, so a request
            // for /hello adds one entry to results_.
            NetSendResult result =
                NetWebServer_StreamBody(c, "hello", 5, NetBufferMode::kStatic, true);
            std::lock_guard lock(mutex_);
            results_.push_back(result);
        } else if (request.target == "/raw") {
            NetSendResult result = SendText(c, "HTTP/1.1 200  OK\r\nContent-Length: 2\r\n\r\nok",
                                            NetBufferMode::kStatic, true);
            std::lock_guard lock(mutex_);
            results_.push_back(result);
        } else if (request.target.rfind("/HttpItems", 0) == 0) {
            // A search with rfind from position 0 can match at the start alone, so this is a
            // prefix test. It answers targets that look like a registered directory but are not
            // claimed by it, such as /HttpItems_1a2bc/1/x.
            SendText(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                     NetBufferMode::kStatic, true);
        } else if (request.target == "/echo") {
            NetWebServer_StreamHeader(c, 200, "OK", "");
            // The body is a view into memory this function does not own, so the echo sends a
            // string of its own.
            NetWebServer_StreamBody(c, std::string(body), true);
        } else if (request.target == "/big") {
            // More than the socket buffers of both ends hold.
            SendText(c,
                     "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigSize) + "\r\n\r\n" +
                         std::string(kBigSize, 'b'),
                     NetBufferMode::kCopy, true);
        } else {
            // Answered later by the test from another thread.
            std::lock_guard lock(mutex_);
            // The reference keeps the connection object alive after this callback returns. The
            // request stays unanswered, and its connection busy, until a test sends the answer.
            deferred_.push_back(c.Ref());
            cv_.notify_all();
        }
    }

    NetConnectionRef WaitDeferred() {
        std::unique_lock lock(mutex_);
        // Requests come out in the order they arrived, and null after five seconds without one.
        // Tests with several clients wait after each request, so they know which client a
        // reference belongs to.
        if (!cv_.wait_for(lock, 5s, [&] { return !deferred_.empty(); })) {
            return nullptr;
        }
        NetConnectionRef c = deferred_.front();
        deferred_.pop_front();
        return c;
    }
    template <class Pred>
    bool Wait(Pred pred, std::chrono::milliseconds limit = 5s) {
        // The predicate runs with mutex_ held: it may read the records directly but must not lock
        // the mutex again. It is checked again when a callback notifies, so it should depend on
        // records the callbacks change.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, pred);
    }
    std::string Url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
    }

    ChainThread chain_;
    std::unique_ptr<NetWebServer> server_;
    std::mutex mutex_;  // guards the records below
    std::condition_variable cv_;
    int accepted_ = 0;
    int disconnects_ = 0;
    int sendCompletes_ = 0;
    std::vector<std::string> targets_;
    std::vector<std::string> bodies_;
    std::vector<NetSendResult> results_;
    std::deque<NetConnectionRef> deferred_;
};

// One chunk of five bytes, its size in hexadecimal, and then the zero chunk that ends the body.
const std::string kHelloChunked = "5\r\nhello\r\n0\r\n\r\n";
// The two blanks after 200 are deliberate: they show that a raw answer goes out as given, since a
// status line made by StreamHeader has one.
const std::string kRawAnswer = "HTTP/1.1 200  OK\r\nContent-Length: 2\r\n\r\nok";
// Must equal the header that OnRequest builds for /big from kBigSize; the tests add its length to
// the body size to know the full answer.
const std::string kBigHeader = "HTTP/1.1 200 OK\r\nContent-Length: 16000000\r\n\r\n";

TEST_F(WebServerTest, RandomPortIsInTheDeviceRange) {
    StartServer();
    EXPECT_GE(server_->Port(), 50000);
    EXPECT_LE(server_->Port(), 64999);
}

TEST_F(WebServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    StartServer();
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    // All three requests go out in one send, so the later ones can already be waiting while the
    // first is answered. The answers must still come one after the other, in the order of the
    // requests.
    ASSERT_TRUE(
        client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /raw HTTP/1.1\r\nHost: x\r\n\r\n"
                    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"));
    std::string got = client.ReadUntilText("4\r\nbody\r\n0\r\n\r\n");
    std::string hello =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
        kHelloChunked;
    std::string raw = "HTTP/1.1 200  OK\r\nContent-Length: 2\r\n\r\nok";
    std::string echo =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n";
    EXPECT_EQ(got, hello + raw + echo);
    EXPECT_FALSE(client.PeerClosed());
    std::lock_guard lock(mutex_);
    EXPECT_EQ(accepted_, 1);
    // Two results for three requests, as the branch for /echo records none.
    EXPECT_THAT(results_, ::testing::ElementsAre(NetSendResult::kWritten, NetSendResult::kWritten));
}

TEST_F(WebServerTest, ClientWaitingForContinueIsToldToSendItsBody) {
    StartServer();
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    EXPECT_EQ(client.ReadUntilText("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("body"));
    // The client keeps what it has read, so the interim answer stands in front of the final one
    // here too.
    EXPECT_EQ(client.ReadUntilText("0\r\n\r\n"),
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
              "chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n");
}

TEST_F(WebServerTest, CurlReusesTheKeptAliveConnectionAndDecodesTheChunks) {
    StartServer();
    int status = -1;
    // One curl process fetches all three targets and can reuse its connection between them. The
    // bodies come out joined: hello, hello and ok make hellohellook.
    std::string out = RunCurl({Url("/hello"), Url("/hello"), Url("/raw")}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "hellohellook");
    std::lock_guard lock(mutex_);
    EXPECT_EQ(accepted_, 1);
    EXPECT_EQ(targets_.size(), 3u);
}

TEST_F(WebServerTest, Http10GetsAPlainBodyAndTheConnectionCloses) {
    StartServer();
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.0\r\n\r\n"));
    std::string got = client.ReadToClose();
    EXPECT_TRUE(client.PeerClosed());
    // HTTP/1.0 knows no chunks, so the header names no transfer encoding and the close marks the
    // end of the body.
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello");
    std::lock_guard lock(mutex_);
    // The last piece completes the answer and with it the connection, so the send reports kClosed
    // where a kept connection gives kWritten.
    EXPECT_THAT(results_, ::testing::ElementsAre(NetSendResult::kClosed));
}

TEST_F(WebServerTest, CurlHttp10ReadsTheBodyToTheClose) {
    StartServer();
    int status = -1;
    EXPECT_EQ(RunCurl({"--http1.0", Url("/hello")}, &status), "hello");
    EXPECT_EQ(status, 0);
}

TEST_F(WebServerTest, ConnectionCloseFieldClosesAfterTheChunkedAnswer) {
    StartServer();
    TcpClient client(server_->Port());
    // The field value has a capital C to show that its case does not matter. The second request is
    // already on its way when the server decides to close.
    ASSERT_TRUE(
        client.Send("GET /hello HTTP/1.1\r\nConnection: Close\r\n\r\n"
                    "GET /raw HTTP/1.1\r\n\r\n"));
    std::string got = client.ReadToClose();
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n\r\n" + kHelloChunked));
    EXPECT_THAT(got, ::testing::Not(HasSubstr("ok")));  // the second request is never read
}

TEST_F(WebServerTest, HeadAnswerHasNoBodyBytes) {
    StartServer();
    TcpClient client(server_->Port());
    // The callback streams the body of /hello for HEAD as it does for GET, and the server must
    // drop it. The header still announces chunks, and the next answer has to follow its blank line
    // directly, or the client would take stray body bytes for a status line.
    ASSERT_TRUE(client.Send("HEAD /hello HTTP/1.1\r\n\r\nGET /raw HTTP/1.1\r\n\r\n"));
    std::string got = client.ReadUntilText("\r\n\r\nok");
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
              "HTTP/1.1 200  OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST_F(WebServerTest, ClientWaitsWhileEverySlotIsBusyAndIsServedOnceOneFrees) {
    NetWebServerOptions options;
    options.slots = 5;
    StartServer(options);
    std::vector<std::unique_ptr<TcpClient>> holders;
    std::vector<NetConnectionRef> pending;
    for (int i = 0; i < 5; ++i) {
        holders.push_back(std::make_unique<TcpClient>(server_->Port()));
        ASSERT_TRUE(holders.back()->Send("GET /later HTTP/1.1\r\n\r\n"));
        pending.push_back(WaitDeferred());  // busy: its answer is not written yet
        ASSERT_NE(pending.back(), nullptr);
    }
    TcpClient sixth(server_->Port());
    ASSERT_TRUE(sixth.Connected());  // waits in the listen queue
    ASSERT_TRUE(sixth.Send("GET /raw HTTP/1.1\r\n\r\n"));
    // The connection was completed by the kernel alone and no slot is free to read the request, so
    // nothing arrives within the time.
    EXPECT_EQ(sixth.ReadUntilText("ok", 300ms), "");
    holders[2]->Close();
    // Closing the client is not enough to free the slot, because the end of input may be a
    // half-close and an answer is still owed. Once that answer is complete the server closes the
    // connection and the sixth client gets its turn.
    SendText(*pending[2], "HTTP/1.1 204 No Content\r\n\r\n", NetBufferMode::kCopy, true);
    EXPECT_THAT(sixth.ReadUntilText("ok"), HasSubstr("\r\n\r\nok"));
    std::lock_guard lock(mutex_);
    // The five holders and the sixth client, which is accepted once a slot is free.
    EXPECT_EQ(accepted_, 6);
}

TEST_F(WebServerTest, ConnectionIdleLongestMakesRoomWhenTheSlotsRunShort) {
    NetWebServerOptions options;
    options.slots = 3;
    // Far longer than the test takes, so a connection closed here was closed to make room and not
    // because its idle time ran out.
    options.idleTimeout = 20s;
    StartServer(options);
    TcpClient oldest(server_->Port());
    // The first connection must be accepted before the others start, or it would not be the one
    // idle longest.
    ASSERT_TRUE(Wait([&] { return accepted_ == 1; }));
    TcpClient busy(server_->Port());
    ASSERT_TRUE(busy.Send("GET /later HTTP/1.1\r\n\r\n"));
    NetConnectionRef pending = WaitDeferred();
    ASSERT_NE(pending, nullptr);
    TcpClient kept(server_->Port());  // idle since after a complete answer
    ASSERT_TRUE(kept.Send("GET /raw HTTP/1.1\r\n\r\n"));
    ASSERT_THAT(kept.ReadUntilText("ok"), HasSubstr("ok"));

    TcpClient fourth(server_->Port());
    // The three slots are taken by one connection that never sent a request, one that waits for
    // its answer and one idle since its answer. The fourth client gets the slot of the first, the
    // one idle longest.
    ASSERT_TRUE(fourth.Send("GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(fourth.ReadUntilText("ok"), HasSubstr("\r\n\r\nok"));
    oldest.ReadToClose(3s);
    EXPECT_TRUE(oldest.PeerClosed());
    // The busy connection and the more recently idle one are untouched.
    EXPECT_EQ(SendText(*pending, "HTTP/1.1 204 No Content\r\n\r\n", NetBufferMode::kCopy, true),
              NetSendResult::kWritten);
    EXPECT_THAT(busy.ReadUntilText("\r\n\r\n"), HasSubstr("204"));
    ASSERT_TRUE(kept.Send("GET /raw HTTP/1.1\r\n\r\n"));
    // The first answer is still in the client's string, so a search for its text would succeed at
    // once. Counting bytes makes the read wait for the second answer.
    const size_t twoAnswers = 2 * kRawAnswer.size();
    EXPECT_EQ(kept.ReadUntil([&](const std::string& r) { return r.size() >= twoAnswers; }),
              kRawAnswer + kRawAnswer);
    EXPECT_FALSE(kept.PeerClosed());
}

TEST_F(WebServerTest, OneClientCannotTakeMoreThanItsShareOfTheSlots) {
    NetWebServerOptions options;
    options.slots = 10;
    options.slotsPerClient = 2;
    options.idleTimeout = 20s;
    StartServer(options);
    // Two connections from the loopback address, both waiting for answers.
    std::vector<std::unique_ptr<TcpClient>> own;
    for (int i = 0; i < 2; ++i) {
        own.push_back(std::make_unique<TcpClient>(server_->Port()));
        ASSERT_TRUE(own.back()->Send("GET /later HTTP/1.1\r\n\r\n"));
        // The returned reference is dropped at once, yet the connection stays busy, because its
        // request is still unanswered.
        ASSERT_NE(WaitDeferred(), nullptr);
    }
    // A third from the same address is turned away at once.
    TcpClient third(server_->Port());
    // The result is not checked, since the server may have closed the connection before the
    // request goes out.
    third.Send("GET /raw HTTP/1.1\r\n\r\n");
    EXPECT_EQ(third.ReadToClose(3s), "");
    EXPECT_TRUE(third.PeerClosed());
    // Another client is served.
    TcpClient other(server_->Port(), kivo::test::kTestAddress);
    ASSERT_TRUE(other.Send("GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(other.ReadUntilText("ok"), HasSubstr("ok"));
    // A client at its cap with an idle connection of its own reuses that slot.
    TcpClient idle(server_->Port(), kivo::test::kTestAddress);
    // The four are the two waiting connections, other and idle. The third client from the loopback
    // address was turned away before the accept callback, so it does not count.
    ASSERT_TRUE(Wait([&] { return accepted_ == 4; }));
    TcpClient again(server_->Port(), kivo::test::kTestAddress);
    ASSERT_TRUE(again.Send("GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(again.ReadUntilText("ok"), HasSubstr("ok"));
    // This address has two idle connections and a cap of two. The newcomer takes the slot of the
    // one idle longest, although eight of the ten slots are not at stake for other clients.
    other.ReadToClose(3s);
    EXPECT_TRUE(other.PeerClosed());  // idle longest of that client
    EXPECT_FALSE(idle.PeerClosed());
}

TEST_F(WebServerTest, HeaderThatTricklesInIsCutAfterTheHeaderTime) {
    NetWebServerOptions options;
    options.headerTimeout = 400ms;
    StartServer(options);
    TcpClient slow(server_->Port());
    ASSERT_TRUE(slow.Send("GET /raw HTTP/1.1\r\n"));
    // One field line every 100 ms: never idle, never complete.
    bool closed = false;
    // The header time of 400 ms should end this after a handful of rounds; the limit of 100
    // rounds, about ten seconds, keeps a server that never closes from hanging the test.
    for (int i = 0; i < 100 && !closed; ++i) {
        slow.Send("X-Slow: " + std::to_string(i) + "\r\n");
        // The text never comes, so this is a pause of up to 100 ms that also notices when the
        // server closes.
        slow.ReadUntilText("never", 100ms);
        closed = slow.PeerClosed();
    }
    EXPECT_TRUE(closed);
    std::lock_guard lock(mutex_);
    // A header that is never completed must not reach the receive callback.
    EXPECT_TRUE(targets_.empty());
}

TEST_F(WebServerTest, ClientThatStopsReadingIsClosedAndOthersAreServed) {
    NetWebServerOptions options;
    options.stallTimeout = 500ms;
    options.slots = 4;
    StartServer(options);
    std::vector<std::unique_ptr<TcpClient>> stalled;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<TcpClient>(server_->Port()));
        ASSERT_TRUE(stalled.back()->Send("GET /big HTTP/1.1\r\n\r\n"));
    }
    // Once all four requests have been seen, each of the four slots belongs to a stalled client,
    // so the next client cannot be served until one is freed.
    ASSERT_TRUE(Wait([&] { return targets_.size() == 4; }));
    // Every slot holds an answer nobody reads; the stall rule frees them.
    TcpClient good(server_->Port());
    ASSERT_TRUE(good.Send("GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(good.ReadUntilText("ok", 10s), HasSubstr("ok"));
    EXPECT_TRUE(Wait([&] { return disconnects_ >= 4; }, 10s));
    for (auto& client : stalled) {
        // What was already in the socket buffers can still be read after the close, so some bytes
        // arrive, but fewer than the body has.
        EXPECT_LT(client->ReadToClose(10s).size(), kBigSize);
        EXPECT_TRUE(client->PeerClosed());
    }
}

TEST_F(WebServerTest, SlowReaderThatKeepsReadingIsNotCut) {
    NetWebServerOptions options;
    options.stallTimeout = 2s;
    StartServer(options);
    TcpClient reader(server_->Port());
    ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\n\r\n"));
    // Reads in small bites while the socket buffers stay full, so that for
    // seconds the server cannot write a byte: what the client takes out of
    // the buffers counts as progress. Takes seconds on purpose: the pauses
    // add up to more than the stall time.
    const size_t wanted = kBigHeader.size() + kBigSize;
    for (int bite = 1; bite <= 10; ++bite) {
        std::this_thread::sleep_for(300ms);
        // The goal is a running total, because the client keeps all it has read: at least 65536
        // bytes after the first bite and 655360 after the tenth, a small part of the 16 million.
        // Ten pauses of 300 ms make three seconds against a stall time of two.
        reader.ReadUntil([&](const std::string& r) { return r.size() >= bite * 65536u; });
    }
    std::string got =
        reader.ReadUntil([&](const std::string& r) { return r.size() >= wanted; }, 20s);
    EXPECT_EQ(got.size(), wanted);
    EXPECT_FALSE(reader.PeerClosed());
}

TEST_F(WebServerTest, ClientThatHalfClosesAfterItsRequestsGetsEveryAnswer) {
    StartServer();
    {
        // HTTP/1.0, the answer written later from another thread.
        TcpClient client(server_->Port());
        ASSERT_TRUE(client.Send("GET /later HTTP/1.0\r\n\r\n"));
        // This ends the client's sending side but leaves it able to read. To the server it looks
        // like the end of input, which must not be taken for a client that has gone.
        shutdown(client.Fd(), SHUT_WR);
        NetConnectionRef c = WaitDeferred();
        ASSERT_NE(c, nullptr);
        std::this_thread::sleep_for(100ms);  // the end of input has reached the server
        NetWebServer_StreamHeader(*c, 200, "OK", "");
        NetWebServer_StreamBody(*c, std::string("late answer"), true);
        EXPECT_EQ(client.ReadToClose(), "HTTP/1.1 200 OK\r\n\r\nlate answer");
        EXPECT_TRUE(client.PeerClosed());
    }
    {
        // HTTP/1.1, two pipelined requests, then the end of input.
        TcpClient client(server_->Port());
        ASSERT_TRUE(client.Send("GET /raw HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n"));
        shutdown(client.Fd(), SHUT_WR);
        std::string got = client.ReadToClose(10s);
        EXPECT_TRUE(client.PeerClosed());
        // The large answer must arrive whole although the end of input reached the server while
        // most of it was still to be written.
        EXPECT_EQ(got.size(), kRawAnswer.size() + kBigHeader.size() + kBigSize);
        EXPECT_TRUE(got.starts_with(kRawAnswer + kBigHeader));
    }
    {
        // A request cut short by the end of input is not answered.
        TcpClient client(server_->Port());
        // The header promises ten bytes and three follow, so the request can never be completed.
        ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
        shutdown(client.Fd(), SHUT_WR);
        EXPECT_EQ(client.ReadToClose(), "");
        EXPECT_TRUE(client.PeerClosed());
    }
    std::lock_guard lock(mutex_);
    // The POST is missing because a request without its whole body is not handed to the callback.
    EXPECT_THAT(targets_, ::testing::ElementsAre("GET /later", "GET /raw", "GET /big"));
}

TEST_F(WebServerTest, StopSendsTheCompleteAnswerInHandToASlowReader) {
    StartServer();
    TcpClient slow(server_->Port());
    ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\n\r\n"));
    TcpClient unfinished(server_->Port());
    ASSERT_TRUE(unfinished.Send("GET /later HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    NetWebServer_StreamHeader(*c, 200, "OK", "");  // an answer still being made
    // Both requests must have reached the server before it stops, or the large answer might not
    // exist yet.
    ASSERT_TRUE(Wait([&] { return targets_.size() == 2; }));
    // The chain ends while most of the big answer waits for the slow reader.
    std::thread stopper([&] { chain_.Stop(); });
    // Stop waits for the complete answer to be written, so it runs on another thread while this
    // one reads; on a single thread the two would wait for each other.
    std::string got = slow.ReadToClose(10s);
    stopper.join();
    EXPECT_EQ(got.size(), kBigHeader.size() + kBigSize);
    EXPECT_TRUE(slow.PeerClosed());
    // This answer has a header but no end, so there is nothing complete to flush and the
    // connection is closed as it is.
    unfinished.ReadToClose(3s);
    EXPECT_TRUE(unfinished.PeerClosed());
}

TEST_F(WebServerTest, StopFlushIsBoundedInTime) {
    NetWebServerOptions options;
    options.stopFlushTimeout = 300ms;
    StartServer(options);
    TcpClient stalled(server_->Port());
    ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(Wait([&] { return targets_.size() == 1; }));
    chain_.Stop();  // returns although nobody reads
    // The chain no longer runs after Stop, so the count is read without the mutex.
    EXPECT_EQ(disconnects_, 1);
    EXPECT_LT(stalled.ReadToClose(10s).size(), kBigSize);
    EXPECT_TRUE(stalled.PeerClosed());
}

// A file in memory of `size` bytes, byte i = i % 251.
std::shared_ptr<const NetFile> PatternFile(size_t size, std::string& bytes) {
    bytes.resize(size);
    for (size_t i = 0; i < size; ++i) {
        // The pattern repeats every 251 bytes, which does not fit the usual buffer sizes: byte
        // 4096 is 80 and not 0. A block sent twice, left out or read from a wrong offset therefore
        // shows up in the comparison.
        bytes[i] = static_cast<char>(i % 251);
    }
    int fd = memfd_create("kivo-net-test", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    // The descriptor is handed to the NetFile and not closed here. The shared pointer lets several
    // queued pieces use one file, and a weak pointer to it tells a test when the last of them has
    // let go.
    return std::make_shared<const NetFile>(fd);
}

TEST_F(WebServerTest, FileRangesGoOutInOrderWithTheOtherPieces) {
    StartServer();
    std::string bytes;
    std::shared_ptr<const NetFile> file = PatternFile(3000000, bytes);
    std::weak_ptr<const NetFile> watch = file;
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    // Sent from this thread; the chain writes the file ranges.
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 2000012\r\n\r\n";
    // The announced length is the sum of three pieces: 2000000 bytes from offset 1000, the two
    // dashes and the first ten bytes of the file. Just the last piece is marked as the end of the
    // answer.
    NetWebServer_SendFile(*c, header, file, 1000, 2000000, false);
    SendText(*c, "--", NetBufferMode::kCopy, false);
    NetWebServer_SendFile(*c, "", file, 0, 10, true);
    // The test gives up its own share, so from here on the file lives just as long as the pieces
    // waiting to be sent.
    file.reset();
    std::string expected = header + bytes.substr(1000, 2000000) + "--" + bytes.substr(0, 10);
    std::string got =
        client.ReadUntil([&](const std::string& r) { return r.size() >= expected.size(); });
    // Compared with == inside EXPECT_TRUE so that a failure prints the size and not two million
    // bytes twice.
    EXPECT_TRUE(got == expected) << got.size() << " bytes";
    // The connection stays for the next request, which is read once the
    // answer is wholly written (by whichever thread wrote the file).
    ASSERT_TRUE(client.Send("GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(client.ReadUntilText("\r\n\r\nok"), HasSubstr("ok"));
    EXPECT_TRUE(watch.expired());  // closed once written
}

// The owner told of a close finds what the connection held let go: the file
// of its unwritten answer is closed before the disconnect callback runs.
TEST_F(WebServerTest, DisconnectCallbackFindsTheUnwrittenFileClosed) {
    StartServer();
    std::string bytes;
    std::shared_ptr<const NetFile> file = PatternFile(kBigSize, bytes);
    std::weak_ptr<const NetFile> watch = file;
    TcpClient client(server_->Port());
    client.SetReceiveBuffer(4096);  // and never read: the file cannot all go out
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    std::promise<bool> closedAtDisconnect;
    // The callback is replaced on the chain thread, where it is also called, so the change cannot
    // meet a running call. The fixture's own callback is gone for this connection, and
    // disconnects_ does not count it.
    chain_.Call([&] {
        c->SetDisconnect([&](NetWebConnection&) { closedAtDisconnect.set_value(watch.expired()); });
    });
    NetWebServer_SendFile(*c, kBigHeader, file, 0, kBigSize, true);
    // With the test's share gone, the unwritten answer is what keeps the file open, and the weak
    // pointer can expire as soon as the connection drops it.
    file.reset();
    NetWebServer_Disconnect(*c);
    // The value may already be set by now; the promise keeps it until the future asks.
    std::future<bool> closed = closedAtDisconnect.get_future();
    ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(closed.get());
}

TEST_F(WebServerTest, FileShorterThanItsRangeClosesTheConnection) {
    StartServer();
    std::string bytes;
    std::shared_ptr<const NetFile> file = PatternFile(5000, bytes);
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n";
    // This send is made on the chain thread, unlike those of the neighboring tests, which call
    // from the test's thread.
    chain_.Call([&] { return NetWebServer_SendFile(*c, header, file, 0, 6000, true); });
    // The 5000 bytes that exist still go out. The 1000 missing ones cannot be made up after the
    // header has promised 6000, so closing is the way to tell the client that the answer is short.
    EXPECT_EQ(client.ReadToClose(), header + bytes);
    EXPECT_TRUE(client.PeerClosed());
}

// File answers by the number of send threads: none (the chain thread writes
// the files), one, and several.
class FileStreamTest : public WebServerTest, public ::testing::WithParamInterface<int> {
  protected:
    // Starts the server for each number of send threads, so the tests of this class must not start
    // it again. The long stall time keeps a client that has stopped reading connected while the
    // others are served.
    void SetUp() override {
        NetWebServerOptions options;
        options.sendThreads = GetParam();
        options.stallTimeout = 10s;
        StartServer(options);
    }
    // Sends `length` bytes of `file` from `offset` after a header on the next
    // connection that asks for "/later".
    NetConnectionRef AnswerWithFile(const std::shared_ptr<const NetFile>& file, uint64_t offset,
                                    uint64_t length) {
        // Null means that no request arrived in time, and the callers assert on it. The send
        // result is not looked at; the tests judge by the bytes the client gets.
        NetConnectionRef c = WaitDeferred();
        if (c != nullptr) {
            NetWebServer_SendFile(*c, Header(length), file, offset, length, true);
        }
        return c;
    }
    static std::string Header(uint64_t length) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }
};

TEST_P(FileStreamTest, ClientThatStopsReadingHoldsUpNoOtherStream) {
    std::string bytes;
    std::shared_ptr<const NetFile> file = PatternFile(kBigSize, bytes);
    // One client asks for more than the socket buffers hold and never reads:
    // its answer waits for a socket that stays full, which must not keep a
    // send thread (or the chain) from the streams that do move.
    TcpClient stalled(server_->Port());
    stalled.SetReceiveBuffer(4096);
    ASSERT_TRUE(stalled.Send("GET /later HTTP/1.1\r\n\r\n"));
    ASSERT_NE(AnswerWithFile(file, 0, kBigSize), nullptr);
    std::vector<std::unique_ptr<TcpClient>> readers;
    for (uint64_t i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<TcpClient>(server_->Port()));
        ASSERT_TRUE(readers.back()->Send("GET /later HTTP/1.1\r\n\r\n"));
        // Each reader gets a range that starts 1000 bytes after the one before, so bytes sent to
        // the wrong stream or from another stream's offset do not match.
        ASSERT_NE(AnswerWithFile(file, i * 1000, 3000000), nullptr);
    }
    for (uint64_t i = 0; i < readers.size(); ++i) {
        const std::string expected = Header(3000000) + bytes.substr(i * 1000, 3000000);
        std::string got = readers[i]->ReadUntil(
            [&](const std::string& r) { return r.size() >= expected.size(); }, 10s);
        EXPECT_TRUE(got == expected) << "reader " << i << ": " << got.size() << " bytes";
    }
    EXPECT_FALSE(stalled.PeerClosed());
}

TEST_P(FileStreamTest, FileShorterThanItsRangeClosesOnlyItsConnection) {
    std::string bytes;
    std::shared_ptr<const NetFile> shorter = PatternFile(5000, bytes);
    TcpClient cut(server_->Port());
    ASSERT_TRUE(cut.Send("GET /later HTTP/1.1\r\n\r\n"));
    ASSERT_NE(AnswerWithFile(shorter, 0, 6000), nullptr);
    EXPECT_EQ(cut.ReadToClose(), Header(6000) + bytes);
    EXPECT_TRUE(cut.PeerClosed());
    TcpClient next(server_->Port());
    ASSERT_TRUE(next.Send("GET /later HTTP/1.1\r\n\r\n"));
    // The range ends exactly at the end of the file, 100 + 4900 = 5000, so it is complete and the
    // connection stays open. It uses the same NetFile as the failed answer, which shows that the
    // earlier send left nothing behind in it.
    ASSERT_NE(AnswerWithFile(shorter, 100, 4900), nullptr);
    const std::string expected = Header(4900) + bytes.substr(100);
    EXPECT_EQ(next.ReadUntil([&](const std::string& r) { return r.size() >= expected.size(); }),
              expected);
    EXPECT_FALSE(next.PeerClosed());
}

TEST_P(FileStreamTest, StreamsClosedByTheServerWhileTheyAreWrittenEndCleanly) {
    std::string bytes;
    std::shared_ptr<const NetFile> file = PatternFile(kBigSize, bytes);
    std::weak_ptr<const NetFile> watch = file;
    std::vector<std::unique_ptr<TcpClient>> clients;
    std::vector<NetConnectionRef> streams;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<TcpClient>(server_->Port()));
        ASSERT_TRUE(clients.back()->Send("GET /later HTTP/1.1\r\n\r\n"));
        streams.push_back(AnswerWithFile(file, 0, kBigSize));
        ASSERT_NE(streams.back(), nullptr);
    }
    file.reset();
    // Each client takes part of its answer, so that its stream is being
    // written when the server closes it.
    for (size_t i = 0; i < clients.size(); ++i) {
        // The clients take at least one to six million bytes of the 16 million, so the streams are
        // cut at different points but none near its end.
        clients[i]->ReadUntil([&](const std::string& r) { return r.size() >= 1000000 * (i + 1); });
        NetWebServer_Disconnect(*streams[i]);
    }
    for (auto& client : clients) {
        EXPECT_LT(client->ReadToClose(10s).size(), Header(kBigSize).size() + kBigSize);
        EXPECT_TRUE(client->PeerClosed());
    }
    // The closes are carried out on the chain, so the test waits for all six before it looks at
    // the file.
    EXPECT_TRUE(Wait([&] { return disconnects_ == 6; }));
    streams.clear();
    // The test has dropped its own share and its connection references, so a file still open here
    // would be held by something in the server, such as a send thread.
    EXPECT_TRUE(watch.expired());  // no stream holds the file any more
    TcpClient good(server_->Port());
    ASSERT_TRUE(good.Send("GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(good.ReadUntilText("\r\n\r\nok"), HasSubstr("ok"));
}

// The same tests run with the files written by the chain thread, by a single send thread that all
// streams share, and by four.
INSTANTIATE_TEST_SUITE_P(SendThreads, FileStreamTest, ::testing::Values(0, 1, 4),
                         [](const auto& info) {
                             // Test names may hold letters and digits alone; the results are
                             // OnTheChain, 1Threads and 4Threads.
                             return info.param == 0 ? std::string("OnTheChain")
                                                    : std::to_string(info.param) + "Threads";
                         });

TEST_F(WebServerTest, BodyStreamedFromAnotherThreadToASlowReaderKeepsItsOrder) {
    StartServer();
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);

    // More than the socket buffers hold, so that pieces must wait.
    constexpr int kPieces = 256;
    constexpr size_t kPieceSize = 65536;
    std::vector<NetSendResult> results;
    std::thread sender([&] {
        static std::string piece;  // static buffer: one piece in flight at a time
        results.push_back(NetWebServer_StreamHeader(*c, 200, "OK", ""));
        for (int i = 0; i < kPieces; ++i) {
            piece.assign(kPieceSize, static_cast<char>('A' + i % 26));
            int sent = sendCompletes_;
            NetSendResult result = NetWebServer_StreamBody(*c, piece.data(), piece.size(),
                                                           NetBufferMode::kStatic, false);
            results.push_back(result);
            // A queued kStatic piece is still read from the buffer, so the loop must not refill it
            // yet. It waits for a completion beyond the count taken before the send, which also
            // covers one that comes before the wait begins.
            if (result == NetSendResult::kQueued) {
                ASSERT_TRUE(Wait([&] { return sendCompletes_ > sent; }, 10s));
            }
        }
        // An empty last piece adds no data and just ends the answer with the zero chunk.
        results.push_back(NetWebServer_StreamBody(*c, nullptr, 0, NetBufferMode::kStatic, true));
    });
    // Read slowly at first so the socket queue fills up.
    std::this_thread::sleep_for(300ms);
    std::string got = client.ReadUntil(
        [](const std::string& r) {
            return r.size() > 5 && r.compare(r.size() - 7, 7, "\r\n0\r\n\r\n") == 0;
        },
        20s);
    sender.join();
    // At least one piece must have been queued, or the test would have passed without trying the
    // case it is for.
    EXPECT_THAT(results, ::testing::Contains(NetSendResult::kQueued));
    size_t bodyStart = got.find("\r\n\r\n") + 4;
    std::string expected;
    for (int i = 0; i < kPieces; ++i) {
        char size[16];
        // Chunk sizes are hexadecimal, so a piece of 65536 bytes is announced as 10000.
        std::snprintf(size, sizeof size, "%zX\r\n", kPieceSize);
        expected += size + std::string(kPieceSize, static_cast<char>('A' + i % 26)) + "\r\n";
    }
    expected += "0\r\n\r\n";
    EXPECT_EQ(got.size() - bodyStart, expected.size());
    EXPECT_TRUE(got.compare(bodyStart, std::string::npos, expected) == 0);
}

TEST_F(WebServerTest, CopiedPiecesFromTwoThreadsArriveWhole) {
    StartServer();
    TcpClient client(server_->Port());
    // HTTP/1.0 gives a body without chunk sizes, so it can be cut into blocks of 4000 bytes below.
    ASSERT_TRUE(client.Send("GET /stream HTTP/1.0\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    NetWebServer_StreamHeader(*c, 200, "OK", "");
    // 16 MB in all: more than the socket buffers hold, so pieces queue up.
    auto writer = [&](char letter) {
        for (int i = 0; i < 2000; ++i) {
            // The string is gone at the end of each round, perhaps before its bytes are on the
            // wire, so the piece has to be copied.
            std::string piece(4000, letter);
            NetWebServer_StreamBody(*c, piece.data(), piece.size(), NetBufferMode::kCopy, false);
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    // The end is sent after both threads are done; a piece sent after it would be refused as
    // kGone.
    NetWebServer_StreamBody(*c, nullptr, 0, NetBufferMode::kCopy, true);
    std::string got = client.ReadToClose(10s);
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.size(), 16000000u);
    // Every 4000-byte piece arrives whole: no piece was split by the other thread's.
    int countA = 0;
    for (size_t i = 0; i < body.size(); i += 4000) {
        std::string_view block(body.data() + i, 4000);
        // A block holds one letter throughout if its piece was kept whole. Since all pieces have
        // the same size, one that was split would leave a block with both letters.
        ASSERT_EQ(block.find_first_not_of(block[0]), std::string_view::npos) << i;
        countA += block[0] == 'a';
    }
    // The body has 4000 blocks, so 2000 of one letter leave 2000 for the other, and none was lost
    // or sent twice.
    EXPECT_EQ(countA, 2000);
}

// A worker that gathers its sends must put the same bytes on the wire as one
// that does not: every piece once, in order, in its own chunk; copied pieces
// copied at once; what is still gathered when gathering ends sent too; and the
// connection kept alive for the next request.
TEST_F(WebServerTest, AnswerGatheredOnAnotherThreadArrivesByteForByteAsSent) {
    StartServer();
    TcpClient client(server_->Port());
    struct Case {
        const char* name;
        int pieces;
        size_t pieceSize;
        bool endsUngathered;  // gathering is cleared before the last piece
    };
    for (const Case& k :
         {Case{"small pieces", 20, 7, false}, Case{"more than one write holds", 40, 5000, false},
          Case{"cleared before the last piece", 20, 7, true}}) {
        SCOPED_TRACE(k.name);
        // The rounds share one connection, so the earlier answer is removed to let the search for
        // the blank line find this round's header.
        client.Received().clear();
        ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\n\r\n"));
        NetConnectionRef c = WaitDeferred();
        ASSERT_NE(c, nullptr);
        std::string expected;
        std::thread worker([&] {
            // Gathering is turned on before the header, so the header and the first pieces may be
            // held back and written together.
            NetWebServer_GatherSends(*c, true);
            NetWebServer_StreamHeader(*c, 200, "OK", "");
            std::string reused;
            for (int i = 0; i < k.pieces; ++i) {
                const std::string piece(k.pieceSize, static_cast<char>('a' + i % 26));
                // Even pieces are passed as strings and odd ones as a pointer and length, so both
                // ways of sending are mixed in one gathered answer.
                if (i % 2 == 0) {
                    NetWebServer_StreamBody(*c, piece, false);
                } else {
                    // Overwritten right after the call: a copied piece must
                    // have been taken at once.
                    reused = piece;
                    NetWebServer_StreamBody(*c, reused.data(), reused.size(), NetBufferMode::kCopy,
                                            false);
                    reused.assign(reused.size(), '!');
                }
                char size[16];
                std::snprintf(size, sizeof size, "%zX\r\n", piece.size());
                expected += size + piece + "\r\n";
            }
            if (k.endsUngathered) {
                NetWebServer_GatherSends(*c, false);
                NetWebServer_StreamBody(*c, "end", 3, NetBufferMode::kStatic, true);
            } else {
                // The answer ends while gathering is still on, so turning it off afterwards must
                // send what has not been written yet.
                NetWebServer_StreamBody(*c, "end", 3, NetBufferMode::kStatic, true);
                NetWebServer_GatherSends(*c, false);
            }
            expected += "3\r\nend\r\n0\r\n\r\n";
        });
        worker.join();
        // The worker has been joined, so expected is complete and can be read without a lock. The
        // total is the header up to its blank line plus the body; for 40 pieces of 5000 bytes the
        // data alone is 200000 bytes.
        const std::string& got = client.ReadUntil(
            [&](const std::string& r) {
                const size_t body = r.find("\r\n\r\n");
                return body != std::string::npos && r.size() >= body + 4 + expected.size();
            },
            10s);
        const size_t body = got.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(got.substr(0, body + 4), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        EXPECT_TRUE(got.compare(body + 4, std::string::npos, expected) == 0)
            << got.size() - body - 4 << " bytes of the body against " << expected.size();
    }
    // Nothing was left over to precede the next answer.
    client.Received().clear();
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(client.ReadUntilText("0\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200 OK"));
}

// The chain may wake (another connection, the client's end of input) while a
// worker's first pieces are gathered and not yet written: they are an answer
// that has just begun, not one the client stopped reading, however new the
// connection. The hook below gathers a piece once the web server has set up
// its wait without asking to write, and ends the wait at once.
TEST_F(WebServerTest, PiecesGatheredWhileTheChainWakesAreNoStall) {
    StartServer();
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    struct GatherInTheWait : NetChainObject {
        NetConnectionRef connection;
        std::atomic<bool> done{false};
        // Runs on the chain thread before the wait. It acts until the first pass is over, so later
        // passes are left as they would be without the hook.
        void PreSelect(NetPollSet& set) override {
            if (done.load()) {
                return;
            }
            // The piece has to come from a thread other than the chain's. Joining it at once makes
            // sure the piece is gathered before the chain goes on to wait, so the test does not
            // depend on timing.
            std::thread([&] {
                NetWebServer_GatherSends(*connection, true);
                NetWebServer_StreamHeader(*connection, 200, "OK", "");
            }).join();
            // Nothing asks for this wait to end, so without a timeout of zero the chain could
            // sleep past the moment the test is about.
            set.LowerTimeout(0);
        }
        void PostSelect(const NetPollSet&) override { done.store(true); }
    } hook;
    hook.connection = c;
    // The chain's list of objects is changed on its own thread, so it cannot change in the middle
    // of a pass.
    chain_.Call([&] { chain_.chain.Add(&hook); });
    // Once the hook has seen a whole pass, the server has looked at the
    // connection with the piece waiting.
    chain_.Call([] {});
    // The hook is a local object, so it must leave the chain before the test returns, or the chain
    // would call into memory that is gone.
    chain_.Call([&] { chain_.chain.Remove(&hook); });
    ASSERT_TRUE(hook.done.load());
    // A server that took the gathered piece for a stalled answer would have closed the connection
    // by now.
    EXPECT_TRUE(c->Open());
    NetWebServer_StreamBody(*c, "hello", 5, NetBufferMode::kStatic, true);
    NetWebServer_GatherSends(*c, false);
    EXPECT_EQ(client.ReadUntilText("0\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kHelloChunked);
}

TEST_F(WebServerTest, SendResultsAfterCloseAndAfterTheAnswer) {
    StartServer();
    {
        TcpClient client(server_->Port());
        ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\n\r\n"));
        NetConnectionRef c = WaitDeferred();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(SendText(*c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", NetBufferMode::kCopy,
                           true),
                  NetSendResult::kWritten);
        // The answer is complete: a late piece of it is refused.
        EXPECT_EQ(NetWebServer_StreamBody(*c, "x", 1, NetBufferMode::kCopy, true),
                  NetSendResult::kGone);
        // The first answer is read before the next request goes out on the same connection, which
        // shows that the refused piece did no harm to it.
        client.ReadUntilText("\r\n\r\n");
        ASSERT_TRUE(client.Send("GET /later2 HTTP/1.1\r\n\r\n"));
        c = WaitDeferred();
        ASSERT_NE(c, nullptr);
        client.Close();
        // The end of the client's input may be a half-close: the answer in
        // progress is still written (into the void here), then the server
        // closes.
        SendText(*c, "HTTP/1.1 204 No Content\r\n\r\n", NetBufferMode::kCopy, true);
        ASSERT_TRUE(Wait([&] { return disconnects_ == 1; }));
        // The reference outlives the connection, so the object can still be asked after the close;
        // it reports that it is not open, and sends to it return kGone.
        EXPECT_FALSE(c->Open());
        EXPECT_EQ(NetWebServer_StreamBody(*c, std::string("late"), true), NetSendResult::kGone);
    }
}

TEST_F(WebServerTest, ConnectionHeldPastItsServerAnswersGone) {
    StartServer();
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    // The server is destroyed on the chain thread, so this happens between passes and not while
    // the chain is using it. The fixture's pointer is then null, and the reset in TearDown does
    // nothing.
    chain_.Call([&] {
        server_.reset();
        return 0;
    });
    client.ReadToClose(2s);
    EXPECT_TRUE(client.PeerClosed());
    EXPECT_EQ(NetWebServer_StreamBody(*c, std::string("late"), true), NetSendResult::kGone);
    // A disconnect through a reference whose server is gone is tried as well; it finds nothing
    // left to close.
    NetWebServer_Disconnect(*c);
    EXPECT_FALSE(c->Open());
}

TEST_F(WebServerTest, BytesSentCounterCountsAndResets) {
    StartServer();
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    SendText(*c, "HTTP/1.1 200 OK\r\n", NetBufferMode::kCopy, false);
    // The status line has 15 characters and its line end 2, which makes 17.
    EXPECT_EQ(NetWebServer_GetBytesSent(*c), 17u);
    NetWebServer_ResetBytesSent(*c);
    SendText(*c, "Content-Length: 0\r\n\r\n", NetBufferMode::kCopy, true);
    // Counted from the reset alone: 17 characters for the field and 4 for the two line ends make
    // 21. The total for both pieces would be 38.
    EXPECT_EQ(NetWebServer_GetBytesSent(*c), 21u);
}

TEST_F(WebServerTest, LocalInterfaceIsTheAddressTheClientReached) {
    StartServer();
    // The client connects to the address of the test interface and not to loopback, its default,
    // so a fixed loopback answer would not pass.
    TcpClient client(server_->Port(), kivo::test::kTestAddress);
    ASSERT_TRUE(client.Send("GET /later HTTP/1.1\r\n\r\n"));
    NetConnectionRef c = WaitDeferred();
    ASSERT_NE(c, nullptr);
    in_addr expected{};
    inet_pton(AF_INET, kivo::test::kTestAddress, &expected);
    EXPECT_EQ(NetWebServer_GetLocalInterface(*c), expected.s_addr);
    SendText(*c, "HTTP/1.1 204 No Content\r\n\r\n", NetBufferMode::kCopy, true);
}

TEST_F(WebServerTest, VirtualDirectoryClaimsTheFirstSegmentAndSeesTheRest) {
    StartServer();
    std::vector<std::string> seen;
    auto handler = [&](NetWebConnection& c, const HttpPacket& request, std::string_view,
                       bool done) {
        {
            std::lock_guard lock(mutex_);
            seen.push_back(request.target);
            EXPECT_TRUE(done);
        }
        SendText(c, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nv", NetBufferMode::kStatic, true);
    };
    ASSERT_TRUE(NetWebServer_RegisterVirtualDirectory(*server_, "HttpItems_1a2b", handler));
    // A name that is already registered is refused, and the first handler keeps it.
    EXPECT_FALSE(NetWebServer_RegisterVirtualDirectory(*server_, "HttpItems_1a2b", handler));
    TcpClient client(server_->Port());
    ASSERT_TRUE(
        client.Send("GET /HttpItems_1a2b/417/Some%20Title.mp3 HTTP/1.1\r\n\r\n"
                    "GET /HttpItems_1a2b HTTP/1.1\r\n\r\n"
                    "GET /HttpItems_1a2bc/1/x HTTP/1.1\r\n\r\n"
                    "GET /hello HTTP/1.1\r\n\r\n"));
    // The last request is for /hello, so the end of its body means that the answers to the three
    // before it have gone out.
    client.ReadUntilText(kHelloChunked);
    std::lock_guard lock(mutex_);
    // The handler gets the target without its first segment, still escaped, and an empty text when
    // nothing follows the name. The segment must match in full, which is why HttpItems_1a2bc goes
    // to the fixture instead.
    EXPECT_THAT(seen, ::testing::ElementsAre("/417/Some%20Title.mp3", ""));
    EXPECT_THAT(targets_, ::testing::ElementsAre("GET /HttpItems_1a2bc/1/x", "GET /hello"));
    deferred_.clear();
}

TEST_F(WebServerTest, VirtualDirectoryGetsALargeBodyInPieces) {
    StartServer();
    size_t total = 0;
    int calls = 0;
    bool sawDone = false;
    ASSERT_TRUE(NetWebServer_RegisterVirtualDirectory(
        *server_, "Upload",
        [&](NetWebConnection& c, const HttpPacket&, std::string_view body, bool done) {
            std::lock_guard lock(mutex_);
            total += body.size();
            ++calls;
            // The handler is called for each piece as it arrives and answers at the last one, so
            // the total is complete when the client sees the answer.
            if (done) {
                sawDone = true;
                SendText(c, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", NetBufferMode::kStatic,
                         true);
            }
            cv_.notify_all();
        }));
    // Three times 1048576 bytes, more than a target outside a virtual directory may send: the
    // table of malformed requests has one refused at 1048577.
    constexpr size_t kSize = 3 * 1024 * 1024;
    TcpClient client(server_->Port());
    ASSERT_TRUE(client.Send("PUT /Upload/x HTTP/1.1\r\nContent-Length: " + std::to_string(kSize) +
                            "\r\n\r\n" + std::string(kSize, 'z')));
    EXPECT_THAT(client.ReadUntilText("\r\n\r\n"), HasSubstr("200 OK"));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(total, kSize);
    EXPECT_TRUE(sawDone);
    EXPECT_GT(calls, 1);
}

TEST_F(WebServerTest, VirtualDirectoryThatAnswersAtOnceIsNotCalledForTheRestOfTheBody) {
    StartServer();
    int calls = 0;
    ASSERT_TRUE(NetWebServer_RegisterVirtualDirectory(
        *server_, "Items", [&](NetWebConnection& c, const HttpPacket&, std::string_view, bool) {
            ++calls;
            SendText(c, "HTTP/1.1 400 Not Supported\r\nContent-Length: 0\r\n\r\n",
                     NetBufferMode::kStatic, true);
        }));
    TcpClient client(server_->Port());
    // Half of the ten promised bytes are sent, so the handler answers while the rest of the body
    // is still to come.
    ASSERT_TRUE(client.Send("POST /Items/1/x HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345"));
    EXPECT_THAT(client.ReadUntilText("\r\n\r\n"), HasSubstr("400 Not Supported"));
    // The server must skip exactly the five bytes still owed. One too few or too many would spoil
    // the request line that follows them in the same send.
    ASSERT_TRUE(client.Send("67890GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(client.ReadUntilText("\r\n\r\nok"), HasSubstr("ok"));
    // The handler counts on the chain thread, so the count is read there as well, which needs no
    // lock.
    EXPECT_EQ(chain_.Call([&] { return calls; }), 1);
}

struct MalformedCase {
    const char* name;
    // A string and not a plain pointer, since one request begins with a zero byte that would end a
    // C text at once.
    std::string request;
};

class MalformedRequestTest : public WebServerTest,
                             public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRequestTest, ClosesTheConnectionAndKeepsServing) {
    NetWebServerOptions options;
    // Two of the cases are not wrong but never finished, one in its header and one in its body.
    // The server can just give up on them after this time, which is kept well below the three
    // seconds the client waits.
    options.incompleteTimeout = 300ms;
    StartServer(options);
    {
        TcpClient bad(server_->Port());
        ASSERT_TRUE(bad.Connected());
        // The result is not checked, because the server may close on a bad request before it has
        // taken all of it.
        bad.Send(GetParam().request);
        std::string got = bad.ReadToClose(3s);
        EXPECT_TRUE(bad.PeerClosed()) << GetParam().name;
        // The connection is closed without an answer, not even an error status.
        EXPECT_EQ(got, "") << GetParam().name;
    }
    TcpClient good(server_->Port());
    ASSERT_TRUE(good.Send("GET /raw HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(good.ReadUntilText("\r\n\r\nok"), HasSubstr("ok"));
    std::lock_guard lock(mutex_);
    // The sole request on record is the good one, so no malformed request got as far as the
    // receive callback.
    EXPECT_THAT(targets_, ::testing::ElementsAre("GET /raw"));
}

// Each entry breaks one rule of the request line, the fields, the length or the limits. The limits
// are passed narrowly: a body length of 1048577 is one byte over 1 MiB, and a field of 17000 bytes
// is over 16 KiB, which is 16384. The binary case gives its length of eight bytes explicitly,
// because it starts with a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedRequestTest,
    ::testing::Values(
        MalformedCase{"Garbage", "GARBAGE\r\n\r\n"}, MalformedCase{"NoVersion", "GET /\r\n\r\n"},
        MalformedCase{"BadVersion", "GET / HTTX/1.1\r\n\r\n"},
        MalformedCase{"EmptyRequestLine", "\r\n\r\n"},
        MalformedCase{"ResponseInsteadOfRequest", "HTTP/1.1 200 OK\r\n\r\n"},
        MalformedCase{"FieldWithoutColon", "GET /raw HTTP/1.1\r\nNoColonHere\r\n\r\n"},
        MalformedCase{"EmptyFieldName", "GET /raw HTTP/1.1\r\n: value\r\n\r\n"},
        MalformedCase{"ContinuationFirst", "GET /raw HTTP/1.1\r\n folded\r\n\r\n"},
        MalformedCase{"ContentLengthText", "GET /raw HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
        MalformedCase{"ContentLengthNegative", "GET /raw HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
        MalformedCase{"ContentLengthHuge",
                      "GET /raw HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        MalformedCase{"ContentLengthTwice",
                      "POST /raw HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
        MalformedCase{
            "ChunkedRequest",
            "POST /raw HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"},
        MalformedCase{"BodyOverOneMegabyte",
                      "POST /raw HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"},
        MalformedCase{"HeaderOver16KiB",
                      "GET /raw HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n"},
        MalformedCase{"HeaderNeverEnds", "GET /raw HTTP/1.1\r\nHost: x\r\n"},
        MalformedCase{"BodyNeverCompletes", "POST /raw HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
        MalformedCase{"BinaryBytes", std::string("\x00\x01\xff\xfe\r\n\r\n", 8)},
        MalformedCase{"BlankInFieldName", "GET /raw HTTP/1.1\r\nBad Name: x\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::net
