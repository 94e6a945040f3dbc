#pragma once

#include <string>
#include <vector>

// Tests linked with kivo_netns_main, and benchmarks that call
// EnterTestNamespace, run inside a network namespace of their own: loopback is up and one veth pair
// "kv0"/"kv0p" carries 10.77.0.1/24 with the multicast route 239.0.0.0/8. Nothing leaves the
// namespace.
namespace kivo::test {

inline constexpr const char* kTestAddress = "10.77.0.1";
inline constexpr const char* kSecondTestAddress = "10.78.0.1";

// Runs the ip(8) command with the given arguments ("addr add 10.78.0.1/24 dev kv1")
// and returns true when it exited with status 0.
bool RunIp(const std::string& args);

// Runs ip(8) once with the commands (each one line of `ip -batch`); true when
// every one succeeded.
bool RunIpBatch(const std::vector<std::string>& commands);

// Creates the veth pair NAME/NAMEp, both ends up, with CIDR on NAME. Returns
// false if any step failed.
bool AddVethAddress(const std::string& name, const std::string& cidr);

// Deletes the veth pair created by AddVethAddress.
bool RemoveVeth(const std::string& name);

// Moves the calling process (and every program it starts from then on) into
// a new network namespace with only loopback up (a benchmark that makes its
// own links); false, with the reason on standard error under the name `who`,
// when it cannot (not root).
bool EnterLoopbackNamespace(const char* who);

// Moves the calling process (and every program it starts from then on) into
// a new network namespace and sets it up as above; false, with the reason on
// standard error under the name `who`, when it cannot (not root).
bool EnterTestNamespace(const char* who);

}  // namespace kivo::test
