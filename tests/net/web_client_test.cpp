/*
 * Runs NetWebClient against peers on the loopback address and checks what its callbacks report. A
 * test usually creates the peer and the client on one chain, starts the chain's thread, queues
 * requests and then blocks on the Recorder until enough callbacks have come in. Callbacks carry an
 * id, so the tests can compare the order of the answers with the order of the requests. Some tests
 * use raw sockets in place of the peer to get a closed port or a listener that hangs up.
 */
#include "server/net/web_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/net/web_server.h"
#include "tests/net/net_test_util.h"

namespace kivo::net {
namespace {

using namespace std::chrono_literals;
using test::ChainThread;

// In network byte order, as sin_addr.s_addr wants it. Ports are handed to the client in host
// order, which is why the tests below convert them with ntohs.
uint32_t Loopback() {
    return htonl(INADDR_LOOPBACK);
}

// An answer of null from the client is stored as answered = false with status 0, so a failed
// request can be told from one answered with an empty body.
struct Outcome {
    bool answered = false;
    int status = 0;
    std::string body;
};

// Collects callback outcomes in the order they arrive.
class Recorder {
  public:
    // The returned callback points back at this Recorder, which must therefore outlive every
    // client that may still call it. The body arrives as a view and is copied into the Outcome.
    // Each answer is expected in a single call with done set.
    NetWebClientCallback Callback(int id) {
        return [this, id](const HttpPacket* response, std::string_view body, bool done) {
            std::lock_guard lock(mutex_);
            EXPECT_TRUE(done);
            Outcome outcome;
            outcome.answered = response != nullptr;
            outcome.status = response ? response->statusCode : 0;
            outcome.body = std::string(body);
            order_.push_back(id);
            outcomes_.push_back(outcome);
            cv_.notify_all();
        };
    }
    // Returns false when the limit passes first. The condition is "at least n", so outcomes that
    // came in before the call count as well.
    bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return outcomes_.size() >= n; });
    }
    // Hands out a copy made under the lock, so the caller can walk it while further callbacks
    // arrive.
    std::vector<int> Order() {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::vector<Outcome> Outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

  private:
    std::mutex mutex_;  // guards order_ and outcomes_
    std::condition_variable cv_;
    std::vector<int> order_;
    std::vector<Outcome> outcomes_;
};

// extra holds whole field lines, each with its own line end, because the last "\r\n" here is the
// empty line that closes the header.
std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n" + extra + "\r\n";
}

class WebClientTest : public ::testing::Test {
  protected:
    // A peer that answers every request with its target as the body; "chunked"
    // targets are answered chunked, "close" targets with "Connection: close".
    void StartPeer() {
        // Port 0 leaves the choice to the server; the tests ask peer_->Port() for the result.
        peer_ = NetWebServer::Create(chain_.chain, 0, [this](NetWebConnection& connection) {
            ++peerAccepts_;
            connection.SetReceive(
                [](NetWebConnection& c, const HttpPacket& request, std::string_view, bool) {
                    const std::string& t = request.target;
                    if (t.find("chunked") != std::string::npos) {
                        NetWebServer_StreamHeader(c, 200, "OK", "");
                        // Splits the target over two chunks: "/chunked-body" goes out as "/ch" and
                        // "unked-body", so the client has to join them. A target that contains
                        // "chunked" is longer than three bytes, which keeps both calls in range.
                        NetWebServer_StreamBody(c, t.data(), 3, NetBufferMode::kCopy, false);
                        NetWebServer_StreamBody(c, std::string(t.substr(3)), true);
                        return;
                    }
                    std::string close =
                        t.find("close") != std::string::npos ? "Connection: close\r\n" : "";
                    NetWebServer_SendRaw(c,
                                         "HTTP/1.1 200 OK\r\n" + close + "Content-Length: " +
                                             std::to_string(t.size()) + "\r\n\r\n" + t,
                                         true);
                });
        });
        ASSERT_NE(peer_, nullptr);
    }
    void TearDown() override {
        // The chain stops before the objects that run on it are destroyed. The client goes while
        // recorder_ still exists, because its destructor may report queued requests; left to
        // member order, recorder_ would be destroyed first.
        chain_.Stop();
        client_.reset();
        peer_.reset();
    }

