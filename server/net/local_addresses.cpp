/*
 * Lists the host's IPv4 addresses, formats them, and reports when they may have changed. The
 * watcher is a chain object: its constructor subscribes a netlink socket, PreSelect offers that
 * socket to poll, and PostSelect drains it and calls the callback at most once per pass. The
 * callback gets no details, so the new list has to be fetched with NetGetLocalAddresses. If the
 * socket cannot be opened or bound, the watcher stays in the chain but reports nothing.
 */
#include "server/net/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kivo::net {

std::vector<uint32_t> NetGetLocalAddresses() {
    std::vector<uint32_t> addresses;
    ifaddrs* list = nullptr;
    // A failed query gives an empty list, just as a host without usable addresses does.
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    for (ifaddrs* it = list; it != nullptr && addresses.size() < kMaxLocalAddresses;
         it = it->ifa_next) {
        // An interface may have no address at all, and the cast below is valid only for AF_INET.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        uint32_t address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if ((ntohl(address) >> 24) == 127) {
            continue;
        }
        addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

std::string NetFormatAddress(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

NetAddressWatcher::NetAddressWatcher(NetChain& chain, std::function<void()> onChange)
    : chain_(chain), onChange_(std::move(onChange)) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ >= 0) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // Link messages too: an interface going up or down changes the list of
        // addresses of up interfaces without any address message.
        local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    chain_.Add(this);
}

NetAddressWatcher::~NetAddressWatcher() {
    if (inChain_) {
        chain_.Remove(this);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void NetAddressWatcher::PreSelect(NetPollSet& set) {
    if (fd_ >= 0) {
        set.Add(fd_, POLLIN);
    }
}

void NetAddressWatcher::PostSelect(const NetPollSet& set) {
    // POLLERR counts as well, because a netlink receive queue that overflows is reported as a
    // socket error, which recv then returns as ENOBUFS.
    if (fd_ < 0 || (set.Revents(fd_) & (POLLIN | POLLERR)) == 0) {
        return;
    }
    bool changed = false;
    alignas(nlmsghdr) char buffer[8192];
    // Reads until the non-blocking socket has nothing left, so a burst of messages leads to a
    // single callback.
    for (;;) {
        ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == ENOBUFS) {
                changed = true;  // messages were lost: report a change to be safe
                continue;
            }
            break;
        }
        if (got == 0) {
            break;
        }
        // Unsigned, as the message lengths NLMSG_OK compares it with.
        unsigned int length = static_cast<unsigned int>(got);
        // One read can carry several messages; NLMSG_NEXT reduces length by each one, and NLMSG_OK
        // ends the walk when no whole message remains.
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == RTM_NEWADDR || header->nlmsg_type == RTM_DELADDR ||
                header->nlmsg_type == RTM_NEWLINK || header->nlmsg_type == RTM_DELLINK) {
                changed = true;
            }
        }
    }
    if (changed && onChange_) {
        onChange_();
    }
}

void NetAddressWatcher::OnChainDestroy() {
    // Keeps the destructor from calling Remove on a chain that has ended.
    inChain_ = false;
}

}  // namespace kivo::net
