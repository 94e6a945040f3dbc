/*
 * Checks that ProgramPath joins a program name to the KIVO_HOME folder, or falls back to the
 * running executable when that is no usable folder, and that FolderOf cuts a path after its last
 * slash.
 */
#include "platform/program_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/child_process.h"
#include "tests/support/temp_dir.h"

namespace kivo::platform {
namespace {

TEST(ProgramPathTest, KivoHomeFolderTakesThePlace) {
    test::TempDir home;
    test::ScopedEnv env("KIVO_HOME", home.str());
    EXPECT_EQ(ProgramPath(), home.str() + "/kivo-media-server");
    EXPECT_EQ(ProgramPath("lumadesk-settings"), home.str() + "/lumadesk-settings");
    EXPECT_EQ(FolderOf(ProgramPath()), home.str() + "/");
}

TEST(ProgramPathTest, WithoutKivoHomeItIsThisProgram) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    {
        // An empty variable is treated like an unset one.
        test::ScopedEnv env("KIVO_HOME", "");
        EXPECT_EQ(ProgramPath(), self);
    }
    test::TempDir home;
    // The variable names an existing plain file here, so mere existence is not enough to accept
    // it.
    test::ScopedEnv env("KIVO_HOME", home.WriteFile("not-a-folder", "").string());
    EXPECT_EQ(ProgramPath(), self);
}

TEST(FolderOfTest, KeepsTheLastSlash) {
    // Without a slash the folder is empty rather than "./".
    struct Case {
        const char* path;
        const char* folder;
    } cases[] = {
        {"/opt/kivo/kivo-media-server", "/opt/kivo/"},
        {"/kivo-media-server", "/"},
        {"/opt/kivo/", "/opt/kivo/"},
        {"kivo-media-server", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

}  // namespace
}  // namespace kivo::platform
