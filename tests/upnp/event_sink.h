/*
 * Records the raw HTTP requests that reach a local TCP socket, so that a test can wait for them
 * and inspect them. The constructor listens before it starts the thread, and the thread then polls
 * the connections, gathers bytes for each and cuts complete requests out of them. The test's
 * thread reads the results through WaitFor and Arrivals, under the mutex that guards both lists.
 */
#pragma once

// A control point's event receiver for tests: a real HTTP listener that
// takes NOTIFY requests on its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/net/http_packet.h"

namespace kivo::upnp::test {

// A control point's event receiver: accepts connections, reads NOTIFY
// requests and answers each with `answer` (200 OK unless told otherwise).
class EventSink {
  public:
    explicit EventSink(const char* address = "127.0.0.1", uint16_t port = 0,
                       std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        : answer_(std::move(answer)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, address, &local.sin_addr);
        bind(listen_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        listen(listen_, 16);
        // With port 0 the kernel picks a free port, and only getsockname can tell which one Port()
        // must report.
        socklen_t length = sizeof local;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        // Started last, since Loop uses the listening socket at once.
        thread_ = std::thread([this] { Loop(); });
    }
    ~EventSink() {
        // Loop sees the flag within about one 50 ms poll. The join must come before the closes,
        // because clients_ belongs to the thread until it has ended.
        stop_ = true;
        thread_.join();
        for (auto& [fd, buffer] : clients_) {
            close(fd);
        }
        close(listen_);
    }
    uint16_t Port() const { return port_; }

    // Waits (bounded) until `count` requests arrived; returns all so far.
    std::vector<std::string> WaitFor(
        size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        std::unique_lock lock(mutex_);
        // Returns at once when enough requests are already there. After a timeout the list is
        // shorter than count, so the caller has to check its size.
        cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
        return requests_;
    }

    // When each request of WaitFor's list arrived (steady clock), in order.
    std::vector<std::chrono::steady_clock::time_point> Arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    void Loop() {
        while (!stop_) {
            // Slot 0 is the listener and slot i belongs to clients_[i - 1]. A connection accepted
            // in this round is appended at the end, so the pairing holds, and it is first polled
            // in the next round.
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (auto& [fd, buffer] : clients_) {
                fds.push_back({fd, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 50) <= 0) {
                continue;
            }
            if (fds[0].revents & POLLIN) {
                int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients_.emplace_back(fd, std::string());
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                // A hang-up is let through as well, so that recv reports the end and the
                // connection gets closed.
                if (!(fds[i].revents & (POLLIN | POLLHUP))) {
                    continue;
                }
                auto& [fd, buffer] = clients_[i - 1];
                char data[8192];
                ssize_t n = recv(fd, data, sizeof data, 0);
                if (n <= 0) {
                    close(fd);
                    // Only marked here: erasing inside the loop would shift the later clients away
                    // from their poll slots.
                    fd = -1;
                    continue;
                }
                buffer.append(data, static_cast<size_t>(n));
                TakeRequests(fd, buffer);
            }
            std::erase_if(clients_, [](const auto& c) { return c.first < 0; });
        }
    }
    // Loops because one read may bring several requests, or only part of one; an unfinished rest
    // stays in buffer for the next read.
    void TakeRequests(int fd, std::string& buffer) {
        for (;;) {
            size_t end = net::FindHeaderEnd(buffer);
            if (end == 0) {
                return;
            }
            auto packet = net::ParseHttpPacket(std::string_view(buffer).substr(0, end));
            // A request without Content-Length, or with a header that does not parse, counts as
            // having no body.
            size_t length = 0;
            if (packet) {
                if (const std::string* field = packet->GetField("Content-Length")) {
                    length = std::stoul(*field);
                }
            }
            // With a 120-byte header and Content-Length 30, nothing is taken before 150 bytes are
            // there; of 170 bytes, 20 remain for the next round.
            if (buffer.size() < end + length) {
                return;
            }
            {
                // Both lists grow under one lock, so the same index means the same request in
                // each.
                std::lock_guard lock(mutex_);
                requests_.push_back(buffer.substr(0, end + length));
                arrivals_.push_back(std::chrono::steady_clock::now());
            }
            cv_.notify_all();
            buffer.erase(0, end + length);
            // Answered after recording, so a sender that has its response finds its request
            // already listed. MSG_NOSIGNAL keeps a closed peer from ending the test with SIGPIPE.
            send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
    }

    const std::string answer_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::pair<int, std::string>> clients_;  // sink thread only
    std::mutex mutex_;                                  // guards requests_, arrivals_
    std::condition_variable cv_;
    std::vector<std::string> requests_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::thread thread_;
};

}  // namespace kivo::upnp::test
