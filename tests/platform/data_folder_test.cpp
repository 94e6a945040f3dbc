/*
 * Checks which data and registry folders are chosen for a given environment and user, where
 * shipped files are looked up, and how a data file is first put in its folder. Lookups that need a
 * bare environment or another user run in a lambda handed to TextFromChild, and the test compares
 * the text that comes back. The other tests change this process's own environment and unset their
 * variables afterwards. The two tests that switch users skip unless run as root.
 */
#include "platform/data_folder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/program_path.h"
#include "platform/registry.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 4242;  // no passwd entry: neither root nor kivo

// DataFolder() as a process with exactly this environment (and, when given,
// this effective user) sees it.
std::string DataFolderOf(const std::map<std::string, std::string>& environment,
                         std::optional<uid_t> user = std::nullopt) {
    // clearenv and setresuid change the whole process, so they happen in a child and the tests
    // that follow keep their own environment and root rights.
    return test::TextFromChild([&]() -> std::string {
        ::clearenv();
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        // An optional holding 0 still counts as set, so the root case goes through this call too.
        // Real, effective and saved ids all change together.
        if (user && ::setresuid(*user, *user, *user) != 0)
            return {};
        return DataFolder();
    });
}

TEST(DataFolderTest, EachPlaceTakesPrecedenceOverTheNext) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    test::TempDir dir;
    const std::string home = dir.str();
    // Most cases also set a weaker source, so the result shows which one wins. Expected folders
    // end in exactly one slash however the variable was written: "/x/data" and "/x/data/" both
    // give "/x/data/kivo/".
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::optional<uid_t> user;
        std::string folder;
    } cases[] = {
        {"KIVO_HOME overrides all",
         {{"KIVO_HOME", home}, {"STATE_DIRECTORY", "/srv/state"}, {"XDG_DATA_HOME", "/x"}},
         kOtherUser,
         home + "/"},
        {"a KIVO_HOME that is no folder counts for nothing",
         {{"KIVO_HOME", home + "/missing"}, {"XDG_DATA_HOME", "/x/data"}},
         kOtherUser,
         "/x/data/kivo/"},
        {"the service's state folder, the first of several",
         {{"STATE_DIRECTORY", "/srv/state:/srv/other"}, {"XDG_DATA_HOME", "/x"}},
         kOtherUser,
         "/srv/state/"},
        {"root is the system server",
         {{"XDG_DATA_HOME", "/x"}, {"HOME", "/root"}},
         0,
         "/var/lib/kivo/"},
        {"a user's data home",
         {{"XDG_DATA_HOME", "/x/data/"}, {"HOME", "/h"}},
         kOtherUser,
         "/x/data/kivo/"},
        {"a relative data home is ignored",
         {{"XDG_DATA_HOME", "data"}, {"HOME", "/h"}},
         kOtherUser,
         "/h/.local/share/kivo/"},
        {"no data home: the home folder's", {{"HOME", "/h/"}}, kOtherUser, "/h/.local/share/kivo/"},
        {"no home at all", {}, kOtherUser, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DataFolderOf(c.environment, c.user), c.folder) << c.what;
}

// The data and registry folders, one per line, of a process running as the
// user `name` (uid 4343) of a user database that holds only that user, with
// the environment a bus activation leaves (HOME only).
std::string FoldersOfUserNamed(const std::string& name, const test::TempDir& dir) {
    const std::string passwd = dir.str() + "/passwd";
    // The stream is a temporary, closed at the end of the statement, so the entries are on disk
    // before the child mounts the file. A second call with the same dir overwrites them.
    std::ofstream(passwd) << "root:x:0:0:root:/root:/bin/sh\n"
                          << name << ":x:4343:4343::/var/lib/kivo:/usr/sbin/nologin\n";
    return test::TextFromChild([&]() -> std::string {
        // The private mount namespace keeps the bind mount over /etc/passwd away from the rest of
        // the machine. This needs root, so it comes before the ids change.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            return {};
        ::clearenv();
        ::setenv("HOME", "/var/lib/kivo", 1);
        // The group goes first: once the user id is 4343, the process may no longer change its
        // group.
        if (::setresgid(4343, 4343, 4343) != 0 || ::setresuid(4343, 4343, 4343) != 0)
            return {};
        return DataFolder() + "\n" + RegistryDirectory() + "\n";
    });
}

