/*
 * Works out two folders from the environment, the passwd entry and the program's own path, and
 * fills the second from the first. PrepareDataFile drives this: it asks DataFolder where to write,
 * makes that folder, and only when the wanted file is missing copies it from ShippedFolder. Folder
 * texts carry their trailing "/", so file names are appended directly.
 */
#include "platform/data_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/program_path.h"

namespace kivo::platform {

namespace {

constexpr const char* kSystemUser = "kivo";
constexpr const char* kSystemDataFolder = "/var/lib/kivo/";

// Leaves an empty text empty, since a slash would turn "no folder" into the root.
std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An environment variable that holds an absolute path, or empty.
std::string AbsoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return {};
    return value;
}

// A value that names no existing folder counts as unset, so both callers go on to their next
// choice.
std::string KivoHome() {
    const char* home = std::getenv("KIVO_HOME");
    if (home == nullptr || *home == '\0' || !IsFolder(home))
        return {};
    return WithSlash(home);
}

// The passwd entry's name and home of the effective user.
struct Account {
    std::string name;
    std::string home;
};

Account EffectiveAccount() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1, hence the fallback size. The entry's strings point into this buffer,
    // so they are copied into the Account before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return {};
    }
    return {found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

// Relies on the trailing "/": "/a/b/" makes "/a" and then "/a/b", while "/a/b" would stop after
// "/a". The search starts at 1 to skip the root.
bool MakeFolders(const std::string& folder, std::string& reason) {
    // Each missing level is made in turn, private to its owner.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = "cannot create " + level + ": " + std::strerror(errno);
            return false;
        }
    }
    // mkdir also gives EEXIST when a plain file has the name, so the last level is checked here.
    if (!IsFolder(folder)) {
        reason = folder + " is not a folder";
        return false;
    }
    return true;
}

// Closes its descriptor on every way out, and may hold the -1 of a failed open. Copying is
// forbidden because two holders would close the same descriptor twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool CopyAll(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            done += w;
        }
    }
}

// Copies source to target through a temporary file in the target's folder,
// made durable before it takes the target's name.
bool CopyInto(const std::string& source, const std::string& folder, std::string_view fileName,
              std::string& reason) {
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        reason = "cannot read " + source + ": " + std::strerror(errno);
        return false;
    }
    // Placed in the target's folder because rename cannot cross file systems. mkostemp replaces
    // the X characters in place, so afterwards this string names the file really made, as rename
    // and unlink need.
    std::string temporary = folder + std::string(fileName) + ".new-XXXXXX";
    FileDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) {
        reason = "cannot write into " + folder + ": " + std::strerror(errno);
        return false;
    }
    const std::string target = folder + std::string(fileName);
    if (!CopyAll(in.get(), out.get()) || ::fsync(out.get()) != 0 ||
        ::rename(temporary.c_str(), target.c_str()) != 0) {
        // Worded before the unlink, which could change errno.
        reason = "cannot copy " + source + " to " + target + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The new name is recorded in the folder, so the folder is synced too. A failure here is
    // ignored: the complete file already has its name.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
    return true;
}

}  // namespace

std::string ShippedFolder() {
    if (std::string home = KivoHome(); !home.empty())
        return home;
    const std::string programFolder = FolderOf(ProgramPath());
    constexpr std::string_view kBin = "/bin/";
    if (programFolder.size() >= kBin.size() && programFolder.ends_with(kBin)) {
        // "/usr/bin/" has 9 characters: 9 - 5 + 1 = 5 keeps "/usr/", which gives
        // "/usr/share/kivo/".
        const std::string installed =
            programFolder.substr(0, programFolder.size() - kBin.size() + 1) + "share/kivo/";
        if (IsFolder(installed))
            return installed;
    }
    return programFolder;
}

std::string DataFolder() {
    if (std::string home = KivoHome(); !home.empty())
        return home;
    // systemd names the service's state folders, separated by ":".
    if (std::string state = AbsoluteFromEnvironment("STATE_DIRECTORY"); !state.empty())
        return WithSlash(state.substr(0, state.find(':')));
    const Account account = EffectiveAccount();
    // Tested before XDG_DATA_HOME and HOME, so neither moves the system server's data.
    if (::geteuid() == 0 || account.name == kSystemUser)
        return kSystemDataFolder;
    if (std::string data = AbsoluteFromEnvironment("XDG_DATA_HOME"); !data.empty())
        return WithSlash(data) + "kivo/";
    std::string home = AbsoluteFromEnvironment("HOME");
    if (home.empty() && account.home.starts_with('/'))
        home = account.home;
    if (home.empty())
        return {};
    return WithSlash(home) + ".local/share/kivo/";
}

std::string PrepareDataFile(std::string_view fileName, std::string& reason) {
    const std::string folder = DataFolder();
    if (folder.empty()) {
        reason = "no data folder: neither XDG_DATA_HOME nor HOME names one";
        return {};
    }
    if (!MakeFolders(folder, reason))
        return {};
    const std::string target = folder + std::string(fileName);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0)
        return folder;
    // Only ENOENT allows the copy; after another error, such as denied access, the file might
    // exist and the rename would replace it.
    if (errno != ENOENT) {
        reason = "cannot look at " + target + ": " + std::strerror(errno);
        return {};
    }
    const std::string shipped = ShippedFolder();
    if (shipped.empty()) {
        reason = "cannot find the folder the program was installed in";
        return {};
    }
    // When KIVO_HOME names a folder, source and target are the same path, so a file missing there
    // fails here with "cannot read".
    if (!CopyInto(shipped + std::string(fileName), folder, fileName, reason))
        return {};
    return folder;
}

}  // namespace kivo::platform
