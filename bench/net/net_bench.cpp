// Figures of the web server: requests per second from wrk against a trivial
// virtual directory, and the rate of a large body streamed from another thread.
//
// The program moves itself into a network namespace of its own before it opens
// a socket (it must run as root), so neither it nor wrk can reach the machine's
// network. Usage: net_bench [--seconds N] [--stream-mib N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/net/event_chain.h"
#include "server/net/web_server.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

using namespace kivo::net;
using Clock = std::chrono::steady_clock;

// CPU seconds (user + system) used by this process so far: the figures below
// also give the server's cost per request and per MB, which a busy machine
// distorts less than the wall-clock rates.
double CpuSeconds() {
    // RUSAGE_SELF adds up all threads of this process but leaves out child processes, so what wrk
    // uses is not charged to the server.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Spawn(const std::vector<std::string>& words, int outFd = -1) {
    kivo::test::SpawnOptions options;
    options.outFd = outFd;
    return kivo::test::RunToEnd(words, std::chrono::minutes(10), options);
}

// The chain with the web server on its own thread.
struct BenchServer {
    // Declared before server so that it is destroyed after it, as the server was created on this
    // chain.
    NetChain chain;
    std::unique_ptr<NetWebServer> server;
    std::thread thread;

    std::mutex mutex;  // guards drained
    std::condition_variable cv;
    bool drained = false;
    std::atomic<NetWebConnection*> streamConnection{nullptr};

    BenchServer() {
        server = NetWebServer::Create(chain, 0, [this](NetWebConnection& c) {
            c.SetSendComplete([this](NetWebConnection&) {
                std::lock_guard lock(mutex);
                // Set under the mutex, so that RunStream cannot miss the change between testing
                // drained and going to sleep.
                drained = true;
                cv.notify_all();
            });
            c.SetReceive([this](NetWebConnection& c2, const HttpPacket&, std::string_view, bool) {
                // "/stream": answered from the streaming thread.
                streamConnection.store(&c2);
            });
        });
        // Static, so the bytes handed over with kStatic stay valid after the handler has returned.
        static const std::string kBody(100, 'x');
        NetWebServer_RegisterVirtualDirectory(
            *server, "Bench", [](NetWebConnection& c, const HttpPacket&, std::string_view, bool) {
                NetWebServer_StreamHeader(c, 200, "OK", "\r\nContent-Type: text/plain");
                NetWebServer_StreamBody(c, kBody.data(), kBody.size(), NetBufferMode::kStatic,
                                        true);
            });
        // Started last, when the handlers and the virtual directory are in place, so no request is
        // served by a half-prepared server.
        thread = std::thread([this] { chain.Run(); });
    }
    ~BenchServer() {
        // The thread sits in chain.Run(), so the chain is stopped first for join to return; the
        // members are destroyed only after that.
        chain.Stop();
        thread.join();
    }
};

void RunWrk(BenchServer& bench, int seconds) {
    char path[] = "/tmp/kivo-net-bench-XXXXXX";
    int fd = mkstemp(path);
    std::string url = "http://127.0.0.1:" + std::to_string(bench.server->Port()) + "/Bench/item";
    double cpuBefore = CpuSeconds();
    int rc = Spawn({"wrk", "-t", "2", "-c", "5", "-d", std::to_string(seconds) + "s", url}, fd);
    double cpu = CpuSeconds() - cpuBefore;
    close(fd);
    // Opened again by name to read from the start, since wrk's writes moved the offset that fd
    // shares with it.
    FILE* in = std::fopen(path, "r");
    char line[512];
    double rate = 0;
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
        std::fputs(line, stdout);
        // Only the line with this prefix changes rate. If wrk fails before printing it, rate stays
        // 0 and the per-request figure, which divides by it, is skipped.
        std::sscanf(line, "Requests/sec: %lf", &rate);
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    unlink(path);
    std::printf("FIGURE keep-alive requests/s (wrk, 5 connections, 100-byte body): %.0f%s\n", rate,
                rc == 0 ? "" : " (wrk failed)");
    if (rate > 0) {
        // For example, 50000 requests/s over 5 s at 5 CPU seconds is 250000 requests: 20 us each,
        // or 50000 per CPU-second.
        std::printf("FIGURE server CPU per request: %.1f us (%.0f requests per CPU-second)\n",
                    cpu * 1e6 / (rate * seconds), rate * seconds / cpu);
    }
}

void RunStream(BenchServer& bench, uint64_t totalBytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bench.server->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::printf("stream: connect failed\n");
        return;
    }
    const char request[] = "GET /stream HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (send(fd, request, sizeof request - 1, 0) < 0) {
        return;
    }
    // The fast reader: reads until the closing chunk.
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<char> buffer(1 << 20);
        std::string tail;
        for (;;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            received += static_cast<uint64_t>(n);
            tail.append(buffer.data(), static_cast<size_t>(n));
            if (tail.size() > 16) {
                tail.erase(0, tail.size() - 16);
            }
            if (tail.size() >= 7 && tail.compare(tail.size() - 7, 7, "\r\n0\r\n\r\n") == 0) {
                break;
            }
        }
    });
    while (bench.streamConnection.load() == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    NetWebConnection& connection = *bench.streamConnection.load();
    // The sender works like a file streamer: one static 4096-byte block; when
    // the web server queues it (1), wait for send-complete before reuse.
    static char block[4096];
    std::memset(block, 'b', sizeof block);
    auto start = Clock::now();
    double cpuBefore = CpuSeconds();
    NetWebServer_StreamHeader(connection, 200, "OK", "\r\nContent-Type: application/octet-stream");
    uint64_t queued = 0;
    for (uint64_t sent = 0; sent < totalBytes; sent += sizeof block) {
        {
            std::lock_guard lock(bench.mutex);
            bench.drained = false;
        }
        const NetSendResult result =
            NetWebServer_StreamBody(connection, block, sizeof block, NetBufferMode::kStatic, false);
        if (result == NetSendResult::kQueued) {
            ++queued;
            std::unique_lock lock(bench.mutex);
            bench.cv.wait(lock, [&] { return bench.drained; });
        } else if (result != NetSendResult::kWritten) {
            std::printf("stream: connection lost (%s)\n",
                        result == NetSendResult::kGone ? "gone" : "closed");
            break;
        }
    }
    NetWebServer_StreamBody(connection, nullptr, 0, NetBufferMode::kStatic, true);
    reader.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = CpuSeconds() - cpuBefore;
    close(fd);
    std::printf("stream: %llu bytes received in %.2f s, %llu pieces waited for send-complete\n",
                static_cast<unsigned long long>(received.load()), seconds,
                static_cast<unsigned long long>(queued));
    std::printf("FIGURE streamed body MB/s (4096-byte pieces, other thread): %.0f\n",
                static_cast<double>(totalBytes) / 1e6 / seconds);
    std::printf("FIGURE stream MB per CPU-second (sender, chain and reader together): %.0f\n",
                static_cast<double>(totalBytes) / 1e6 / cpu);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    uint64_t streamMiB = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--stream-mib") == 0) {
            streamMiB = std::strtoull(argv[i + 1], nullptr, 10);
        }
    }
    if (!kivo::test::EnterLoopbackNamespace("net_bench")) {
        return 1;
    }
    BenchServer bench;
    RunWrk(bench, seconds);
    RunStream(bench, streamMiB * 1024 * 1024);
    return 0;
}
