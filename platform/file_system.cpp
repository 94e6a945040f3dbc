#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/utf8.h"

namespace kivo::platform {

std::string Latin1ToUtf8(const std::string& latin1) {
    return common::Latin1ToUtf8(latin1);
}

std::string Utf8ToLatin1(const std::string& utf8) {
    // Each maximal ill-formed part becomes one "?", as does each character
    // beyond U+00FF: either way the name has no 8-bit form.
    std::string out;
    out.reserve(utf8.size());
    common::ForEachUtf8Character(
        utf8, common::IllFormedParts::kEachMaximalPart,
        [&](char32_t codePoint, std::string_view) {
            out += codePoint <= 0xFF ? static_cast<char>(codePoint) : '?';
        },
        [&](std::string_view) { out += '?'; });
    return out;
}

namespace {

FileInfo InfoOf(const struct stat& st) {
    FileInfo info;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.size = info.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
    info.lastWriteTime = st.st_mtime;
    return info;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Follows links, so a link whose target is gone gives nullopt here, although ListDirectory lists
// it.
std::optional<FileInfo> StatFile(const std::string& path8) {
    struct stat st {};
    if (::stat(Latin1ToUtf8(path8).c_str(), &st) != 0)
        return std::nullopt;
    return InfoOf(st);
}

std::optional<std::vector<DirectoryEntry>> ListDirectory(const std::string& path8) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(Latin1ToUtf8(path8).c_str()));
    if (!dir)
        return std::nullopt;
    // Entries are looked up relative to the open folder by their raw names, before the conversion
    // can lose characters.
    const int dirFd = ::dirfd(dir.get());
    std::vector<DirectoryEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr)
            break;
        struct stat st {};
        DirectoryEntry item;
        if (::fstatat(dirFd, entry->d_name, &st, 0) == 0) {
            item.info = InfoOf(st);
        } else if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A link whose target is gone is listed as the empty file it
            // would read as, dated by the link itself.
            item.info.lastWriteTime = st.st_mtime;
        } else if (errno == ENOENT) {
            continue;  // removed between readdir and stat
        }
        // Also reached when both lookups fail with an error other than ENOENT; the entry then
        // keeps its default info. "." and ".." are not filtered out.
        item.name = Utf8ToLatin1(entry->d_name);
        entries.push_back(std::move(item));
    }
    return entries;
}

int OpenForReading(const std::string& path8) {
    return ::open(Latin1ToUtf8(path8).c_str(), O_RDONLY | O_CLOEXEC);
}

// Passing the descriptor already held changes nothing; closing it would leave fd_ naming a closed
// descriptor.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

}  // namespace kivo::platform
