/*
 * Announces the device over SSDP multicast and answers searches for it. SetUpSsdp opens one
 * receiving socket on port 1900 plus a list of sending sockets that runs parallel to the list of
 * local addresses. After that, SsdpPreSelect and SsdpPostSelect do the work around each poll: the
 * first sends announcements and reacts to interface changes, the second reads one datagram and
 * queues an answer if it is a search. Delayed answers and repeating announcements are heap records
 * handed to stack.lifetime, whose callbacks send or free them. Everything shares DeviceStack
 * without locks, so the calls must stay on one thread.
 */
#include "server/upnp/ssdp.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "platform/log.h"
#include "platform/trace.h"
#include "server/net/http_packet.h"
#include "server/net/local_addresses.h"
#include "server/net/text_codec.h"
#include "server/upnp/device_stack.h"
#include "server/upnp/ssdp_search.h"

namespace kivo::upnp {
namespace {

// Kinds run from 1 to this count. A further kind needs its own case in both UsnSuffix and
// NotificationType, since their default branches would announce it as the ConnectionManager
// service.
constexpr int kKindCount = 5;
constexpr const char* kServiceContentDirectory = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* kServiceConnectionManager =
    "urn:schemas-upnp-org:service:ConnectionManager:1";

// USN suffix of a kind (1 to 5).
const char* UsnSuffix(int kind) {
    // The suffix follows "uuid:" and the bare UDN. Kind 2 stands for the device's UUID itself, so
    // its USN ends there and equals its notification type.
    switch (kind) {
        case 1:
            return "::upnp:rootdevice";
        case 2:
            return "";
        case 3:
            return "::urn:schemas-upnp-org:device:MediaServer:1";
        case 4:
            return "::urn:schemas-upnp-org:service:ContentDirectory:1";
        default:
            return "::urn:schemas-upnp-org:service:ConnectionManager:1";
    }
}

// NT of NOTIFY and ST of search responses.
std::string NotificationType(const DeviceStack& stack, int kind) {
    switch (kind) {
        case 1:
            return "upnp:rootdevice";
        case 2:
            // bareUdn is held without the "uuid:" prefix, which is added here and in the USN
            // lines.
            return "uuid:" + stack.bareUdn;
        case 3:
            return kDeviceType;
        case 4:
            return kServiceContentDirectory;
        default:
            return kServiceConnectionManager;
    }
}

// The address is in network byte order, as it is also stored straight into in_addr; the port is a
// plain host-order number.
std::string Location(uint32_t address, uint16_t port) {
    return "http://" + net::NetFormatAddress(address) + ":" + std::to_string(port) + "/";
}

sockaddr_in GroupAddress() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSsdpPort);
    inet_pton(AF_INET, kSsdpGroup, &to.sin_addr);
    return to;
}

// A UDP datagram goes out whole or not at all, so a non-negative result is enough and no partial
// send has to be continued. On failure errno is left for the caller to read.
bool SendTo(int fd, const std::string& message, const sockaddr_in& to) {
    return sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
}

bool SetMulticastInterface(int fd, uint32_t address) {
    in_addr in{};
    in.s_addr = address;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &in, sizeof in) == 0;
}

// One sending socket for a local address; joins the group on that address
// through the SSDP socket. Failures leave the socket in place, as it is.
int OpenAddressSocket(DeviceStack& stack, uint32_t address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fd;
    }
    // The receiving socket already holds port 1900 on the wildcard address, so without this option
    // on both sockets the bind below would be refused.
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return fd;
    }
    // The system default of 1 would keep multicast inside the local network segment; 4 lets it
    // pass a few multicast routers.
    unsigned char ttl = 4;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kSsdpPort);
    local.sin_addr.s_addr = address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        // The membership goes to stack.ssdpSocket, not to the new socket, because searches are
        // received there. That socket therefore has to be open before this function runs.
        ip_mreq membership{};
        inet_pton(AF_INET, kSsdpGroup, &membership.imr_multiaddr);
        membership.imr_interface.s_addr = address;
        // A membership the socket already holds is refused; it stays as it is.
        if (setsockopt(stack.ssdpSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                       sizeof membership) != 0 &&
            errno != EADDRINUSE) {
            platform::Log(platform::LogLevel::kWarning,
                          "cannot join the SSDP group on %s (%s): searches there go unanswered",
                          net::NetFormatAddress(address).c_str(), std::strerror(errno));
        }
    } else {
        platform::Log(platform::LogLevel::kWarning,
                      "cannot use the address %s for SSDP (%s): the device is not announced there",
                      net::NetFormatAddress(address).c_str(), std::strerror(errno));
    }
    return fd;
}

