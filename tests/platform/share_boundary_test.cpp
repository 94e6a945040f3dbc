/*
 * Checks which paths and open files count as lying under a set of shared roots. The first test
 * passes in already resolved paths and so exercises the comparison of names. The second builds
 * real links on disk and asks by path and by descriptor, where the target decides and not the
 * link's own place.
 */
#include "platform/share_boundary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

TEST(ShareBoundaryTest, ARootHoldsItselfAndWhatLiesBelowItNotItsNamesakes) {
    test::TempDir dir;
    const std::string root = fs::canonical(dir.path()).string() + "/media";
    fs::create_directories(root);
    const ShareBoundary boundary({root, "/no/such/folder"});
    struct Case {
        std::string resolved;
        bool inside;
    };
    // Sharing a prefix is not enough: "media2/x" begins with the root's text, but its folder is
    // "media2", not "media".
    const Case cases[] = {
        {root, true},          {root + "/x.mp3", true},
        {root + "/a/b", true}, {root + "2/x", false},
        {root + "2", false},   {root.substr(0, root.size() - 1), false},
        {"/", false},          {"/no/such/folder/x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(boundary.ContainsResolved(c.resolved), c.inside) << c.resolved;
    EXPECT_TRUE(ShareBoundary({"/"}).ContainsResolved("/etc/passwd"));
    EXPECT_FALSE(ShareBoundary({}).ContainsResolved("/"));
}

TEST(ShareBoundaryTest, LinksAreJudgedByWhereTheyLead) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "share";
    fs::create_directories(root / "real");
    dir.WriteFile("share/real/a.txt", "a");
    dir.WriteFile("outside.txt", "o");
    fs::create_symlink(root / "real/a.txt", root / "in");
    fs::create_symlink(dir.path() / "outside.txt", root / "out");
    fs::create_symlink(root / "gone", root / "dangling");
    const ShareBoundary boundary({root.string()});
    EXPECT_TRUE(boundary.Contains((root / "in").string()));
    EXPECT_FALSE(boundary.Contains((root / "out").string()));
    // The missing target would itself lie under the root, yet a link that leads to nothing is
    // refused.
    EXPECT_FALSE(boundary.Contains((root / "dangling").string()));

    for (const char* name : {"in", "out"}) {
        // open() follows the link, so for "out" the descriptor refers to outside.txt although the
        // name used lies under the root.
        const int fd = ::open((root / name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(boundary.ContainsOpenFile(fd), std::string(name) == "in") << name;
        ::close(fd);
    }
}

}  // namespace
}  // namespace kivo::platform
