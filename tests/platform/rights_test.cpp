/*
 * Checks who counts as privileged: user id 0, or a member of one of certain groups that are found
 * by name. The first tests pass ids and a group lookup to IsPrivilegedFor, so they don't depend on
 * the machine. The fixture tests call IsPrivilegedUser in child processes that have really changed
 * their identity, which takes root.
 */
#include "platform/rights.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "tests/platform/child_process.h"

namespace kivo::platform {
namespace {

using test::RunInChild;

constexpr gid_t kNobody = 65534;

// A system with the usual groups, looked up by name.
std::optional<gid_t> DebianGroups(const std::string& name) {
    // There is no wheel entry, so looking it up gives nothing and group 10 carries no weight.
    static const std::map<std::string, gid_t> groups = {
        {"root", 0}, {"sudo", 27}, {"admin", 115}, {"kivo", 990}, {"users", 100}};
    auto it = groups.find(name);
    if (it == groups.end())
        return std::nullopt;
    return it->second;
}

TEST(IsPrivilegedForTest, DecidesByUidAndGroupMembership) {
    // Group 100 is known to the lookup as users, yet it grants nothing.
    struct Case {
        const char* what;
        uid_t euid;
        std::vector<gid_t> gids;
        bool privileged;
    } cases[] = {
        {"root by uid alone", 0, {}, true},
        {"plain user", 1000, {1000, 100}, false},
        {"no groups at all", 1000, {}, false},
        {"member of sudo", 1000, {1000, 27}, true},
        {"member of root group", 1000, {0}, true},
        {"member of admin", 1000, {115}, true},
        {"member of kivo (power user)", 1000, {1000, 990}, true},
        {"wheel unknown here, gid of no listed group", 1000, {10}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPrivilegedFor(c.euid, c.gids, DebianGroups), c.privileged) << c.what;
}

TEST(IsPrivilegedForTest, MissingGroupsMatchNothing) {
    auto none = [](const std::string&) -> std::optional<gid_t> { return std::nullopt; };
    // Even group 0 doesn't count by its number alone; the lookup has to supply it.
    EXPECT_FALSE(IsPrivilegedFor(1000, {0, 27, 990}, none));
    EXPECT_TRUE(IsPrivilegedFor(0, {}, none));
    auto onlyWheel = [](const std::string& name) -> std::optional<gid_t> {
        if (name == "wheel")
            return 10;
        return std::nullopt;
    };
    // The same group 10 that was refused above passes once a lookup ties it to wheel.
    EXPECT_TRUE(IsPrivilegedFor(1000, {10}, onlyWheel));
}

class IsPrivilegedUserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to change identity";
    }

    // Becomes nobody with exactly these supplementary groups in a child and runs the check there.
    static int CheckAsNobody(std::vector<gid_t> groups) {
        return RunInChild([&] {
            // The user id changes last, since it takes away the right to change the groups. The 98
            // is neither 0 nor 1, so a failed switch can't pass for an answer.
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 ||
                setuid(kNobody) != 0)
                return 98;
            return IsPrivilegedUser() ? 1 : 0;
        });
    }
};

TEST_F(IsPrivilegedUserTest, RootPasses) {
    EXPECT_TRUE(IsPrivilegedUser());
}

TEST_F(IsPrivilegedUserTest, UserInNeitherGroupFails) {
    EXPECT_EQ(CheckAsNobody({}), 0);
}

TEST_F(IsPrivilegedUserTest, SupplementaryAdministratorGroupPasses) {
    // The root group exists everywhere; membership of it alone counts.
    EXPECT_EQ(CheckAsNobody({0}), 1);
}

TEST_F(IsPrivilegedUserTest, RealGroupCounts) {
    EXPECT_EQ(
        RunInChild([] {
            // Leaves group 0 as the real group id only: the supplementary list is empty and the
            // effective group is nobody. A check of those two alone would miss it.
            if (setgroups(0, nullptr) != 0 || setregid(0, kNobody) != 0 || setuid(kNobody) != 0)
                return 98;
            return IsPrivilegedUser() ? 1 : 0;
        }),
        1);
}

}  // namespace
}  // namespace kivo::platform