    ChainThread chain_;
    std::unique_ptr<NetWebServer> peer_;
    std::unique_ptr<NetWebClient> client_;
    // Raised in the peer's accept callback on the chain's thread and read by the test's thread,
    // hence atomic.
    std::atomic<int> peerAccepts_{0};
    Recorder recorder_;
};

TEST_F(WebClientTest, RequestsToOneAddressShareAConnectionInOrder) {
    StartPeer();
    client_ = std::make_unique<NetWebClient>(chain_.chain, 5);
    chain_.Start();
    for (int i = 0; i < 5; ++i) {
        NetWebClient_PipelineRequestEx(*client_, Loopback(), peer_->Port(),
                                       Get("/n" + std::to_string(i)), recorder_.Callback(i));
    }
    ASSERT_TRUE(recorder_.WaitCount(5));
    EXPECT_THAT(recorder_.Order(), ::testing::ElementsAre(0, 1, 2, 3, 4));
    auto outcomes = recorder_.Outcomes();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(outcomes[i].answered);
        EXPECT_EQ(outcomes[i].status, 200);
        EXPECT_EQ(outcomes[i].body, "/n" + std::to_string(i));
    }
    // One accept for five requests shows that they shared the connection; the order alone would
    // not prove it.
    EXPECT_EQ(peerAccepts_.load(), 1);
}

TEST_F(WebClientTest, ChunkedAndClosingAnswersAreRead) {
    StartPeer();
    client_ = std::make_unique<NetWebClient>(chain_.chain, 5);
    chain_.Start();
    NetWebClient_PipelineRequestEx(*client_, Loopback(), peer_->Port(), Get("/chunked-body"),
                                   recorder_.Callback(0));
    // The answer to this one ends the connection while a third request is queued behind it, so the
    // third can be answered only over another connection.
    NetWebClient_PipelineRequestEx(*client_, Loopback(), peer_->Port(), Get("/close-1"),
                                   recorder_.Callback(1));
    NetWebClient_PipelineRequestEx(*client_, Loopback(), peer_->Port(), Get("/after-close"),
                                   recorder_.Callback(2));
    ASSERT_TRUE(recorder_.WaitCount(3));
    auto outcomes = recorder_.Outcomes();
    EXPECT_EQ(outcomes[0].body, "/chunked-body");
    EXPECT_EQ(outcomes[1].body, "/close-1");
    EXPECT_TRUE(outcomes[2].answered);  // sent again on a new connection
    EXPECT_EQ(outcomes[2].body, "/after-close");
    EXPECT_THAT(recorder_.Order(), ::testing::ElementsAre(0, 1, 2));
}

TEST_F(WebClientTest, ClosedPortIsRetriedThenEveryRequestGetsNoResponse) {
    // A port with nothing behind it: bind, read the number, close.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Loopback();
    // The address is zeroed, so the port is 0 and the kernel picks a free one, which getsockname
    // then reads back.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    uint16_t port = ntohs(address.sin_port);
    close(probe);

    NetWebClientOptions options;
    // The delays add up to 0 + 20 + 40 + 80 + 160 = 300 ms, the least time the test accepts below.
    // Change both together.
    options.retryDelays = {0ms, 20ms, 40ms, 80ms, 160ms};
    client_ = std::make_unique<NetWebClient>(chain_.chain, 5, options);
    chain_.Start();
    auto start = std::chrono::steady_clock::now();
    NetWebClient_PipelineRequestEx(*client_, Loopback(), port, Get("/a"), recorder_.Callback(0));
    NetWebClient_PipelineRequestEx(*client_, Loopback(), port, Get("/b"), recorder_.Callback(1));
    ASSERT_TRUE(recorder_.WaitCount(2));
    // Every delay was waited out before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_THAT(recorder_.Order(), ::testing::ElementsAre(0, 1));
    for (const auto& outcome : recorder_.Outcomes()) {
        EXPECT_FALSE(outcome.answered);
    }
}

