/*
 * Decides whether a user holds elevated rights, from its effective uid and its group ids.
 * IsPrivilegedUser collects the ids of the calling process and hands them to the three-argument
 * IsPrivilegedFor, which asks a lookup function for the gid of each accepted group name;
 * LookUpGroup answers from the system's group database.
 */
#include "platform/rights.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kivo::platform {

namespace {

std::optional<gid_t> LookUpGroup(const std::string& name) {
    std::vector<char> buffer(4096);
    for (;;) {
        group entry{};
        group* found = nullptr;
        int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles from 4096 bytes to at most 1 MiB,
        // after which ERANGE counts as not found.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr)
            return std::nullopt;
        return found->gr_gid;
    }
}

}  // namespace

bool IsPrivilegedFor(uid_t euid, const std::vector<gid_t>& gids,
                     const std::function<std::optional<gid_t>(const std::string&)>& groupIdOf) {
    if (euid == 0)
        return true;
    // Administrators first, then Power Users; either one passes.
    for (const char* name : {"root", "sudo", "wheel", "admin", "kivo"}) {
        std::optional<gid_t> gid = groupIdOf(name);
        // A name without a group is skipped, so it cannot match any gid.
        if (gid && std::find(gids.begin(), gids.end(), *gid) != gids.end())
            return true;
    }
    return false;
}

bool IsPrivilegedFor(uid_t euid, const std::vector<gid_t>& gids) {
    return IsPrivilegedFor(euid, gids, LookUpGroup);
}

bool IsPrivilegedUser() {
    std::vector<gid_t> gids;
    int count = getgroups(0, nullptr);
    if (count > 0) {
        gids.resize(static_cast<size_t>(count));
        count = getgroups(count, gids.data());
        // If the second call fails, the list becomes empty and the real and effective gids below
        // decide alone.
        gids.resize(count > 0 ? static_cast<size_t>(count) : 0);
    }
    gids.push_back(getgid());
    gids.push_back(getegid());
    return IsPrivilegedFor(geteuid(), gids, LookUpGroup);
}

}  // namespace kivo::platform
