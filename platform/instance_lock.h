#pragma once

#include <string>

// The named single-instance lock in place of a "Global\NAME" mutex: an
// exclusive flock on "NAME.lock" in InstanceLockDirectory(), held until the
// object (or the process) ends.
namespace kivo::platform {

// $KIVO_LOCK_DIR; else /run/lock if writable; else /tmp.
std::string InstanceLockDirectory();

class InstanceLock {
  public:
    enum class Result {
        Acquired,
        AlreadyExists,  // another process holds the lock
        AccessDenied,   // the lock file cannot be opened
    };

    // "Global\" in front of the name is dropped; any "/" in the name becomes "_".
    explicit InstanceLock(const std::string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result result() const { return result_; }
    bool acquired() const { return result_ == Result::Acquired; }

  private:
    int fd_ = -1;
    Result result_ = Result::AccessDenied;
};

}  // namespace kivo::platform
