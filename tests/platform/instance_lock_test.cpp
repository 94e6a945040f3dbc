/*
 * Checks that InstanceLock lets one holder at a time own a name, across processes and within one.
 * The lock is a file in the folder named by KIVO_LOCK_DIR, which the fixture points at a temporary
 * folder. Rival attempts run in child processes that hand the lock's result back as their exit
 * value. Destroying the lock object is what releases the name.
 */
#include "platform/instance_lock.h"

#include <grp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/platform/child_process.h"
#include "tests/support/temp_dir.h"

namespace kivo::platform {
namespace {

using test::RunInChild;

constexpr const char kServerMutex[] =
    "Global\\Kivo Media Server-313662F0-D5F2-48eb-8906-9E641571EF68";

class InstanceLockTest : public ::testing::Test {
  protected:
    // Declared before dir_, whose initializer reads its path.
    test::TempDir temp_;
    test::ScopedEnv dir_{"KIVO_LOCK_DIR", temp_.str()};
};

// The child's lock is a temporary that is gone before the child returns, so a successful try
// leaves nothing held.
int TryInChild(const char* name) {
    return RunInChild([name] { return static_cast<int>(InstanceLock(name).result()); });
}

TEST_F(InstanceLockTest, SecondProcessIsRefusedUntilTheFirstReleases) {
    auto lock = std::make_unique<InstanceLock>(kServerMutex);
    ASSERT_EQ(lock->result(), InstanceLock::Result::Acquired);
    EXPECT_TRUE(std::filesystem::exists(
        temp_.path() / "Kivo Media Server-313662F0-D5F2-48eb-8906-9E641571EF68.lock"));

    EXPECT_EQ(TryInChild(kServerMutex), static_cast<int>(InstanceLock::Result::AlreadyExists));
    lock.reset();
    EXPECT_EQ(TryInChild(kServerMutex), static_cast<int>(InstanceLock::Result::Acquired));
}

TEST_F(InstanceLockTest, SecondLockInTheSameProcessIsRefused) {
    InstanceLock first(kServerMutex);
    ASSERT_TRUE(first.acquired());
    // POSIX record locks belong to the process and would let this second attempt through, so the
    // lock needs a kind that also conflicts inside one process.
    InstanceLock second(kServerMutex);
    EXPECT_EQ(second.result(), InstanceLock::Result::AlreadyExists);
    InstanceLock other("Global\\Another");
    EXPECT_TRUE(other.acquired());
}

TEST_F(InstanceLockTest, SlashesInTheNameStayInTheLockFolder) {
    InstanceLock lock("Global\\a/../b");
    ASSERT_TRUE(lock.acquired());
    // Each slash becomes an underscore, so "a/../b" can't climb out of the folder.
    EXPECT_TRUE(std::filesystem::exists(temp_.path() / "a_.._b.lock"));
}

TEST_F(InstanceLockTest, UnopenableLockFileIsAccessDenied) {
    test::ScopedEnv dir("KIVO_LOCK_DIR", temp_.str() + "/missing");
    InstanceLock lock(kServerMutex);
    EXPECT_EQ(lock.result(), InstanceLock::Result::AccessDenied);
    EXPECT_FALSE(lock.acquired());
}

TEST_F(InstanceLockTest, LockFileOfAnotherUserStillLocks) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // A lock file left by root, 0644: a user who cannot write it must still be
    // refused while root holds it, and take it once root has let go.
    auto lock = std::make_unique<InstanceLock>(kServerMutex);
    ASSERT_TRUE(lock->acquired());
    std::filesystem::permissions(temp_.path(), std::filesystem::perms::all);
    // 97 and 98 report trouble in the setup, next to the values of Result.
    constexpr int kCannotReachFolder = 97;
    auto asNobody = [this] {
        return RunInChild([this] {
            // Groups and group id go first, because after setuid the process no longer has the
            // right to change them.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                return 98;
            if (access(temp_.str().c_str(), X_OK) != 0)
                return kCannotReachFolder;
            return static_cast<int>(InstanceLock(kServerMutex).result());
        });
    };
    // This first run serves as a probe of the folder; its lock result is not looked at.
    if (asNobody() == kCannotReachFolder)
        GTEST_SKIP() << "the temporary folder lies where nobody cannot reach it";
    EXPECT_EQ(asNobody(), static_cast<int>(InstanceLock::Result::AlreadyExists));
    lock.reset();
    EXPECT_EQ(asNobody(), static_cast<int>(InstanceLock::Result::Acquired));
}

TEST(InstanceLockDirectoryTest, FollowsTheEnvironment) {
    {
        test::ScopedEnv dir("KIVO_LOCK_DIR", "/x/locks");
        EXPECT_EQ(InstanceLockDirectory(), "/x/locks");
    }
    test::ScopedEnv dir("KIVO_LOCK_DIR", "");
    // An empty variable counts as unset, and the default then depends on whether /run/lock is
    // writable.
    EXPECT_EQ(InstanceLockDirectory(), access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp");
}

}  // namespace
}  // namespace kivo::platform
