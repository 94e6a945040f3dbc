// What `cmake --install` puts in place and what the .deb carries: every file a
// user of the installed program needs, nothing from the build, units systemd
// accepts, and a server that runs from a read-only install.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/media_files.h"
#include "tests/support/netns.h"
#include "tests/support/server_harness.h"
#include "tests/support/temp_dir.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPrefix = KIVO_INSTALL_PREFIX;

// Runs a shell command line; its exit status, standard output and error.
ProcessResult Shell(const std::string& line, std::chrono::milliseconds timeout = 120s) {
    return ServerHarness::Run({"/bin/sh", "-c", line}, timeout);
}

std::string Quoted(const std::string& path) {
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Installs the build into `destdir` as `make install DESTDIR=...` would.
void InstallInto(const std::string& destdir) {
    const auto result =
        Shell("DESTDIR=" + Quoted(destdir) + " cmake --install " + Quoted(KIVO_BUILD_DIR));
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
}

// Every file (and link) below `root`, as absolute paths of the installed
// system ("/usr/local/bin/kivo-config").
std::set<std::string> FilesBelow(const std::string& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.is_symlink())
            files.insert("/" + fs::relative(entry.path(), root).string());
    }
    return files;
}

// What the install must hold, in installed paths.
std::set<std::string> ExpectedFiles() {
    std::set<std::string> files = {
        "/bin/kivo-media-server",
        "/bin/kivo-config",
        "/share/kivo/KivoMediaServer.mdb",
        "/share/kivo/icon.gif",
        "/share/kivo/icon-48.png",
        "/share/kivo/icon-120.png",
        "/share/kivo/icon-48.jpg",
        "/share/kivo/icon-120.jpg",
        "/share/dbus-1/services/com.kivo.KivoMediaServer.service",
        "/share/dbus-1/system-services/com.kivo.KivoMediaServer.service",
        "/share/dbus-1/system.d/com.kivo.KivoMediaServer.conf",
        "/lib/systemd/system/kivo-media-server.service",
        "/lib/systemd/user/kivo-media-server.service",
        "/lib/sysusers.d/kivo.conf",
        "/lib/tmpfiles.d/kivo.conf",
        "/share/man/man1/kivo-media-server.1.gz",
        "/share/man/man1/kivo-config.1.gz",
    };
    if (KIVO_WITH_SETTINGS) {
        files.insert({"/bin/lumadesk-settings", "/share/applications/lumadesk-settings.desktop",
                      "/share/icons/hicolor/16x16/apps/lumadesk-settings.png",
                      "/share/icons/hicolor/32x32/apps/lumadesk-settings.png",
                      "/share/man/man1/lumadesk-settings.1.gz"});
    }
    if (KIVO_WITH_EXTRACTOR)
        files.insert("/libexec/kivo/kivo-media-extractor");
    std::set<std::string> installed;
    for (const std::string& file : files)
        installed.insert(kPrefix + file);
    return installed;
}

