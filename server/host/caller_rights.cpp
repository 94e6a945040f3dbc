/*
 * Finds out who is behind a bus name and whether that user may configure the server.
 * QueryCallerCredentials asks the bus daemon for the connection's credentials and falls back to
 * the user database when the reply carries no groups; MayConfigure passes the result to the
 * platform's privilege rule. An answer that cannot be read in full yields nothing, which the host
 * treats as a refusal.
 */
#include "server/host/caller_rights.h"

#include <grp.h>
#include <pwd.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "platform/rights.h"

namespace kivo::host {

namespace {

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// The user's primary and supplementary groups as the user database has them.
std::vector<gid_t> GroupsOfUser(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user gives a zero result with found left null, so both are tested; either way the
    // user ends up with no groups.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // getgrouplist fails when the array is too small and stores the needed size in count. With 70
    // groups the first call fails at 64, the array grows to 70 and the second call fills it. If
    // that fails too, the primary group alone is returned.
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return {found->pw_gid};
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Reads one "au" variant into `groups`.
bool ReadGroups(sd_bus_message* reply, std::vector<gid_t>& groups) {
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "au") <= 0)
        return false;
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "u") <= 0)
        return false;
    uint32_t gid = 0;
    int r;
    // A result of 0 marks the end of the array and a negative one an error, so a list that breaks
    // off midway is reported as a failure.
    while ((r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, &gid)) > 0)
        groups.push_back(static_cast<gid_t>(gid));
    // Both containers, the array and then the variant around it, must be left before the caller
    // can leave the dictionary entry.
    return r == 0 && sd_bus_message_exit_container(reply) >= 0 &&
           sd_bus_message_exit_container(reply) >= 0;
}

}  // namespace

std::optional<CallerCredentials> QueryCallerCredentials(sd_bus* bus, const std::string& sender) {
    if (bus == nullptr || sender.empty())
        return std::nullopt;
    sd_bus_message* raw = nullptr;
    // A blocking call to the bus daemon itself, so the answer does not depend on anything the
    // client says about itself.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionCredentials", nullptr, &raw, "s",
                           sender.c_str()) < 0) {
        return std::nullopt;
    }
    MessagePtr reply(raw);
    if (sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_ARRAY, "{sv}") <= 0)
        return std::nullopt;

    CallerCredentials caller;
    bool haveUser = false;
    for (;;) {
        const int entered =
            sd_bus_message_enter_container(reply.get(), SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (entered < 0)
            return std::nullopt;
        if (entered == 0)
            break;
        const char* key = nullptr;
        if (sd_bus_message_read_basic(reply.get(), SD_BUS_TYPE_STRING, &key) < 0)
            return std::nullopt;
        if (std::strcmp(key, "UnixUserID") == 0) {
            uint32_t uid = 0;
            if (sd_bus_message_read(reply.get(), "v", "u", &uid) < 0)
                return std::nullopt;
            caller.uid = static_cast<uid_t>(uid);
            haveUser = true;
        } else if (std::strcmp(key, "UnixGroupIDs") == 0) {
            if (!ReadGroups(reply.get(), caller.groups))
                return std::nullopt;
            caller.groupsFromBus = true;
        } else if (sd_bus_message_skip(reply.get(), "v") < 0) {
            return std::nullopt;
        }
        if (sd_bus_message_exit_container(reply.get()) < 0)
            return std::nullopt;
    }
    if (!haveUser)
        return std::nullopt;
    // The flag, not an empty list, decides on the fallback: if the bus reports that the caller has
    // no groups, that answer stands.
    if (!caller.groupsFromBus)
        caller.groups = GroupsOfUser(caller.uid);
    return caller;
}

bool MayConfigure(const CallerCredentials& caller) {
    return platform::IsPrivilegedFor(caller.uid, caller.groups);
}

}  // namespace kivo::host
