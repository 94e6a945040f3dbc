/*
 * Lets callers use Latin-1 paths on a file system whose names are taken as UTF-8: a path is
 * converted before each system call, and names read from a folder are converted back. The two
 * conversions undo each other only up to U+00FF; a character beyond that becomes "?".
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kivo::platform {

// Cannot fail, as each byte is its own code point: 0xE9 becomes 0xC3 0xA9.
std::string Latin1ToUtf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size() + latin1.size() / 4);
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToLatin1(const std::string& utf8) {
    // A strict decoder: overlong forms, surrogates and code points past
    // U+10FFFF are not UTF-8. Each maximal ill-formed part becomes one "?".
    std::string out;
    out.reserve(utf8.size());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(b0);
            ++i;
            continue;
        }
        int need = 0;
        uint32_t cp = 0;
        // The range allowed for the next byte. Only the second byte is ever held to a narrower
        // one: after 0xE0 it starts at 0xA0 to refuse overlong forms, after 0xED it ends at 0x9F
        // to refuse surrogates.
        unsigned char lower = 0x80, upper = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0)
                lower = 0xA0;
            if (b0 == 0xED)
                upper = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0)
                lower = 0x90;
            if (b0 == 0xF4)
                upper = 0x8F;
        } else {
            out += '?';
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto b = static_cast<unsigned char>(utf8[j]);
            // The offending byte is not consumed, so it is read again as a first byte: 0xE2 0x82
            // 0x41 gives "?A".
            if (b < lower || b > upper) {
                ok = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        // A well-formed character may still not fit: 0xE2 0x82 0xAC is U+20AC and becomes one "?".
        out += ok && cp <= 0xFF ? static_cast<char>(cp) : '?';
        i = j;
    }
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