std::string Join(const std::set<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(InstallTree, HoldsEveryFileTheProgramsNeedAndNothingElse) {
    TempDir dest;
    InstallInto(dest.str());
    EXPECT_EQ(Join(FilesBelow(dest.str())), Join(ExpectedFiles()));

    const std::string root = dest.str() + kPrefix;
    for (const char* program : {"/bin/kivo-media-server", "/bin/kivo-config"})
        EXPECT_EQ(::access((root + program).c_str(), X_OK), 0) << program;
    // The pristine catalog is the build's, byte for byte.
    EXPECT_EQ(ReadTextFile(root + "/share/kivo/KivoMediaServer.mdb"),
              ReadTextFile(std::string(KIVO_BIN_DIR) + "/KivoMediaServer.mdb"));
    // Units and activation files name the installed server, never the build.
    const std::string server = kPrefix + "/bin/kivo-media-server";
    const std::string system = ReadTextFile(root + "/lib/systemd/system/kivo-media-server.service");
    EXPECT_NE(system.find("\nExecStart=" + server + " --service\n"), std::string::npos) << system;
    EXPECT_NE(system.find("\nUser=kivo\n"), std::string::npos);
    EXPECT_NE(system.find("\nStateDirectory=kivo\n"), std::string::npos);
    EXPECT_NE(
        system.find("\nEnvironment=DBUS_STARTER_ADDRESS=unix:path=/run/dbus/system_bus_socket\n"),
        std::string::npos);
    EXPECT_NE(ReadTextFile(root + "/lib/systemd/user/kivo-media-server.service")
                  .find("\nExecStart=" + server + " --service\n"),
              std::string::npos);
    const std::string activation =
        ReadTextFile(root + "/share/dbus-1/system-services/com.kivo.KivoMediaServer.service");
    EXPECT_NE(activation.find("\nExec='" + server + "' -Embedding\n"), std::string::npos)
        << activation;
    EXPECT_NE(activation.find("\nSystemdService=kivo-media-server.service\n"), std::string::npos);
    for (const std::string& file : FilesBelow(dest.str())) {
        const std::string_view kind = fs::path(file).extension().native();
        if (kind == ".service" || kind == ".conf" || kind == ".desktop") {
            EXPECT_EQ(ReadTextFile(dest.str() + file).find(KIVO_BUILD_DIR), std::string::npos)
                << file;
        }
    }
}

TEST(InstallTree, UnitsUsersAndFoldersAreWhatSystemdAccepts) {
    // A root holding the system's own units (the service needs dbus.socket)
    // and the install.
    TempDir root;
    fs::create_directories(root.path() / "usr/lib/systemd");
    fs::copy("/usr/lib/systemd/system", root.path() / "usr/lib/systemd/system",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    InstallInto(root.str());
    for (const char* unit : {"/lib/systemd/system/kivo-media-server.service",
                             "/lib/systemd/user/kivo-media-server.service"}) {
        const auto verified = Shell("systemd-analyze verify --man=no --root=" + Quoted(root.str()) +
                                    " " + Quoted(kPrefix + unit));
        EXPECT_EQ(verified.exitStatus, 0) << unit << "\n" << verified.err;
        // Unknown or misspelt settings are only warned about.
        EXPECT_EQ(verified.err, "") << unit;
        EXPECT_EQ(verified.out, "") << unit;
    }

    // The snippets make the user kivo and its state folder, readable by the
    // group alone.
    fs::create_directories(root.path() / "etc");
    const auto users = Shell("systemd-sysusers --root=" + Quoted(root.str()) + " " +
                             Quoted(root.str() + kPrefix + "/lib/sysusers.d/kivo.conf"));
    ASSERT_EQ(users.exitStatus, 0) << users.err;
    const std::string passwd = ReadTextFile(root.str() + "/etc/passwd");
    EXPECT_NE(passwd.find("kivo:x:"), std::string::npos) << passwd;
    EXPECT_NE(passwd.find(":/var/lib/kivo:/usr/sbin/nologin\n"), std::string::npos) << passwd;
    EXPECT_NE(ReadTextFile(root.str() + "/etc/group").find("kivo:x:"), std::string::npos);
    const auto folders = Shell("systemd-tmpfiles --create --root=" + Quoted(root.str()) + " " +
                               Quoted(root.str() + kPrefix + "/lib/tmpfiles.d/kivo.conf"));
    ASSERT_EQ(folders.exitStatus, 0) << folders.err;
    struct stat state {};
    ASSERT_EQ(::stat((root.str() + "/var/lib/kivo").c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 07777, 0750u);
    EXPECT_NE(state.st_uid, 0u);
}

TEST(InstallTree, DesktopFileAndManualPagesAreClean) {
    TempDir dest;
    InstallInto(dest.str());
    const std::string root = dest.str() + kPrefix;
    if (KIVO_WITH_SETTINGS) {
        const auto valid = Shell("desktop-file-validate " +
                                 Quoted(root + "/share/applications/lumadesk-settings.desktop"));
        EXPECT_EQ(valid.exitStatus, 0) << valid.out;
        EXPECT_EQ(valid.out + valid.err, "");
    }
    for (const auto& page : fs::directory_iterator(root + "/share/man/man1")) {
        // groff warns of every unknown request or bad escape.
        const auto shown =
            Shell("zcat " + Quoted(page.path().string()) + " | groff -man -ww -z -Tutf8");
        EXPECT_EQ(shown.exitStatus, 0) << page.path();
        EXPECT_EQ(shown.err, "") << page.path();
    }
}

// Starts `program` with its arguments in a mount namespace of its own, where
// `readOnly` is mounted read-only; standard error goes to `errFile`.
pid_t StartWithReadOnly(const std::string& readOnly, const std::vector<std::string>& argv,
                        const std::string& errFile) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err >= 0)
            ::dup2(err, 2);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            ::mount(nullptr, readOnly.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                    nullptr) != 0) {
            ::_exit(125);
        }
        std::vector<char*> words;
        for (const std::string& word : argv)
            words.push_back(const_cast<char*>(word.c_str()));
        words.push_back(nullptr);
        ::execv(words[0], words.data());
        ::_exit(127);
    }
    return pid;
}

