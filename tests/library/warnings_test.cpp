/*
 * Checks what a pass writes to standard error when a shared folder vanishes, when the user removes
 * a share, and when nothing changes. The first pass runs before the capture begins, so the text
 * holds only what the last pass logged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server/library/rescan.h"
#include "tests/library/library_fixture.h"

namespace kivo::test {
namespace {

// Standard error of this process, sent into a file while the object lives:
// the log writes there when the server does not run under systemd.
class CapturedStandardError {
  public:
    // The old descriptor is duplicated in the initializer list, before dup2 replaces it; otherwise
    // there would be nothing to go back to.
    explicit CapturedStandardError(const std::string& file)
        : file_(file), saved_(::dup(STDERR_FILENO)) {
        // After dup2, descriptor 2 keeps the file open by itself, so fd can be closed. The
        // close-on-exec flag does not pass to the duplicate.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStandardError() { Restore(); }

    // Ends the capture: later output goes to the old standard error again, and another call reads
    // the same file.
    std::string Text() {
        Restore();
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    void Restore() {
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Marks the work as done, so the destructor after Text does not close the descriptor
        // twice.
        saved_ = -1;
    }

    std::string file_;
    int saved_;
};

class WarningsTest : public LibraryFixture {
  protected:
    // Kept outside the media folder, where a new file would be a change for the pass to find.
    std::string LogFile() const { return databaseDir_.str() + "/stderr.txt"; }
};

size_t Occurrences(const std::string& text, const std::string& piece) {
    size_t count = 0;
    // Moves on by one character, so overlapping matches count too.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++count;
    return count;
}

TEST_F(WarningsTest, AVanishedSharedFolderIsLoggedAsAWarningWithItsPath) {
    MakeDir("Music/Album");
    Write("Music/a.txt", "a");
    Write("Music/Album/b.txt", "b");
    ASSERT_EQ(Share(Media("Music")), 1);
    Pass();
    // Proves the row existed, so the -1 after the last pass means it was removed.
    ASSERT_NE(KeyOf(Media("Music/a.txt")), -1);

    std::filesystem::remove_all(Media("Music"));
    CapturedStandardError captured(LogFile());
    Pass();
    const std::string text = captured.Text();
    EXPECT_NE(text.find("warning: the shared folder " + Media("Music") +
                        " cannot be opened (No such file or directory); it is no longer shared"),
              std::string::npos)
        << text;
    // Once for the share, not again for each folder that went with it.
    EXPECT_EQ(Occurrences(text, "no longer shared"), 1u) << text;
    EXPECT_EQ(KeyOf(Media("Music")), -1);
    EXPECT_EQ(KeyOf(Media("Music/Album")), -1);
}

TEST_F(WarningsTest, AShareTheUserRemovedGoesWithoutAWarning) {
    MakeDir("Music/Album");
    Write("Music/Album/b.txt", "b");
    ASSERT_EQ(Share(Media("Music")), 1);
    Pass();
    // Done before the capture, which covers the following pass alone.
    library::RemoveSharedFolder(state_, &catalog_, Media("Music"), actions_);
    CapturedStandardError captured(LogFile());
    Pass(false);
    EXPECT_EQ(captured.Text(), "");
    EXPECT_EQ(KeyOf(Media("Music/Album")), -1);
}

TEST_F(WarningsTest, AnUnchangedPassLogsNothing) {
    MakeDir("Music");
    Write("Music/a.txt", "a");
    ASSERT_EQ(Share(Media("Music")), 1);
    Pass();
    CapturedStandardError captured(LogFile());
    Pass();
    EXPECT_EQ(captured.Text(), "");
}

}  // namespace
}  // namespace kivo::test
