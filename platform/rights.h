#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The rights check in place of the token's Administrators / Power Users
// groups. Administrators: effective uid 0, or membership (real, effective or
// supplementary gid) of a group named root, sudo, wheel or admin. Power Users:
// membership of the group named kivo. Membership alone counts.
namespace kivo::platform {

bool IsPrivilegedUser();

// The decision behind IsPrivilegedUser for a user given by its effective uid
// and every gid it belongs to; `groupIdOf` looks a group name up (nullopt when
// the system has no such group).
bool IsPrivilegedFor(uid_t euid, const std::vector<gid_t>& gids,
                     const std::function<std::optional<gid_t>(const std::string&)>& groupIdOf);

// The same decision with the groups looked up in the system's group database:
// for another process, such as a caller on the bus.
bool IsPrivilegedFor(uid_t euid, const std::vector<gid_t>& gids);

}  // namespace kivo::platform
