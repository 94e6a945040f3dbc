#pragma once

// The rights check in place of the token's Administrators / Power Users
// groups. Administrators: effective uid 0, or membership (real, effective or
// supplementary gid) of a group named root, sudo, wheel or admin. Power Users:
// membership of the group named kivo. Membership alone counts.
namespace kivo::platform {

bool IsPrivilegedUser();

}  // namespace kivo::platform
