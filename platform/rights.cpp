#include "platform/rights.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kivo::platform {

namespace {

bool GroupId(const char* name, gid_t* gid) {
    std::vector<char> buffer(4096);
    for (;;) {
        group entry{};
        group* found = nullptr;
        int rc = getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr)
            return false;
        *gid = found->gr_gid;
        return true;
    }
}

}  // namespace

bool IsPrivilegedUser() {
    if (geteuid() == 0)
        return true;
    std::vector<gid_t> gids;
    int count = getgroups(0, nullptr);
    if (count > 0) {
        gids.resize(static_cast<size_t>(count));
        count = getgroups(count, gids.data());
        gids.resize(count > 0 ? static_cast<size_t>(count) : 0);
    }
    gids.push_back(getgid());
    gids.push_back(getegid());
    for (const char* name : {"root", "sudo", "wheel", "admin", "kivo"}) {
        gid_t gid = 0;
        if (GroupId(name, &gid) && std::find(gids.begin(), gids.end(), gid) != gids.end())
            return true;
    }
    return false;
}

}  // namespace kivo::platform
