/*
 * Gives the network tests a bounded wait on a condition variable and a blocking TCP client. The
 * client gathers what it receives in one string, so a read returns all bytes since the connection
 * began, or since a test cleared Received(), and not just the new ones. Once it has seen the end
 * of the stream, later reads return at once with what is there.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/net/event_chain.h"
#include "tests/support/chain_thread.h"
#include "tests/support/eventually.h"

namespace kivo::net::test {

using ChainThread = kivo::test::ChainThread;

// Waits (bounded) until predicate() holds; checks it under `mutex` on every
// notification of `cv`.
template <class Pred>
bool WaitFor(std::mutex& mutex, std::condition_variable& cv, Pred predicate,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The predicate is checked before the first wait too, so a condition that already holds costs
    // no time. After a timeout the result is the predicate's last value.
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, predicate);
}

// A blocking TCP client with bounded reads.
class TcpClient {
  public:
    explicit TcpClient(uint16_t port, const char* address = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address, &to.sin_addr);
        // The kernel completes the handshake for a listening socket, so this can succeed long
        // before the server accepts the connection.
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~TcpClient() { Close(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }
    void SetReceiveBuffer(int bytes) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    bool Send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            // One call may take just part of the data, hence the loop. MSG_NOSIGNAL makes a closed
            // connection an error here instead of a SIGPIPE that would end the test process.
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `until(received)` holds, the peer closes, or the time is up.
    std::string ReadUntil(const std::function<bool(const std::string&)>& until,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The deadline is fixed once, so a peer that trickles bytes cannot stretch the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!until(received_) && !closed_) {
            if (!kivo::test::ReadableBefore(fd_, deadline)) {
                break;
            }
            char buffer[65536];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            // An error such as a reset counts as a close just as the end of the stream does.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buffer, static_cast<size_t>(n));
        }
        return received_;
    }
    std::string ReadUntilText(const std::string& text,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return ReadUntil([&](const std::string& r) { return r.find(text) != std::string::npos; },
                         limit);
    }
    // Reads until the peer closes (bounded).
    std::string ReadToClose(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The predicate never holds, so the read ends by close, error or timeout; PeerClosed()
        // tells a timeout from the others.
        return ReadUntil([](const std::string&) { return false; }, limit);
    }
    bool PeerClosed() const { return closed_; }
    std::string& Received() { return received_; }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            // Makes a second Close, such as the destructor's, do nothing; the number may belong to
            // another descriptor by then.
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

}  // namespace kivo::net::test
