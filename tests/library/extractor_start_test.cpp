// The metadata extractor starts without FFmpeg and libheif: a process that
// reads only songs and pictures never maps them, one that meets a film maps
// them then. Their hundred libraries at every start would make each
// extractor slow to answer its first file and large in memory.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "server/library/extraction_wire.h"
#include "tests/support/visual_fixtures.h"

namespace kivo::test {
namespace {

const std::string kExtractor = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";

// Runs one extractor process with its stdin and stdout on pipes. Hello has to come first, because
// the greeting is raw bytes ahead of the first frame and Describe would read it as part of an
// answer.
class Extractor {
  public:
    Extractor() {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        pid_ = ::fork();
        // execl returns only when it fails; _exit then ends the child without running the exit
        // handlers copied from the test process.
        if (pid_ == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execl(kExtractor.c_str(), kExtractor.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // With the child's ends closed here, a child that dies makes the read return 0, and Fill
        // fails at once instead of waiting out its deadline.
        requests_ = toChild[1];
        answers_ = fromChild[0];
    }
    ~Extractor() {
        ::close(requests_);
        ::close(answers_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would close the same descriptors and kill the same process a second time.
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    bool Hello() {
        std::string hello;
        return Fill([&] { return received_.TakeRaw(library::kExtractorHello.size(), hello); }) &&
               hello == library::kExtractorHello;
    }

    // Sends the path as one frame and takes one frame as the answer. Empty when the write falls
    // short, no whole frame arrives in time or the payload does not decode.
    std::optional<metadata::MediaPropertySet> Describe(const std::string& path) {
        std::string frame;
        library::AppendFrame(frame, path);
        if (::write(requests_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            return std::nullopt;
        std::string payload;
        if (!Fill([&] { return received_.Pop(payload) == library::FrameBuffer::Next::kFrame; }))
            return std::nullopt;
        return library::DecodePropertySet(payload);
    }

    // Whether a library whose file name holds `name` is mapped.
    bool Maps(const std::string& name) const {
        // Read afresh at each call, since the mappings change as files are described. Before Hello
        // has succeeded this could still show the forked copy of the test itself.
        std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
        const std::string text(std::istreambuf_iterator<char>(maps), {});
        return text.find(name) != std::string::npos;
    }

  private:
    // Reads answers until `done` holds, for at most 20 s.
    template <typename Done>
    bool Fill(Done done) {
        // One deadline covers all reads, so an answer that trickles in cannot extend the wait.
        // `done` is tried first, as bytes from an earlier read may already be enough.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            struct pollfd fd {
                answers_, POLLIN, 0
            };
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char bytes[4096];
            const ssize_t length = ::read(answers_, bytes, sizeof bytes);
            if (length <= 0)
                return false;
            received_.Append(bytes, static_cast<std::size_t>(length));
        }
        return true;
    }

    pid_t pid_ = -1;
    int requests_ = -1;
    int answers_ = -1;
    library::FrameBuffer received_;
};

// One process serves all three files, so each check that a library is absent has to come before
// the file that needs it.
TEST(ExtractorStartTest, FfmpegAndLibheifAreMappedOnlyOnceAFileNeedsThem) {
    const VisualFixtures& fixtures = VisualFixtures::Get();
    Extractor extractor;
    ASSERT_TRUE(extractor.Hello());
    EXPECT_FALSE(extractor.Maps("libavformat"));
    EXPECT_FALSE(extractor.Maps("libheif"));

    const auto jpeg = extractor.Describe(fixtures.Path("exif.jpg"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->GetText(metadata::keys::kDate), kExifDateTaken);
    EXPECT_FALSE(extractor.Maps("libavformat"));
    EXPECT_FALSE(extractor.Maps("libheif"));

    const auto film = extractor.Describe(fixtures.Path("tagged.mkv"));
    ASSERT_TRUE(film);
    // The default of -1 keeps a missing width from passing as a real one.
    EXPECT_EQ(film->GetNumber(metadata::keys::kWidth, -1), kFilmWidth);
    EXPECT_TRUE(extractor.Maps("libavformat"));
    EXPECT_FALSE(extractor.Maps("libheif"));

    const auto photo = extractor.Describe(fixtures.Path("plain.heic"));
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->GetNumber(metadata::keys::kWidth, -1), kHeicWidth);
    EXPECT_TRUE(extractor.Maps("libheif"));
}

}  // namespace
}  // namespace kivo::test
