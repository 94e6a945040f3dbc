// Reading a file's metadata is bounded in time and in bytes examined: a reader
// that hangs, crashes or reads without end costs the pass one file, which is
// catalogued by its name and left alone until it changes; stop and the
// configuration calls never wait for such a reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "server/catalog/stored_metadata_line.h"
#include "server/library/ingest.h"
#include "server/library/rescan.h"
#include "tests/library/library_fixture.h"
#include "tests/library/test_extractor_markers.h"
#include "tests/platform/child_process.h"
#include "tests/support/eventually.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kTestExtractor = std::string(KIVO_TEST_BIN_DIR) + "/kivo-test-extractor";

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    return test::Eventually(done, limit);
}

class BoundedExtractionTest : public LibraryFixture {
  protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        state_.extraction.program = kTestExtractor;
        state_.extraction.timeBound = 1000ms;
        state_.extraction.byteBound = 1u << 20;
        // One process: the files sent with a failing one must reach a fresh one.
        state_.extraction.workers = 1;
        log_ = databaseDir_.path() / "asked.log";
    }

    // The files the extractors were asked about, as "<pid> <path>" lines.
    std::string Asked() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    int TimesAsked(const std::string& path) const {
        std::istringstream lines(Asked());
        int times = 0;
        for (std::string line; std::getline(lines, line);)
            times += line.ends_with(" " + path) ? 1 : 0;
        return times;
    }

    std::filesystem::path log_;
};

TEST_F(BoundedExtractionTest, AReaderThatHangsCrashesOrReadsWithoutEndCostsOneFile) {
    struct Case {
        const char* name;
        std::string_view marker;
    };
    const Case cases[] = {
        {"hangs", kHangMarker},
        {"crashes", kCrashMarker},
        {"reads without end", kReadAllMarker},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        auto write = [&](const std::string& name, const std::string& bytes) {
            ASSERT_TRUE(WriteBytes((folder.path() / name).string(), bytes));
        };
        write("Band - Before.mp3", Mp3Bytes({"Before", "Band", "Album"}, 4));
        const std::string bad = std::string(c.marker) + std::string(200 * 1024, '\0');
        write("Band - Bad Song.mp3", bad);
        write("Band - After.mp3", Mp3Bytes({"After", "Band", "Album"}, 4));
        write("Photo.jpg", JpegBytes(64, 48, 1000));
        ASSERT_EQ(Share(folder.str()), 1);

        Pass();
        const library::PassOutcome outcome = state_.passRecord.Last();
        EXPECT_EQ(outcome.result, library::PassResult::kCompleted);
        EXPECT_EQ(outcome.filesUnread, 1);
        EXPECT_EQ(outcome.filesAdded, 4);

        // Catalogued from its name, with what the file system says of it.
        auto row = Row(folder.str() + "/Band - Bad Song.mp3");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Title, "Bad Song");
        EXPECT_EQ(row->Creator, "Band");
        EXPECT_EQ(row->Class, catalog::kClassAudio);
        EXPECT_EQ(row->UpdateTag, library::kUpdateTagUnread);
        auto line = catalog::ParseStoredMetadataLine(row->Deserialization);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->filesize, static_cast<int64_t>(bad.size()));
        EXPECT_EQ(line->duration, -1);

        // The files around it were read whole, those behind it too.
        for (const char* name : {"Before", "After"}) {
            auto song = Row(folder.str() + "/Band - " + name + ".mp3");
            ASSERT_TRUE(song) << name;
            EXPECT_EQ(song->Title, name);
            EXPECT_EQ(song->Album, "Album");
            EXPECT_EQ(song->UpdateTag, 0);
        }
        auto photo = Row(folder.str() + "/Photo.jpg");
        ASSERT_TRUE(photo);
        EXPECT_EQ(catalog::ParseStoredMetadataLine(photo->Deserialization)->width, 64);
        EXPECT_EQ(CountOf(folder.str()), "4");
        library::RemoveSharedFolder(state_, &catalog_, folder.str(), actions_);
        Pass();
    }
}

