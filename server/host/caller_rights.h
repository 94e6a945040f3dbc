#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct sd_bus;

// Who is calling, and whether the caller may configure the server.
//
// The bus daemon records the unix user and groups of every client when it
// connects (the kernel's peer credentials, which the client cannot forge);
// GetConnectionCredentials hands them out as UnixUserID and UnixGroupIDs.
// A daemon that does not report the groups (older than D-Bus 1.13) leaves
// the server with the user's groups from the user database instead.
//
// The rule is the one the server applies to itself at start
// (platform/rights.h): root, a member of root, sudo, wheel or admin, or a
// member of kivo.
//
// Runs on: the main thread (the bus event loop); the query is a blocking
// call to the bus daemon.
namespace kivo::host {

struct CallerCredentials {
    uid_t uid = 0;
    std::vector<gid_t> groups;
    bool groupsFromBus = false;  // false: taken from the user database
};

// The credentials of the client `sender` (its unique bus name); none when
// the bus does not know it or does not report a user.
std::optional<CallerCredentials> QueryCallerCredentials(sd_bus* bus, const std::string& sender);

// The rights rule applied to a caller.
bool MayConfigure(const CallerCredentials& caller);

// The text of the AccessDenied error a refused caller receives.
inline constexpr const char* kAccessDeniedText =
    "Only administrators (root, or members of the groups sudo, wheel or admin) and members "
    "of the group kivo may configure Kivo Media Server";

}  // namespace kivo::host