// A listing with sizes and times, to see that nothing below `root` changed.
std::string Snapshot(const std::string& root) {
    std::ostringstream listing;
    for (const std::string& file : FilesBelow(root)) {
        struct stat st {};
        ::lstat((root + file).c_str(), &st);
        listing << file << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
                << st.st_mtim.tv_nsec << "\n";
    }
    return listing.str();
}

std::string LineStarting(const std::string& text, const std::string& start) {
    const std::size_t at = text.find("\n" + start);
    if (at == std::string::npos)
        return "";
    const std::size_t end = text.find('\n', at + 1);
    return text.substr(at + 1 + start.size(), end - at - 1 - start.size());
}

TEST(InstalledServer, RunsFromAReadOnlyInstallWithAFreshDataFolder) {
    TempDir dest;
    InstallInto(dest.str());
    const std::string root = dest.str() + kPrefix;
    const std::string before = Snapshot(dest.str());

    // A private bus, registry and lock; the data folder is the one systemd
    // hands the system service (KIVO_HOME would override every folder).
    ServerHarness harness;
    TempDir state;
    const std::string data = state.str() + "/kivo";
    ::unsetenv("KIVO_HOME");
    ::setenv("STATE_DIRECTORY", data.c_str(), 1);
    const std::string errFile = state.str() + "/server.err";
    const pid_t server =
        StartWithReadOnly(dest.str(), {root + "/bin/kivo-media-server", "--service"}, errFile);
    ASSERT_GT(server, 0);

    const std::string config = root + "/bin/kivo-config";
    ProcessResult status;
    Eventually(
        [&] {
            status = ServerHarness::Run({config, "status"}, 20s);
            return status.exitStatus == 0 &&
                   status.out.find("Pass:        none running") != std::string::npos;
        },
        60s, 100ms);
    ASSERT_EQ(status.exitStatus, 0) << status.err << ReadTextFile(errFile);
    EXPECT_EQ(LineStarting(status.out, "Data folder: "), data + "/") << status.out;

    // A pass over a shared folder works without writing beside the program.
    TempDir media;
    ASSERT_TRUE(WriteBytes(media.str() + "/song.mp3", Mp3Bytes({"Song", "Artist", "Album"}, 4)));
    const auto added = ServerHarness::Run({config, "AddSharedFolder", media.str()}, 20s);
    EXPECT_EQ(added.out, "1\n") << added.err;
    const auto waited = ServerHarness::Run({config, "status", "--wait"}, 120s);
    EXPECT_EQ(waited.exitStatus, 0) << waited.err;
    const auto after = ServerHarness::Run({config, "status"}, 20s);
    EXPECT_NE(after.out.find("Catalog:     1 audio, 0 image, 0 video, 0 other items"),
              std::string::npos)
        << after.out;

    // The icons come from the install's share/kivo.
    const std::string device = LineStarting(after.out, "Device:      ");
    ASSERT_EQ(device.rfind(std::string("http://") + kTestAddress + ":", 0), 0u) << after.out;
    const std::string icon = device.substr(0, device.rfind('/') + 1) + "IconItems/icon.gif";
    const auto fetched = Shell("curl -sf " + Quoted(icon) + " -o " + Quoted(state.str() + "/icon"));
    EXPECT_EQ(fetched.exitStatus, 0) << icon;
    EXPECT_EQ(ReadTextFile(state.str() + "/icon"), ReadTextFile(root + "/share/kivo/icon.gif"));

    ::kill(server, SIGTERM);
    EXPECT_TRUE(ServerHarness::WaitForExit(server, 30s));
    int exitStatus = 0;
    ::waitpid(server, &exitStatus, 0);

    // The catalog was made from the pristine one in the data folder, which
    // only its user may enter; the install is as it was.
    EXPECT_TRUE(fs::is_regular_file(data + "/KivoMediaServer.mdb"));
    struct stat folder {};
    ASSERT_EQ(::stat(data.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(Snapshot(dest.str()), before);
}

// The paths of the files (not folders) a .deb carries.
std::set<std::string> FilesOfPackage(const std::string& deb) {
    const auto listed = Shell("dpkg-deb --fsys-tarfile " + Quoted(deb) + " | tar -t");
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    std::set<std::string> files;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() != '/')
            files.insert(line.substr(line.rfind("./", 0) == 0 ? 1 : 0));
    }
    return files;
}

