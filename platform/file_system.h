#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// File-system calls in the 8-bit form: every name passed in or handed back is
// ISO-8859-1 (one byte per character U+0000..U+00FF). The layer converts to
// and from the system's UTF-8 names. A system name that cannot be written in
// the 8-bit form (a character above U+00FF, or bytes that are not UTF-8)
// comes back with "?" in that place, so a later lookup of it finds nothing.
namespace kivo::platform {

// ISO-8859-1 -> UTF-8 (total).
std::string Latin1ToUtf8(const std::string& latin1);
// UTF-8 -> ISO-8859-1 with "?" for what cannot be written (total).
std::string Utf8ToLatin1(const std::string& utf8);

struct FileInfo {
    bool isDirectory = false;
    uint64_t size = 0;              // whole 64-bit size; 0 for a folder
    std::time_t lastWriteTime = 0;  // seconds since the epoch, UTC
};

// stat() of an 8-bit-form path; nullopt if it does not exist or cannot be read.
std::optional<FileInfo> StatFile(const std::string& path8);

struct DirectoryEntry {
    std::string name;  // 8-bit form
    FileInfo info;
};

// Lists a directory like Windows' "*.*" does: "." and ".." included, in the
// order the system returns them. nullopt if the directory cannot be opened.
// An entry's info is that of what it names (a symbolic link is followed). A
// link to nothing is listed as an empty file with the link's own time; an
// entry that cannot be examined at all keeps the default info; an entry that
// vanished while the listing ran is left out.
std::optional<std::vector<DirectoryEntry>> ListDirectory(const std::string& path8);

// open(2) of an 8-bit-form path for reading; -1 on failure (errno set).
// The caller owns the descriptor (wrap it in UniqueFd).
int OpenForReading(const std::string& path8);

// A file descriptor closed at destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

}  // namespace kivo::platform
