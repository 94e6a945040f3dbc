// make_bus_files: writes the bus files of an installed server, with the very
// text that -RegServer writes, for the build to install.
//
//   make_bus_files OUT_DIR SERVER_PATH [SYSTEMD_UNIT]
//
// OUT_DIR receives services/ (session bus activation), system-services/
// (system bus activation, as the service user) and system.d/ (the system bus
// policy). SERVER_PATH is where the server is installed. SYSTEMD_UNIT, when
// given, is the system unit the bus hands activation to. Opens no socket.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/config_interface.h"
#include "server/host/bus_files.h"

namespace {

bool Write(const std::filesystem::path& folder, const std::string& name, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_bus_files OUT_DIR SERVER_PATH [SYSTEMD_UNIT]\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const std::string server = argv[2];
    const std::string unit = argc == 4 ? argv[3] : "";
    using kivo::common::kActivationFileName;
    const bool ok =
        Write(out / "services", kActivationFileName,
              kivo::host::ActivationFileText(server, false)) &&
        Write(out / "system-services", kActivationFileName,
              kivo::host::ActivationFileText(server, true, unit)) &&
        Write(out / "system.d", kivo::host::kPolicyFileName, kivo::host::SystemPolicyText());
    if (!ok) {
        std::fprintf(stderr, "make_bus_files: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