TEST(Package, DebCarriesTheInstallTreeAndMakesTheUser) {
    TempDir out;
    const auto packed =
        Shell("cd " + Quoted(out.str()) + " && cpack -G DEB -B " + Quoted(out.str()) +
                  " --config " + Quoted(std::string(KIVO_BUILD_DIR) + "/CPackConfig.cmake"),
              280s);
    ASSERT_EQ(packed.exitStatus, 0) << packed.out << packed.err;
    std::string deb;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        if (entry.path().extension() == ".deb")
            deb = entry.path().string();
    }
    ASSERT_FALSE(deb.empty()) << packed.out;
    EXPECT_EQ(Join(FilesOfPackage(deb)), Join(ExpectedFiles()));

    const auto fields = Shell("dpkg-deb -f " + Quoted(deb) + " Package Depends");
    EXPECT_NE(fields.out.find("Package: kivo-media-server\n"), std::string::npos) << fields.out;
    // The film and HEIF readers open their libraries at run time: named by hand.
    for (const char* needed :
         {"adduser", "dbus", "libsqlite3-0", "libsystemd0", "libavformat", "libheif1", "libexif12"})
        EXPECT_NE(fields.out.find(needed), std::string::npos) << needed << " in " << fields.out;

    // The maintainer scripts are sound shell, and the one run on installing
    // makes the user the system unit names.
    const std::string control = out.str() + "/control";
    ASSERT_EQ(Shell("dpkg-deb -e " + Quoted(deb) + " " + Quoted(control)).exitStatus, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        EXPECT_EQ(::access((control + "/" + script).c_str(), X_OK), 0) << script;
        EXPECT_EQ(Shell("sh -n " + Quoted(control + "/" + script)).exitStatus, 0) << script;
    }
    const std::string postinst = ReadTextFile(control + "/postinst");
    EXPECT_NE(postinst.find("adduser --quiet --system --ingroup kivo"), std::string::npos);
    // Installing never starts the service.
    EXPECT_EQ(postinst.find("systemctl start"), std::string::npos);
}

}  // namespace
}  // namespace kivo::test
