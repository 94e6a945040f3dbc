#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/net/event_chain.h"

// The machine's local IPv4 addresses and the notification of their changes.
namespace kivo::net {

inline constexpr size_t kMaxLocalAddresses = 7;

// IPv4 addresses (network order) of the interfaces that are up, loopback
// excluded, at most 7, in the order the kernel lists them. Empty when the query
// fails. Any thread.
std::vector<uint32_t> NetGetLocalAddresses();

// Watches the kernel's IPv4 address table and its links through an rtnetlink
// socket (RTMGRP_IPV4_IFADDR, RTMGRP_LINK) and calls `onChange` on the chain
// thread once per batch of messages read in one pass (any new or deleted
// address, any link change, since an interface going up or down changes the
// list too; also one that leaves the list the same: the receiver compares
// lists itself).
//
// Threading rules: create and destroy on the chain thread or while the chain is
// not running. Valid() is false when the socket could not be opened; the
// watcher then never reports.
class NetAddressWatcher : public NetChainObject {
  public:
    NetAddressWatcher(NetChain& chain, std::function<void()> onChange);
    ~NetAddressWatcher() override;
    NetAddressWatcher(const NetAddressWatcher&) = delete;
    NetAddressWatcher& operator=(const NetAddressWatcher&) = delete;

    bool Valid() const { return fd_ >= 0; }

    void PreSelect(NetPollSet& set) override;
    void PostSelect(const NetPollSet& set) override;
    void OnChainDestroy() override;

  private:
    NetChain& chain_;
    std::function<void()> onChange_;
    int fd_ = -1;
    bool inChain_ = true;
};

// Formats an IPv4 address (network order) as dotted decimal.
std::string NetFormatAddress(uint32_t address);

}  // namespace kivo::net