TEST_F(WebClientTest, PeerThatAppearsDuringTheRetriesGetsTheRequest) {
    StartPeer();
    uint16_t port = peer_->Port();
    NetWebClientOptions options;
    // If a refused connect takes no time, the attempts fall at about 0, 100, 300, 700 and 1500 ms.
    // The new peer comes up at about 250 ms, after some attempts have failed and with others still
    // to come.
    options.retryDelays = {0ms, 100ms, 200ms, 400ms, 800ms};
    client_ = std::make_unique<NetWebClient>(chain_.chain, 5, options);
    // Take the peer away, then bring a new one up on the same port later.
    peer_.reset();
    chain_.Start();
    NetWebClient_PipelineRequestEx(*client_, Loopback(), port, Get("/late"), recorder_.Callback(0));
    std::this_thread::sleep_for(250ms);
    // The chain is running by now, so the server is created through Call and not directly as in
    // StartPeer. The 0 is only there because Call hands back a result.
    chain_.Call([&] {
        peer_ = NetWebServer::Create(chain_.chain, port, [](NetWebConnection& c) {
            c.SetReceive([](NetWebConnection& c2, const HttpPacket&, std::string_view, bool) {
                // 204 tells this peer from the one StartPeer made, which answers 200.
                NetWebServer_SendRaw(c2, std::string("HTTP/1.1 204 No Content\r\n\r\n"), true);
            });
        });
        return 0;
    });
    ASSERT_NE(peer_, nullptr);
    ASSERT_TRUE(recorder_.WaitCount(1));
    EXPECT_TRUE(recorder_.Outcomes()[0].answered);
    EXPECT_EQ(recorder_.Outcomes()[0].status, 204);
}

TEST_F(WebClientTest, PeerThatClosesWithoutAnsweringFailsOnlyTheFirstRequest) {
    // A raw listener: accepts, reads, closes. The first request dies with each
    // connection; the others are sent again.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Loopback();
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listen(listener, 8);
    std::thread closer([&] {
        // Two rounds, one connection for each of the two requests. The thread ends after the
        // second, which is what lets the join below return.
        for (int i = 0; i < 2; ++i) {
            int fd = accept(listener, nullptr, nullptr);
            char buffer[4096];
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 2000);
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            (void)got;
            close(fd);
        }
    });
    client_ = std::make_unique<NetWebClient>(chain_.chain, 5);
    chain_.Start();
    NetWebClient_PipelineRequestEx(*client_, Loopback(), ntohs(address.sin_port), Get("/1"),
                                   recorder_.Callback(1));
    // The second request is made only once the first has failed, so it cannot share the first
    // one's connection.
    ASSERT_TRUE(recorder_.WaitCount(1));
    NetWebClient_PipelineRequestEx(*client_, Loopback(), ntohs(address.sin_port), Get("/2"),
                                   recorder_.Callback(2));
    ASSERT_TRUE(recorder_.WaitCount(2));
    closer.join();
    close(listener);
    EXPECT_THAT(recorder_.Order(), ::testing::ElementsAre(1, 2));
    for (const auto& outcome : recorder_.Outcomes()) {
        EXPECT_FALSE(outcome.answered);
    }
}

TEST_F(WebClientTest, RequestsFromManyThreadsAreAllAnswered) {
    StartPeer();
    client_ = std::make_unique<NetWebClient>(chain_.chain, 5);
    chain_.Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // The id packs thread and index: thread 2, request 7 gives 207, taken apart below
                // as 207 / 100 = 2 and 207 % 100 = 7. This holds while a thread makes fewer than
                // 100 requests.
                NetWebClient_PipelineRequestEx(*client_, Loopback(), peer_->Port(),
                                               Get("/t" + std::to_string(t)),
                                               recorder_.Callback(t * 100 + i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(recorder_.WaitCount(100));
    // Each thread's requests come back in the order that thread made them.
    std::vector<int> last(4, -1);
    for (int id : recorder_.Order()) {
        // Strictly greater, so a callback that ran twice would fail here too. Starting from -1
        // lets index 0 pass.
        EXPECT_GT(id % 100, last[id / 100]);
        last[id / 100] = id % 100;
    }
}

TEST_F(WebClientTest, DestroyingTheClientReportsQueuedRequests) {
    client_ = std::make_unique<NetWebClient>(chain_.chain, 5);
    // Not running: nothing is sent; the destructor answers the callback.
    NetWebClient_PipelineRequestEx(*client_, Loopback(), 9, Get("/x"), recorder_.Callback(7));
    client_.reset();
    ASSERT_TRUE(recorder_.WaitCount(1, 1s));
    EXPECT_FALSE(recorder_.Outcomes()[0].answered);
}

}  // namespace
}  // namespace kivo::net