// Entries of -1 mark sockets that could not be created and are passed over. The list must be
// refilled together with localAddresses, because the two are matched by index.
void CloseAddressSockets(DeviceStack& stack) {
    for (int fd : stack.addressSockets) {
        if (fd >= 0) {
            close(fd);
        }
    }
    stack.addressSockets.clear();
}

// Calls send(fd, address) for each local address whose sending socket is
// open and set to send multicast on it.
template <class Send>
void ForEachSendingSocket(DeviceStack& stack, Send send) {
    // Both sizes are checked, so a shorter socket list, such as the empty one after closing, ends
    // the loop early. An address whose interface can't be selected is skipped without a log line.
    for (size_t i = 0; i < stack.localAddresses.size() && i < stack.addressSockets.size(); ++i) {
        const int fd = stack.addressSockets[i];
        const uint32_t address = stack.localAddresses[i];
        if (fd >= 0 && SetMulticastInterface(fd, address))
            send(fd, address);
    }
}

// Both announcement sets: kinds 1 to 5 twice on every address. An address on
// which a datagram cannot be sent is skipped for the rest of the set.
void SendSet(DeviceStack& stack, bool alive) {
    const sockaddr_in group = GroupAddress();
    ForEachSendingSocket(stack, [&](int fd, uint32_t address) {
        bool sent = true;
        int error = 0;
        for (int round = 0; round < 2 && sent; ++round) {
            for (int kind = 1; kind <= kKindCount && sent; ++kind) {
                // One address gets up to 2 x 5 = 10 datagrams, in the order 1 to 5 and then 1 to 5
                // again. The first failure clears `sent`, which ends both loops for this address
                // while the next address starts afresh.
                std::string message =
                    alive ? FormatAlive(stack, kind, address) : FormatByebye(stack, kind);
                sent = SendTo(fd, message, group);
                // errno is saved at once, because the calls made before the warning is written
                // could overwrite it.
                error = sent ? 0 : errno;
            }
        }
        if (!sent) {
            platform::Log(platform::LogLevel::kWarning,
                          "SSDP %s could not be sent on %s (%s); the device stays reachable on "
                          "its other addresses",
                          alive ? "alive" : "byebye", net::NetFormatAddress(address).c_str(),
                          std::strerror(error));
        }
    });
}

// Spreads answers over the time the requester allows: with an MX of 3 the delay is 0, 1 or 2. The
// zero test also guards the modulo against division by zero.
void HandleMSearch(DeviceStack& stack, SearchRequest search) {
    // An MX of 0 leaves no room for a delay: the answer goes out at once.
    int delay = search.mx == 0 ? 0 : static_cast<int>(static_cast<uint32_t>(rand()) % search.mx);
    auto reply = std::make_unique<PendingSearchReply>();
    reply->searchTarget = std::move(search.searchTarget);
    reply->stack = &stack;
    // The sender's address is copied into the record, since the next datagram received overwrites
    // stack.ssdpSource before a delayed answer goes out.
    reply->requester = stack.ssdpSource;
    // Ownership leaves the unique_ptr here. The first callback passes the record to
    // SendSearchReply, which frees it; the second frees it without sending.
    stack.lifetime->Add(
        reply.release(), delay,
        [](void* data) { SendSearchReply(static_cast<PendingSearchReply*>(data)); },
        [](void* data) { delete static_cast<PendingSearchReply*>(data); });
}

}  // namespace

void FailNetworkSetUp(const char* trace) {
    platform::Trace("%s", trace);
    // Trailing line ends are cut for the log, while the trace gets the text unchanged. The
    // shortened view is printed with an explicit length because the terminator still sits after
    // the removed characters.
    std::string_view reason = trace;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.remove_suffix(1);
    platform::Log(platform::LogLevel::kError, "the network side cannot go on: %.*s",
                  static_cast<int>(reason.size()), reason.data());
    // _exit skips the flushing of stdio buffers, so without this call the last output could be
    // lost. It also skips destructors and exit handlers.
    std::fflush(nullptr);
    _exit(1);
}

// LOCATION carries the address the message is sent from, so a receiver gets a URL on the network
// it heard the announcement on. The text before ServerLine() has no line break, so ServerLine()
// has to bring its own. The max-age equals notifyInterval, which SendPeriodicAlive uses to time
// the renewals.
std::string FormatAlive(const DeviceStack& stack, int kind, uint32_t address) {
    return "NOTIFY * HTTP/1.1\r\nLOCATION: " + Location(address, stack.webServerPort) +
           "\r\nHOST: 239.255.255.250:1900" + ServerLine() +
           "\r\nNTS: ssdp:alive\r\nUSN: uuid:" + stack.bareUdn + UsnSuffix(kind) +
           "\r\nCACHE-CONTROL: max-age=" + std::to_string(stack.notifyInterval) +
           "\r\nNT: " + NotificationType(stack, kind) + "\r\n\r\n";
}

