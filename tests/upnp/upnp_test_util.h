#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/net/event_chain.h"
#include "server/net/text_codec.h"
#include "server/upnp/device_stack.h"
#include "tests/net/net_test_util.h"
#include "tests/support/chain_thread.h"
#include "tests/support/curl.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace kivo::upnp::test {

inline constexpr const char* kTestUdn = "BCDEFGHJKLMNPQRSTVW";

// Short waits for tests: timers tick in tenths of a second, the start-up
// silence is brief and the event client gives up quickly.
inline DeviceStackOptions FastOptions() {
    DeviceStackOptions options;
    options.timerUnit = std::chrono::milliseconds(100);
    options.startupSilence = std::chrono::milliseconds(50);
    options.webClient.retryDelays = {std::chrono::milliseconds(0), std::chrono::milliseconds(50),
                                     std::chrono::milliseconds(50)};
    options.webClient.responseTimeout = std::chrono::seconds(3);
    options.manufacturerUrl = "http://maker.example/";
    return options;
}

// Keeps the registry of a test in a temporary folder.
class RegistryScope {
  public:
    // The variable belongs to the whole process, so keep one scope at a time: the destructor
    // removes it and does not bring back an earlier value.
    RegistryScope() { setenv("KIVO_REGISTRY_DIR", dir_.str().c_str(), 1); }
    ~RegistryScope() { unsetenv("KIVO_REGISTRY_DIR"); }

  private:
    kivo::test::TempDir dir_;
};

// A device stack on a chain running on a thread of its own. Stopping the
// chain (Stop, or the destructor) destroys the stack (byebye included).
class RunningStack : public kivo::test::ChainThread {
  public:
    explicit RunningStack(DeviceStackOptions options = FastOptions(), int notifyInterval = 1800) {
        stack = CreateDeviceStack(chain, "Kivo Media Server (testhost)", kTestUdn, "0000001",
                                  notifyInterval, 0, std::move(options));
        port = GetWebServerPort(*stack);
        Start();
    }

    // Not owned here: the pointer is dead once the chain has stopped.
    DeviceStack* stack = nullptr;
    uint16_t port = 0;
};

// Sends one request on a fresh connection and reads until the peer closes or
// `until` appears.
inline std::string Exchange(uint16_t port, const std::string& request,
                            const std::string& until = "",
                            std::chrono::milliseconds limit = std::chrono::seconds(5),
                            const char* address = "127.0.0.1") {
    // An empty answer can mean no connection, a failed send or a peer that sent nothing. For a
    // connection that the peer keeps open, pass `until`, or the read goes on until `limit`.
    net::test::TcpClient client(port, address);
    if (!client.Connected() || !client.Send(request)) {
        return {};
    }
    if (until.empty()) {
        return client.ReadToClose(limit);
    }
    return client.ReadUntilText(until, limit);
}

// Subscribes a receiver on 127.0.0.1:`sinkPort` to the content directory's
// events of the device on `port`; the whole answer.
inline std::string SubscribeToContentDirectory(uint16_t port, uint16_t sinkPort) {
    return Exchange(port,
                    "SUBSCRIBE /MediaServer_ContentDirectory/event HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
                    "CALLBACK: <http://127.0.0.1:" +
                        std::to_string(sinkPort) +
                        "/cd>\r\nNT: upnp:event\r\nConnection: close\r\n\r\n");
}

// Runs curl (inside the test's network namespace) and returns what it printed.
inline std::string Curl(const std::string& arguments) {
    return kivo::test::CurlAnswer(arguments, std::chrono::seconds(5));
}

