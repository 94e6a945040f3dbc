/*
 * Writes and removes what makes the server known to clients: AppID, class and type library keys in
 * the registry layer, and the bus files on disk. RegisterServer and UnregisterServer call one
 * helper per group; within a group a failed step does not stop the later ones, and Ok folds the
 * results into one. Folders works out the target folders anew at each call from the effective user
 * and the environment, so unregistration finds the files only under the same user and variables as
 * registration.
 */
#include "server/host/registration.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/log.h"
#include "platform/program_path.h"
#include "platform/registry.h"

namespace kivo::host {

namespace {

using platform::Hive;
namespace fs = std::filesystem;

constexpr const char* kDispatchProxyStub = "{00020424-0000-0000-C000-000000000046}";
constexpr const char* kDispinterfaceProxyStub = "{00020420-0000-0000-C000-000000000046}";

std::string S(std::string_view v) {
    return std::string(v);
}

// An unset variable and an empty one both come back as an empty string, so callers need only test
// empty(), and no string is ever built from a null pointer.
std::string EnvironmentFolder(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string();
}

struct BusFolders {
    std::string services;
    std::string systemServices;  // empty: none for this user
    std::string policy;          // empty: none for this user
};

// KIVO_DBUS_DIR wins over everything else, but only root gets the two system folders. With
// KIVO_DBUS_DIR=/tmp/x an ordinary user gets /tmp/x/services and two empty strings; root also gets
// /tmp/x/system-services and /tmp/x/system.d.
BusFolders Folders() {
    const bool root = ::geteuid() == 0;
    if (std::string base = EnvironmentFolder("KIVO_DBUS_DIR"); !base.empty()) {
        return {base + "/services", root ? base + "/system-services" : "",
                root ? base + "/system.d" : ""};
    }
    if (root) {
        return {"/usr/share/dbus-1/services", "/usr/share/dbus-1/system-services",
                "/etc/dbus-1/system.d"};
    }
    std::string data = EnvironmentFolder("XDG_DATA_HOME");
    if (data.empty())
        data = EnvironmentFolder("HOME") + "/.local/share";
    return {data + "/dbus-1/services", "", ""};
}

// Writes the text to a ".new" file in the same folder and renames it over the target, so a bus
// daemon reading the folder finds the old file or the complete new one, never half of one. The
// error of create_directories is not tested here: without the folder the stream fails to open, and
// the flush check reports it.
bool WriteFile(const std::string& folder, const std::string& name, const std::string& text) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path target = fs::path(folder) / name;
    const fs::path temporary = fs::path(folder) / (name + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            return false;
    }
    fs::rename(temporary, target, ec);
    return !ec;
}

// An empty folder means there is nothing for this user and counts as success. So does a file that
// is already gone, because fs::remove sets no error for it; unregistering twice therefore does no
// harm.
bool RemoveFile(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return true;
    std::error_code ec;
    fs::remove(fs::path(folder) / name, ec);
    return !ec;
}

// The step has already run when it is passed in, so the && here skips no work. Results of true,
// false, true leave all at false, yet the third step was carried out.
bool Ok(bool step, bool& all) {
    all = all && step;
    return step;
}

// Two keys are written: the one named by the id holds the display name, and the one named by the
// executable key leads back to the id through its AppID value.
bool RegisterAppId() {
    bool ok = true;
    const std::string appIdKey = "AppID\\" + S(common::kAppId);
    Ok(platform::RegistryWriteValue(Hive::ClassesRoot, appIdKey, "", S(common::kAppIdName)), ok);
    Ok(platform::RegistryWriteValue(Hive::ClassesRoot, "AppID\\" + S(common::kAppIdExecutableKey),
                                    "AppID", S(common::kAppId)),
       ok);
    return ok;
}

bool UnregisterAppId() {
    bool ok = true;
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, "AppID\\" + S(common::kAppId)), ok);
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, "AppID\\" + S(common::kAppIdExecutableKey)),
       ok);
    return ok;
}

bool RegisterClass(const std::string& modulePath) {
    bool ok = true;
    auto write = [&ok](const std::string& key, const std::string& name, std::string_view value) {
        Ok(platform::RegistryWriteValue(Hive::ClassesRoot, key, name, S(value)), ok);
    };
    const std::string progId = S(common::kProgId);
    const std::string independent = S(common::kVersionIndependentProgId);
    write(progId, "", common::kClassName);
    write(progId + "\\CLSID", "", common::kClsid);
    write(independent, "", common::kClassName);
    write(independent + "\\CLSID", "", common::kClsid);
    // CurVer leads from the version-independent name to the versioned one, so both names end at
    // the same class.
    write(independent + "\\CurVer", "", common::kProgId);

    // The class key is written anew, not merged with what an older
    // registration left there.
    const std::string classKey = "CLSID\\" + S(common::kClsid);
    // This has to stay ahead of all writes under classKey; further down it would take away what
    // was just written.
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, classKey), ok);
    write(classKey, "", common::kClassName);
    write(classKey + "\\ProgID", "", common::kProgId);
    write(classKey + "\\VersionIndependentProgID", "", common::kVersionIndependentProgId);
    Ok(platform::RegistryCreateKey(Hive::ClassesRoot, classKey + "\\Programmable"), ok);
    // LocalServer32 holds a command line, so the quotes keep a path with blanks in one piece. The
    // type library entries hold plain paths and take modulePath unquoted.
    write(classKey + "\\LocalServer32", "", QuotedModulePath(modulePath));
    write(classKey, "AppID", common::kAppId);
    write(classKey + "\\TypeLib", "", common::kLibId);
    return ok;
}

