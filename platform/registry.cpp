#include "platform/registry.h"

#include <unistd.h>

#include <cstdlib>

namespace kivo::platform {

std::string RegistryDirectory() {
    if (const char* dir = std::getenv("KIVO_REGISTRY_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (::geteuid() == 0)
        return "/var/lib/kivo/registry";
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
        return std::string(config) + "/kivo/registry";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/kivo/registry";
}

bool RegistryKeyExists(Hive, const std::string&) {
    return false;
}
bool RegistryCreateKey(Hive, const std::string&) {
    return false;
}
bool RegistryDeleteKey(Hive, const std::string&) {
    return true;
}
std::vector<std::string> RegistrySubkeys(Hive, const std::string&) {
    return {};
}
std::optional<std::string> RegistryReadValue(Hive, const std::string&, const std::string&) {
    return std::nullopt;
}
bool RegistryWriteValue(Hive, const std::string&, const std::string&, const std::string&) {
    return false;
}
bool RegistryDeleteValue(Hive, const std::string&, const std::string&) {
    return false;
}

}  // namespace kivo::platform