std::string FormatByebye(const DeviceStack& stack, int kind) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\nUSN: uuid:" +
           stack.bareUdn + UsnSuffix(kind) + "\r\nNT: " + NotificationType(stack, kind) +
           "\r\nContent-Length: 0\r\n\r\n";
}

// Mirrors FormatAlive for a unicast answer: the type goes into ST instead of NT, and the empty EXT
// header is one that UPnP requires in search responses.
std::string FormatSearchResponse(const DeviceStack& stack, int kind, uint32_t address) {
    return "HTTP/1.1 200 OK\r\nLOCATION: " + Location(address, stack.webServerPort) +
           "\r\nEXT:" + ServerLine() + "\r\nUSN: uuid:" + stack.bareUdn + UsnSuffix(kind) +
           "\r\nCACHE-CONTROL: max-age=" + std::to_string(stack.notifyInterval) +
           "\r\nST: " + NotificationType(stack, kind) + "\r\n\r\n";
}

// The receiving socket must be bound before the address loop, as OpenAddressSocket joins the group
// through it. Failures up to that point end the process, while a failing address merely leaves its
// entry in the list.
void SetUpSsdp(DeviceStack& stack, int notifyInterval) {
    stack.notifyInterval = notifyInterval;
    stack.localAddresses = net::NetGetLocalAddresses();
    stack.ssdpSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (stack.ssdpSocket < 0) {
        FailNetworkSetUp("Could not create the SSDP socket\n");
    }
    int one = 1;
    if (setsockopt(stack.ssdpSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        FailNetworkSetUp("Setting SockOpt SO_REUSEADDR failed\r\n");
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kSsdpPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(stack.ssdpSocket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        FailNetworkSetUp("Could not bind to UPnP Listen Port\r\n");
    }
    for (uint32_t address : stack.localAddresses) {
        // A failed open is pushed as -1 too, which keeps addressSockets[i] belonging to
        // localAddresses[i].
        stack.addressSockets.push_back(OpenAddressSocket(stack, address));
    }
}

// The receiving socket stays open and keeps its memberships, so joining again on an unchanged
// address reports EADDRINUSE, which OpenAddressSocket accepts. Pending timers need no update,
// because they read both lists when they fire.
void ReopenAddressSockets(DeviceStack& stack) {
    CloseAddressSockets(stack);
    stack.localAddresses = net::NetGetLocalAddresses();
    for (uint32_t address : stack.localAddresses) {
        stack.addressSockets.push_back(OpenAddressSocket(stack, address));
    }
}

// A byebye set has to be sent before this call, since no sending sockets remain afterwards.
// Resetting the descriptor to -1 makes a second call harmless.
void CloseSsdpSockets(DeviceStack& stack) {
    CloseAddressSockets(stack);
    if (stack.ssdpSocket >= 0) {
        close(stack.ssdpSocket);
        stack.ssdpSocket = -1;
    }
}

void SsdpPreSelect(DeviceStack& stack, net::NetPollSet& set) {
    if (stack.destroyed) {
        return;
    }
    // Runs on the first pass only, as the flag is changed before anything is sent. The sleep
    // blocks the calling thread, so nothing else on it is served during the silence.
    if (stack.initialAnnouncementDone == 0) {
        stack.initialAnnouncementDone = -1;
        SendByebyeSet(stack);
        // Control points drop the old announcements before the new ones come.
        std::this_thread::sleep_for(stack.options.startupSilence);
        for (int kind = 1; kind <= kKindCount; ++kind) {
            // Each kind gets its own record and then renews itself through its own timer, so the
            // five drift apart after the start.
            auto* announcement = new PeriodicAnnouncement{&stack, kind};
            SendPeriodicAlive(announcement);
        }
    }
    // Reading and clearing in one step keeps a change that is reported while the sockets are being
    // reopened: the flag is set again and the next pass handles it.
    if (stack.interfacesChanged.exchange(0) != 0) {
        ReopenAddressSockets(stack);
        SendAliveSet(stack);
    }
    set.Add(stack.ssdpSocket, POLLIN);
}

void SsdpPostSelect(DeviceStack& stack, const net::NetPollSet& set) {
    // A poll that timed out or failed has no usable events. POLLERR is let through so that
    // recvfrom collects the pending socket error.
    if (stack.destroyed || set.Result() <= 0 ||
        (set.Revents(stack.ssdpSocket) & (POLLIN | POLLERR)) == 0) {
        return;
    }
    socklen_t length = sizeof stack.ssdpSource;
    ssize_t received =
        recvfrom(stack.ssdpSocket, stack.ssdpReceiveBuffer.data(), stack.ssdpReceiveBuffer.size(),
                 MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&stack.ssdpSource), &length);
    if (received < 0) {
        // Readiness is no promise that a datagram is still there, for example when the kernel
        // drops one with a bad checksum. MSG_DONTWAIT then returns instead of stalling the thread,
        // and the next poll tries again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return;
        }
        FailNetworkSetUp("recvfrom");
    }
    if (received == 0) {
        // The trace texts of SSDP are fixed (platform/trace.h).
        platform::Trace("UDP socket used for SSDP seems to be closed\n");
    }
    // The view points into the shared receive buffer and holds only until the next receive.
    std::string_view datagram(stack.ssdpReceiveBuffer.data(), static_cast<size_t>(received));
    if (std::optional<SearchRequest> search = ReadSearchRequest(datagram)) {
        HandleMSearch(stack, std::move(*search));
    }
}