bool UnregisterClass() {
    bool ok = true;
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, S(common::kProgId)), ok);
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, S(common::kVersionIndependentProgId)), ok);
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, "CLSID\\" + S(common::kClsid)), ok);
    return ok;
}

// The type library is the introspection data the server serves; its entries
// say where it lives and which interfaces it describes.
bool RegisterTypeLibrary(const std::string& modulePath) {
    bool ok = true;
    auto write = [&ok](const std::string& key, const std::string& name, std::string_view value) {
        Ok(platform::RegistryWriteValue(Hive::ClassesRoot, key, name, S(value)), ok);
    };
    // The 1.0 in this key and the Version value written for each interface below name the same
    // library version, so they must change together.
    const std::string version = "TypeLib\\" + S(common::kLibId) + "\\1.0";
    write(version, "", common::kTypeLibHelpString);
    write(version + "\\0\\linux64", "", modulePath);
    write(version + "\\FLAGS", "", "0");
    write(version + "\\HELPDIR", "", platform::FolderOf(modulePath));
    const struct {
        std::string_view iid;
        std::string_view name;
        const char* proxyStub;
    } interfaces[] = {
        {common::kIid, "IKivoMediaServerConfig", kDispatchProxyStub},
        {common::kEventsDiid, "_IKivoMediaServerConfigEvents", kDispinterfaceProxyStub},
    };
    for (const auto& i : interfaces) {
        const std::string key = "Interface\\" + S(i.iid);
        write(key, "", i.name);
        write(key + "\\ProxyStubClsid32", "", i.proxyStub);
        write(key + "\\TypeLib", "", common::kLibId);
        write(key + "\\TypeLib", "Version", "1.0");
    }
    return ok;
}

bool UnregisterTypeLibrary() {
    bool ok = true;
    // Deletes at the library id, one level above the version key. The interfaces are named one by
    // one, so a new row in RegisterTypeLibrary's table needs its own delete here.
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, "TypeLib\\" + S(common::kLibId)), ok);
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, "Interface\\" + S(common::kIid)), ok);
    Ok(platform::RegistryDeleteKey(Hive::ClassesRoot, "Interface\\" + S(common::kEventsDiid)), ok);
    return ok;
}

bool RegisterBusFiles(const std::string& modulePath) {
    const BusFolders folders = Folders();
    bool ok = true;
    Ok(WriteFile(folders.services, common::kActivationFileName,
                 ActivationFileText(modulePath, false)),
       ok);
    // The empty test matters: WriteFile has none of its own, and with an empty folder the name
    // alone would be a relative path, putting the file into the current directory.
    if (!folders.systemServices.empty()) {
        Ok(WriteFile(folders.systemServices, common::kActivationFileName,
                     ActivationFileText(modulePath, true)),
           ok);
    }
    if (!folders.policy.empty()) {
        Ok(WriteFile(folders.policy, kPolicyFileName, SystemPolicyText()), ok);
        // The files are written all the same: the package that creates the
        // user may come later.
        if (::getpwnam(kServiceUser) == nullptr) {
            // Only a warning is logged; ok stays as it is, so a missing user does not fail the
            // registration.
            platform::Log(platform::LogLevel::kWarning,
                          "There is no user '%s': the system bus cannot start Kivo Media Server "
                          "until it exists (for example: adduser --system --group %s)",
                          kServiceUser, kServiceUser);
        }
    }
    return ok;
}

bool UnregisterBusFiles() {
    const BusFolders folders = Folders();
    bool ok = true;
    // No empty tests are needed here, as RemoveFile accepts an empty folder.
    Ok(RemoveFile(folders.services, common::kActivationFileName), ok);
    Ok(RemoveFile(folders.systemServices, common::kActivationFileName), ok);
    Ok(RemoveFile(folders.policy, kPolicyFileName), ok);
    return ok;
}

}  // namespace

// The path /opt/it's/kivo comes out as "/opt/it''s/kivo", with the double quotes included.
std::string QuotedModulePath(const std::string& modulePath) {
    std::string quoted = "\"";
    for (char c : modulePath) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "\"";
}

// An empty path is refused before anything is written, and a failed AppID step ends the call
// before the other groups. After that point nothing is rolled back: a failure in one group leaves
// the entries of the others in place.
common::HResult RegisterServer(const std::string& modulePath) {
    if (modulePath.empty() || !RegisterAppId())
        return common::kE_FAIL;
    bool ok = RegisterClass(modulePath);
    // The call stands to the left of && so that it runs even when ok is already false; swapping
    // the operands would skip the group.
    ok = RegisterTypeLibrary(modulePath) && ok;
    ok = RegisterBusFiles(modulePath) && ok;
    return ok ? common::kS_OK : common::kE_FAIL;
}

// The reverse of registration: the AppID entries go last and stay if an earlier group failed, so
// the call can be repeated, which tries every group again.
common::HResult UnregisterServer() {
    bool ok = UnregisterClass();
    ok = UnregisterTypeLibrary() && ok;
    ok = UnregisterBusFiles() && ok;
    if (!ok)
        return common::kE_FAIL;
    return UnregisterAppId() ? common::kS_OK : common::kE_FAIL;
}

}  // namespace kivo::host