// Both calls use the same uid, home and environment, so only the user's name can account for the
// different folders.
TEST(DataFolderTest, TheServiceUserKeepsCatalogAndSettingsInTheSystemFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    test::TempDir dir;
    // Started by the system bus rather than systemd (no STATE_DIRECTORY, no
    // KIVO_REGISTRY_DIR): the same folders as under the unit.
    EXPECT_EQ(FoldersOfUserNamed("kivo", dir), "/var/lib/kivo/\n/var/lib/kivo/registry\n");
    // Any other user with that home is a user's server.
    EXPECT_EQ(FoldersOfUserNamed("kivo2", dir),
              "/var/lib/kivo/.local/share/kivo/\n/var/lib/kivo/.config/kivo/registry\n");
}

TEST(DataFolderTest, ShippedFolderOfABuildTreeIsTheProgramsFolder) {
    test::TempDir home;
    ::unsetenv("KIVO_HOME");
    // EXPECT rather than ASSERT lets the test run on to the last unsetenv even after a mismatch.
    EXPECT_EQ(ShippedFolder(), FolderOf(ProgramPath()));
    ::setenv("KIVO_HOME", home.str().c_str(), 1);
    EXPECT_EQ(ShippedFolder(), home.str() + "/");
    ::unsetenv("KIVO_HOME");
}

// Points STATE_DIRECTORY at a nested path in a fresh temporary folder. KIVO_HOME is cleared first
// because it would take precedence.
class PrepareDataFileTest : public testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("KIVO_HOME");
        ::setenv("STATE_DIRECTORY", Data().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("STATE_DIRECTORY"); }

    // None of the three levels a, a/b and data exists until a test or PrepareDataFile makes it.
    std::string Data() const { return dir_.str() + "/a/b/data"; }
    // A file that ships beside this test program: the program itself.
    static std::string ShippedName() { return fs::path(ProgramPath()).filename().string(); }

    // A file that cannot be opened reads as empty text.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    test::TempDir dir_;
};

TEST_F(PrepareDataFileTest, TheFirstStartMakesTheFolderAndCopiesTheShippedFile) {
    std::string reason;
    EXPECT_EQ(PrepareDataFile(ShippedName(), reason), Data() + "/") << reason;
    EXPECT_EQ(Read(Data() + "/" + ShippedName()), Read(ProgramPath()));
    // Each level that had to be made is checked, not just the last. The mask 07777 also covers the
    // setuid, setgid and sticky bits, so the mode must be exactly 0700.
    for (const std::string& level : {dir_.str() + "/a", dir_.str() + "/a/b", Data()}) {
        struct stat st {};
        ASSERT_EQ(::stat(level.c_str(), &st), 0) << level;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
    }
    // Only the file itself: no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(Data()), fs::directory_iterator()), 1);
}

TEST_F(PrepareDataFileTest, AFileTheServerHasWrittenIsNeverReplaced) {
    // The text differs from the program's bytes, so a copy over it would show in the last check.
    dir_.WriteFile("a/b/data/" + ShippedName(), "the user's catalog");
    std::string reason;
    EXPECT_EQ(PrepareDataFile(ShippedName(), reason), Data() + "/") << reason;
    EXPECT_EQ(Read(Data() + "/" + ShippedName()), "the user's catalog");
}

TEST_F(PrepareDataFileTest, AMissingShippedFileIsAReasonNotAnEmptyFile) {
    std::string reason;
    EXPECT_EQ(PrepareDataFile("no-such-file.mdb", reason), "");
    EXPECT_NE(reason.find(FolderOf(ProgramPath()) + "no-such-file.mdb"), std::string::npos)
        << reason;
    EXPECT_FALSE(fs::exists(Data() + "/no-such-file.mdb"));
    // is_empty throws on a missing path, so this also requires that the folder was made before the
    // copy failed.
    EXPECT_TRUE(fs::is_empty(Data()));
}

TEST_F(PrepareDataFileTest, AFolderThatCannotBeMadeIsAReason) {
    // With a plain file at a/b, a/b/data cannot be created. The check below accepts a reason
    // naming either path, as one is the start of the other.
    dir_.WriteFile("a/b", "a file where a folder should be");
    std::string reason;
    EXPECT_EQ(PrepareDataFile(ShippedName(), reason), "");
    EXPECT_NE(reason.find(dir_.str() + "/a/b"), std::string::npos) << reason;
}

}  // namespace
}  // namespace kivo::platform