TEST_F(BoundedExtractionTest, AnUnreadFileIsNotTriedAgainUntilItChanges) {
    ScopedEnv logging("KIVO_TEST_EXTRACTOR_LOG", log_.string());
    Write("Stuck.mp3", std::string(kHangMarker) + "....");
    Write("Fine.mp3", Mp3Bytes({"Fine", "Band", ""}, 4));
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    ASSERT_EQ(state_.passRecord.Last().filesUnread, 1);
    EXPECT_EQ(TimesAsked(Media("Stuck.mp3")), 1);

    // The folder changes; the walk meets the file again and leaves it be.
    Write("More.txt", "more");
    TouchLater(Media());
    Pass();
    EXPECT_TRUE(Row(Media("More.txt")));
    EXPECT_EQ(TimesAsked(Media("Stuck.mp3")), 1);
    EXPECT_EQ(state_.passRecord.Last().filesUnread, 0);

    // Rewritten in place (the folder's time stays): the next pass reads it.
    Write("Stuck.mp3", Mp3Bytes({"Unstuck", "Band", ""}, 4));
    Pass();
    EXPECT_EQ(TimesAsked(Media("Stuck.mp3")), 2);
    auto row = Row(Media("Stuck.mp3"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Title, "Unstuck");
    EXPECT_EQ(row->UpdateTag, 0);
    EXPECT_EQ(CountOf(Media()), "3");
}

TEST_F(BoundedExtractionTest, StopAndConfigurationCallsDoNotWaitForAHungReader) {
    ScopedEnv logging("KIVO_TEST_EXTRACTOR_LOG", log_.string());
    // Far beyond what the test waits: only giving way can end the wait.
    state_.extraction.timeBound = 600s;
    Write("Stuck.mp3", std::string(kHangMarker) + "....");
    TempDir other;
    ASSERT_EQ(Share(Media()), 1);
    ASSERT_TRUE(library::LaunchRescanPass(state_, &catalog_, false));
    ASSERT_TRUE(WaitUntil([&] { return TimesAsked(Media("Stuck.mp3")) == 1; }));
    const pid_t reader = std::stoi(Asked());

    // The pass gives way to a shared-folder change within the call's bound.
    library::ForceUpdate(state_, &catalog_, actions_);  // refused: a pass runs
    EXPECT_EQ(library::AddSharedFolder(state_, &catalog_, other.str(), actions_), 1);
    EXPECT_TRUE(Row(other.str()));
    EXPECT_TRUE(WaitUntil([&] { return !state_.passRecord.Running(); }));
    EXPECT_EQ(state_.passRecord.Last().result, library::PassResult::kInterrupted);
    // The spinning reader went with the pass: no process burns a core.
    EXPECT_TRUE(WaitUntil([&] { return ::kill(reader, 0) != 0 && errno == ESRCH; }));

    // And stop, with another pass hung on the same file, ends within its bound.
    ASSERT_TRUE(library::LaunchRescanPass(state_, &catalog_, false));
    ASSERT_TRUE(WaitUntil([&] { return TimesAsked(Media("Stuck.mp3")) == 2; }));
    EXPECT_TRUE(library::StopLibrary(state_));
    EXPECT_FALSE(state_.passRecord.Running());
}

// The twenty bytes that made id3lib spin for good: an ID3v2.2 IPL frame in
// UTF-16 with an odd byte count. TagLib reads them at once; the test extractor
// spins on them as id3lib did, and the pass still ends, and a later pass does
// not ask about the file again: the bound holds whichever library reads tags.
TEST_F(BoundedExtractionTest, TheOddUtf16PeopleListMp3EndsItsPass) {
    ScopedEnv logging("KIVO_TEST_EXTRACTOR_LOG", log_.string());
    const std::string ipl(
        "ID3\x02\x00\x00\x00\x00\x00\x0aIPL\x00\x00\x04\x01"
        "AAA",
        20);
    struct Case {
        const char* reader;
        std::string program;
        int unread;  // files the pass catalogued from their names only
    };
    const Case cases[] = {
        {"TagLib", std::string(KIVO_BIN_DIR) + "/kivo-media-extractor", 0},
        {"spinning as id3lib did", kTestExtractor, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        state_.extraction.program = c.program;
        TempDir folder;
        ASSERT_TRUE(WriteBytes((folder.path() / "ipl.mp3").string(), ipl));
        ASSERT_TRUE(WriteBytes((folder.path() / "Band - Song.mp3").string(),
                               Mp3Bytes({"Song", "Band", "Album"}, 4)));
        ASSERT_EQ(Share(folder.str()), 1);
        Pass();
        EXPECT_EQ(state_.passRecord.Last().result, library::PassResult::kCompleted);
        EXPECT_EQ(state_.passRecord.Last().filesUnread, c.unread);
        auto row = Row(folder.str() + "/ipl.mp3");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Title, "ipl");
        EXPECT_EQ(row->UpdateTag, c.unread == 1 ? library::kUpdateTagUnread : 0);
        EXPECT_EQ(Row(folder.str() + "/Band - Song.mp3")->Album, "Album");
        EXPECT_EQ(CountOf(folder.str()), "2");

        // The folder changes: the next pass walks it and leaves the file be.
        ASSERT_TRUE(WriteBytes((folder.path() / "More.txt").string(), "more"));
        TouchLater(folder.str());
        Pass();
        EXPECT_EQ(state_.passRecord.Last().result, library::PassResult::kCompleted);
        EXPECT_TRUE(Row(folder.str() + "/More.txt"));
        EXPECT_EQ(TimesAsked(folder.str() + "/ipl.mp3"), c.unread);
        library::RemoveSharedFolder(state_, &catalog_, folder.str(), actions_);
        Pass();
    }
}

TEST_F(BoundedExtractionTest, WithoutAnExtractorTheServerReadsFilesItself) {
    state_.extraction.program = databaseDir_.str() + "/no-such-extractor";
    Write("Band - Song.mp3", Mp3Bytes({"Song", "Band", "Album"}, 4));
    ASSERT_EQ(Share(Media()), 1);
    ::testing::internal::CaptureStderr();
    Pass();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Cannot start the metadata extractor"));
    EXPECT_EQ(state_.passRecord.Last().result, library::PassResult::kCompleted);
    EXPECT_EQ(Row(Media("Band - Song.mp3"))->Album, "Album");
}

}  // namespace
}  // namespace kivo::test