// A UDP socket for SSDP tests.
class UdpSocket {
  public:
    // Nothing is thrown: when socket() or bind() fails, Bound() is false. Port 0 lets the kernel
    // choose one. SO_REUSEADDR has to be set before bind, and lets several sockets share a port
    // such as 1900.
    explicit UdpSocket(const char* bindAddress = "0.0.0.0", uint16_t port = 0, bool reuse = true) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (reuse) {
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, bindAddress, &local.sin_addr);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~UdpSocket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Bound() const { return bound_; }
    int Fd() const { return fd_; }
    // Joining alone is not enough to hear SSDP announcements: the socket must also be bound to
    // port 1900, where they are sent.
    bool Join(const char* interfaceAddress) {
        ip_mreq membership{};
        inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
        inet_pton(AF_INET, interfaceAddress, &membership.imr_interface);
        return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    }
    bool SendMulticast(const std::string& text, const char* interfaceAddress) {
        in_addr in{};
        inet_pton(AF_INET, interfaceAddress, &in);
        // Without this the routing table would pick the outgoing interface. The choice stays on
        // the socket for later multicasts.
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &in, sizeof in);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
        return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(text.size());
    }

    struct Datagram {
        std::string text;
        std::string from;  // dotted source address
        std::chrono::steady_clock::time_point at;
    };
    // Collects datagrams until `count` arrived or `limit` passed.
    std::vector<Datagram> Receive(size_t count, std::chrono::milliseconds limit) {
        std::vector<Datagram> received;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (received.size() < count) {
            if (!kivo::test::ReadableBefore(fd_, deadline)) {
                break;
            }
            char buffer[4096];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                 &length);
            if (n < 0) {
                break;
            }
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            received.push_back(Datagram{std::string(buffer, static_cast<size_t>(n)), text,
                                        std::chrono::steady_clock::now()});
        }
        return received;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// The value of a header line "NAME: value" in a datagram or response.
inline std::string HeaderValue(const std::string& text, const std::string& name) {
    // The leading line break keeps the name from matching the tail of a longer header name, and
    // leaves out the first line of the text. The match is case-sensitive.
    size_t at = text.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return {};
    }
    // The 3 counts CR, LF and the colon: for "ST" found at 0 the value starts at 5, and the loop
    // then skips the blank there.
    size_t start = at + 3 + name.size();
    while (start < text.size() && text[start] == ' ') {
        ++start;
    }
    return text.substr(start, text.find("\r\n", start) - start);
}

// The text between the first `open` at or after `from` and the `close` after
// it; "" when either is missing.
inline std::string TextBetween(const std::string& text, const std::string& open,
                               const std::string& close, size_t from = 0) {
    const size_t begin = text.find(open, from);
    if (begin == std::string::npos)
        return {};
    const size_t end = text.find(close, begin + open.size());
    if (end == std::string::npos)
        return {};
    return text.substr(begin + open.size(), end - begin - open.size());
}

// The pairs of a ContainerUpdateIDs value, its "\," and "\\" read back.
inline std::map<std::string, long> ContainerUpdatePairs(const std::string& value) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            fields.back() += value[++i];
        else if (value[i] == ',')
            fields.emplace_back();
        else
            fields.back() += value[i];
    }
    std::map<std::string, long> pairs;
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
        pairs[fields[i]] = std::atol(fields[i + 1].c_str());
    return pairs;
}

// One content directory NOTIFY as its subscriber reads it.
struct ContentDirectoryNotify {
    long seq = -1;
    long systemUpdateId = -1;
    // The ContainerUpdateIDs value, unescaped, when the event carries one.
    std::optional<std::string> containerUpdateIds;
    // Its pairs (none when it carries no such value).
    std::map<std::string, long> containers;
};

inline ContentDirectoryNotify ReadContentDirectoryNotify(const std::string& request) {
    ContentDirectoryNotify notify;
    notify.seq = std::atol(HeaderValue(request, "SEQ").c_str());
    notify.systemUpdateId =
        std::atol(TextBetween(request, "<SystemUpdateID>", "</SystemUpdateID>").c_str());
    if (request.find("<ContainerUpdateIDs>") != std::string::npos) {
        notify.containerUpdateIds = net::NetXmlUnescape(
            TextBetween(request, "<ContainerUpdateIDs>", "</ContainerUpdateIDs>"));
        notify.containers = ContainerUpdatePairs(*notify.containerUpdateIds);
    }
    return notify;
}

}  // namespace kivo::upnp::test
