/*
 * Claims a name by taking an exclusive flock on a lock file, so that a second holder is turned
 * away at once. The constructor does all the work and ends with either an open, locked descriptor
 * or a result that says why there is none. The destructor closes the descriptor, which drops the
 * lock; the file itself stays on disk.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kivo::platform {

std::string InstanceLockDirectory() {
    if (const char* dir = std::getenv("KIVO_LOCK_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (::access("/run/lock", W_OK) == 0)
        return "/run/lock";
    return "/tmp";
}

InstanceLock::InstanceLock(const std::string& name) {
    std::string base = name;
    constexpr const char kGlobal[] = "Global\\";
    // "Global\Demo" and "Demo" thus share one lock file, "Demo.lock".
    if (base.rfind(kGlobal, 0) == 0)
        base.erase(0, sizeof kGlobal - 1);
    for (char& c : base) {
        if (c == '/')
            c = '_';
    }
    std::string path = InstanceLockDirectory() + "/" + base + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0 && errno == EACCES) {
        // Created by another user: a read-only descriptor still takes the lock.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd_ < 0) {
        result_ = Result::AccessDenied;
        return;
    }
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        result_ = Result::Acquired;
        return;
    }
    // errno is read before close(), which may overwrite it.
    result_ = errno == EWOULDBLOCK ? Result::AlreadyExists : Result::AccessDenied;
    ::close(fd_);
    fd_ = -1;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace kivo::platform