void SendSearchReply(PendingSearchReply* record) {
    // Takes ownership at once, so the record is freed on return, whether or not the target
    // matched.
    std::unique_ptr<PendingSearchReply> reply(record);
    DeviceStack& stack = *reply->stack;
    std::vector<int> sockets;
    for (uint32_t address : stack.localAddresses) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one. Binding to the local address makes the
        // answer's source agree with the address in its LOCATION.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            platform::Trace("bind failed [UpnpPostMX_MSEARCH]\n");
        }
        // Failed sockets are kept as -1, because the index is used again to look up the address in
        // stack.localAddresses.
        sockets.push_back(fd);
    }
    const std::string& st = reply->searchTarget;
    auto respond = [&](int kind) {
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (sockets[i] >= 0) {
                SendTo(sockets[i], FormatSearchResponse(stack, kind, stack.localAddresses[i]),
                       reply->requester);
            }
        }
    };
    auto startsWith = [&](std::string_view prefix) {
        return st.compare(0, prefix.size(), prefix) == 0;
    };
    if (st.size() == 15 && st == "upnp:rootdevice") {
        respond(1);
        platform::Trace("SSDP MediaServer: responded to '%s'\n", st.c_str());
    } else if (st.size() == 8 && st == "ssdp:all") {
        // Goes address by address through all five kinds: with two local addresses the requester
        // is sent up to 10 datagrams.
        for (size_t i = 0; i < sockets.size(); ++i) {
            for (int kind = 1; kind <= kKindCount; ++kind) {
                if (sockets[i] >= 0) {
                    SendTo(sockets[i], FormatSearchResponse(stack, kind, stack.localAddresses[i]),
                           reply->requester);
                }
            }
        }
        platform::Trace("SSDP MediaServer: responded to '%s'\n", st.c_str());
    }
    if (!stack.udnText.empty() && st == stack.udnText) {
        respond(2);
        platform::Trace("SSDP MediaServer: responded to '%s'\n", st.c_str());
    }
    if (st.size() > 40 && startsWith(kDeviceType)) {
        respond(3);
        platform::Trace("SSDP MediaServer: responded to '%s'\n", st.c_str());
    }
    // The ContentDirectory type is 47 characters long and the ConnectionManager type 48, so the
    // size tests admit exactly the lengths that can hold the full prefix. Longer targets beginning
    // with the type match as well.
    if (st.size() > 46 && startsWith(kServiceContentDirectory)) {
        respond(4);
        platform::Trace("SSDP MediaServer: responded to '%s'\n", st.c_str());
    }
    if (st.size() >= 48 && startsWith(kServiceConnectionManager)) {
        respond(5);
        platform::Trace("SSDP MediaServer: responded to '%s'\n", st.c_str());
    }
    for (int fd : sockets) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void SendPeriodicAlive(PeriodicAnnouncement* announcement) {
    DeviceStack& stack = *announcement->stack;
    const sockaddr_in group = GroupAddress();
    ForEachSendingSocket(stack, [&](int fd, uint32_t address) {
        const std::string message = FormatAlive(stack, announcement->kind, address);
        SendTo(fd, message, group);
        SendTo(fd, message, group);
    });
    // With a notifyInterval of 1800 the quarter is 450 and the delay falls between 450 and 899,
    // under half the announced max-age, so one lost renewal does not let the entry expire. The
    // minimum of 1 keeps the modulo valid for intervals below 4.
    int quarter = std::max(1, stack.notifyInterval / 4);
    int delay =
        quarter + static_cast<int>(static_cast<unsigned>(rand()) % static_cast<unsigned>(quarter));
    // The same record is queued again, so it must not be freed here; it lives until the second
    // callback deletes it.
    stack.lifetime->Add(
        announcement, delay,
        [](void* data) { SendPeriodicAlive(static_cast<PeriodicAnnouncement*>(data)); },
        [](void* data) { delete static_cast<PeriodicAnnouncement*>(data); });
}

void SendAliveSet(DeviceStack& stack) {
    SendSet(stack, true);
}

void SendByebyeSet(DeviceStack& stack) {
    SendSet(stack, false);
}

}  // namespace kivo::upnp
