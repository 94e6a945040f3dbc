#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "server/catalog/stored_metadata_line.h"
#include "server/library/ingest.h"
#include "server/library/rescan.h"
#include "tests/library/library_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"

namespace kivo::test {
namespace {

using library::kUnscannedDate;

class RescanTest : public LibraryFixture {};

// ForceUpdate asks for an interactive pass even when nothing is shared; it does not look for
// folders first.
TEST_F(RescanTest, NoSharedFolderListsNothingAndPassesDoNothing) {
    EXPECT_EQ(library::GetSharedFolders(&catalog_), std::nullopt);
    Pass();
    EXPECT_FALSE(state_.updateInProgress);
    EXPECT_TRUE(MediaRows().empty());
    library::ForceUpdate(state_, &catalog_, actions_);
    EXPECT_EQ(startedPasses_, std::vector<bool>{true});
}

// A null catalog must be turned away before any action is called or abortUpdate is set, since a
// flag left standing could interrupt a later pass.
TEST_F(RescanTest, WithoutCatalogTheOperationsAnswerNothing) {
    EXPECT_EQ(library::GetSharedFolders(nullptr), std::nullopt);
    EXPECT_EQ(library::AddSharedFolder(state_, nullptr, Media(), actions_), 0);
    library::RemoveSharedFolder(state_, nullptr, Media(), actions_);
    library::ForceUpdate(state_, nullptr, actions_);
    library::CheckSharedFolders(state_, nullptr, false);
    EXPECT_TRUE(startedPasses_.empty());
    EXPECT_FALSE(state_.abortUpdate);
}

TEST_F(RescanTest, SharedFoldersAreListedByTitle) {
    MakeDir("Music");
    MakeDir("Audio");
    ASSERT_EQ(Share(Media("Music")), 1);
    ASSERT_EQ(Share(Media("Audio")), 1);
    // Music was shared first, so this order comes from the titles. Each path is followed by ";",
    // the last one too.
    EXPECT_EQ(library::GetSharedFolders(&catalog_), Media("Audio") + ";" + Media("Music") + ";");

    auto row = Row(Media("Music"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ParentKey, catalog::kSharedFoldersKey);
    EXPECT_EQ(row->Title, "Music");
    EXPECT_EQ(row->Class, catalog::kClassFolder);
    EXPECT_EQ(row->Deserialization, "");
    // A new share holds the unscanned date, not the folder's real time. Otherwise the first pass
    // could take the folder for unchanged and skip it.
    EXPECT_EQ(row->DateT, kUnscannedDate);
    EXPECT_EQ(row->UpdateTag, 0);
    EXPECT_EQ(startedPasses_, (std::vector<bool>{true, true}));
    EXPECT_EQ(flushes_, 2);
    EXPECT_FALSE(state_.abortUpdate);
}

TEST_F(RescanTest, AddingTwiceAnswersZeroAndStartsNoPass) {
    ASSERT_EQ(Share(Media()), 1);
    EXPECT_EQ(Share(Media()), 0);
    EXPECT_EQ(startedPasses_.size(), 1u);
    EXPECT_FALSE(state_.abortUpdate);
    EXPECT_EQ(Share(""), 0);
}

TEST_F(RescanTest, AddRemoveAndReAddBeforeAPassRevivesTheRow) {
    Write("a.txt", "a");
    ASSERT_EQ(Share(Media()), 1);
    const int32_t key = KeyOf(Media());
    library::RemoveSharedFolder(state_, &catalog_, Media(), actions_);
    EXPECT_EQ(Row(Media())->UpdateTag, library::kUpdateTagRemoved);
    // Marked folders are still listed until a pass deletes them.
    EXPECT_EQ(library::GetSharedFolders(&catalog_), Media() + ";");

    // Reviving has to clear the mark, because a pass deletes the folders that carry it. The key
    // stays the same, so the row is reused rather than replaced.
    EXPECT_EQ(Share(Media()), 1);
    auto revived = Row(Media());
    ASSERT_TRUE(revived);
    EXPECT_EQ(revived->Key, key);
    EXPECT_EQ(revived->UpdateTag, 0);
    EXPECT_EQ(revived->DateT, kUnscannedDate);
    // Add started an interactive pass, Remove a silent one; reviving starts none.
    EXPECT_EQ(startedPasses_, (std::vector<bool>{true, false}));

    Pass();
    EXPECT_TRUE(Row(Media("a.txt")));
    EXPECT_EQ(CountOf(Media()), "1");
}

TEST_F(RescanTest, RemovedFolderIsDeletedWithItsSubtree) {
    MakeDir("sub/deeper");
    Write("sub/deeper/x.txt", "x");
    Write("top.txt", "t");
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    // The five rows are the shared folder, sub, deeper, x.txt and top.txt.
    ASSERT_EQ(MediaRows().size(), 5u);

    library::RemoveSharedFolder(state_, &catalog_, Media(), actions_);
    Pass(false);
    EXPECT_TRUE(MediaRows().empty());
    EXPECT_EQ(library::GetSharedFolders(&catalog_), std::nullopt);
    // MediaRows selects only keys above 13, so the counts held in rows 1 and 13 are read by key.
    // They have to drop back to zero along with the deleted files.
    EXPECT_EQ(DeserializationOfKey(1), "0");
    EXPECT_EQ(DeserializationOfKey(13), "0");
}

TEST_F(RescanTest, RemovingAnUnknownPathChangesNothing) {
    library::RemoveSharedFolder(state_, &catalog_, Media("nowhere"), actions_);
    EXPECT_TRUE(startedPasses_.empty());
    EXPECT_EQ(flushes_, 0);
}

TEST_F(RescanTest, SubfolderOfAnIngestedSharedFolderIsAlreadyKnown) {
    MakeDir("sub");
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    // The first pass gave sub a row of its own, and a path that already has a row cannot be shared
    // again.
    EXPECT_EQ(Share(Media("sub")), 0);
    EXPECT_EQ(startedPasses_.size(), 1u);
}

TEST_F(RescanTest, FileAddedToASubfolderIsFoundThroughItsOwnRow) {
    MakeDir("sub");
    Write("sub/one.txt", "1");
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    ASSERT_EQ(CountOf(Media("sub")), "1");

    Write("sub/two.txt", "2");
    // Only sub gets a new time; a file added there does not touch the time of the media folder
    // above it. The pass must therefore compare every known folder with its own row and not stop
    // at an unchanged parent.
    TouchLater(Media("sub"));
    Pass();
    EXPECT_TRUE(Row(Media("sub/two.txt")));
    EXPECT_EQ(CountOf(Media("sub")), "2");
    EXPECT_EQ(Row(Media("sub"))->DateT, TimeOf(Media("sub")));
    EXPECT_EQ(DeserializationOfKey(1), "2");
}

TEST_F(RescanTest, UnchangedFolderIsNotWalkedAgain) {
    Write("a.txt", "a");
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    // A file that appears without the folder's time changing stays unseen.
    const struct timespec before = FullTimeOf(Media());
    Write("b.txt", "b");
    // Creating b.txt moved the folder's time. Putting it back to the nanosecond makes it equal to
    // the stored one, which is all the pass goes by.
    SetFullTime(Media(), before);
    Pass();
    EXPECT_FALSE(Row(Media("b.txt")));
}

TEST_F(RescanTest, DeletedFileLeavesTheCatalog) {
    Write("keep.txt", "k");
    Write("gone.txt", "g");
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    ASSERT_TRUE(Row(Media("gone.txt")));

    std::filesystem::remove(Media("gone.txt"));
    // Without a new folder time the pass would not list the folder, and the row of the deleted
    // file would stay.
    TouchLater(Media());
    Pass();
    EXPECT_FALSE(Row(Media("gone.txt")));
    EXPECT_TRUE(Row(Media("keep.txt")));
    EXPECT_EQ(CountOf(Media()), "1");
}

TEST_F(RescanTest, VanishedSharedFolderIsUnshared) {
    MakeDir("Drive/sub");
    Write("Drive/sub/a.txt", "a");
    Write("Drive/b.txt", "b");
    MakeDir("Other");
    Write("Other/c.txt", "c");
    ASSERT_EQ(Share(Media("Drive")), 1);
    ASSERT_EQ(Share(Media("Other")), 1);
    Pass();
    ASSERT_EQ(MediaRows().size(), 6u);

    // Nothing marks the share as removed here: that its folder is missing is enough for the pass
    // to drop the share and the rows below it. The six rows shrink to Other and c.txt.
    std::filesystem::remove_all(Media("Drive"));
    Pass();
    EXPECT_EQ(library::GetSharedFolders(&catalog_), Media("Other") + ";");
    for (const catalog::CatalogRow& row : MediaRows()) {
        // rfind with position 0 can only match at the start, so this tests for a prefix.
        EXPECT_EQ(row.Path.rfind(Media("Other"), 0), 0u) << row.Path;
    }
    EXPECT_EQ(MediaRows().size(), 2u);
}

TEST_F(RescanTest, ForceUpdateIsRefusedWhileAPassRuns) {
    state_.updateInProgress = true;
    library::ForceUpdate(state_, &catalog_, actions_);
    EXPECT_TRUE(startedPasses_.empty());
    state_.updateInProgress = false;
    library::ForceUpdate(state_, &catalog_, actions_);
    EXPECT_EQ(startedPasses_, std::vector<bool>{true});
    // One flush for two calls: the refused call did not reach the flush either.
    EXPECT_EQ(flushes_, 1);
}

TEST_F(RescanTest, AbortBetweenFoldersLeavesTheRestForTheNextPass) {
    MakeDir("A");
    Write("A/a.txt", "a");
    MakeDir("B");
    Write("B/b.txt", "b");
    ASSERT_EQ(Share(Media("A")), 1);
    ASSERT_EQ(Share(Media("B")), 1);
    // The counts are refreshed before each folder; the second refresh is the
    // moment a shared-folder change arrives.
    int refreshes = 0;
    // The first refresh comes before the first folder and lets it through. The second sets the
    // flag before the second folder is walked, so exactly one folder is ingested.
    state_.refreshContainerCounts = [&](catalog::CatalogStore&) {
        if (++refreshes == 2)
            state_.abortUpdate = true;
    };
    Pass();
    EXPECT_EQ(refreshes, 2);
    const bool aIngested = Row(Media("A/a.txt")).has_value();
    const bool bIngested = Row(Media("B/b.txt")).has_value();
    EXPECT_NE(aIngested, bIngested);  // exactly the first folder in the catalog's order

    // The hook stays installed, but its counter is already past 2, so it does not interrupt this
    // pass as well.
    state_.abortUpdate = false;
    Pass();
    EXPECT_TRUE(Row(Media("A/a.txt")));
    EXPECT_TRUE(Row(Media("B/b.txt")));
}

TEST_F(RescanTest, AFileAddedWithinTheSecondOfTheFolderTimeIsFound) {
    const std::time_t second = std::time(nullptr) - 100;
    Write("a.txt", "a");
    SetFullTime(Media(), {second, 100});
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    ASSERT_EQ(Row(Media())->DateTNanoseconds, 100);

    // Another file, and the folder's time moves on within the same second.
    Write("b.txt", "b");
    // The whole seconds are equal in both passes; only 200 against 100 nanoseconds shows that the
    // folder changed. A comparison of DateT alone would miss b.txt.
    SetFullTime(Media(), {second, 200});
    Pass();
    EXPECT_TRUE(Row(Media("b.txt")));
    EXPECT_EQ(CountOf(Media()), "2");
    EXPECT_EQ(Row(Media())->DateTNanoseconds, 200);
}

TEST_F(RescanTest, AFolderTimeTooCloseToThePassIsNotKept) {
    // The file system's clock ticks coarsely (two seconds on FAT): a file
    // added right after the walk listed the folder may leave its time as it
    // was. Such a time is not kept, so the next pass looks again.
    state_.walk.racyWindow = std::chrono::hours(1);
    Write("a.txt", "a");
    const struct timespec listed = FullTimeOf(Media());
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    EXPECT_TRUE(Row(Media("a.txt")));
    // The files are catalogued all the same. Only the folder's time is withheld, and the unscanned
    // date makes the next pass list the folder again.
    EXPECT_EQ(Row(Media())->DateT, kUnscannedDate);

    Write("b.txt", "b");
    SetFullTime(Media(), listed);  // the same tick
    Pass();
    EXPECT_TRUE(Row(Media("b.txt")));

    // Once the time lies far enough back it is kept.
    const struct timespec old = {listed.tv_sec - 7200, listed.tv_nsec};
    // 7200 seconds back is two hours, outside the window of one hour.
    SetFullTime(Media(), old);
    Pass();
    EXPECT_EQ(Row(Media())->DateT, old.tv_sec);
    EXPECT_EQ(Row(Media())->DateTNanoseconds, old.tv_nsec);
}

TEST_F(RescanTest, AFileStillBeingWrittenWaitsUntilItHasSettled) {
    state_.walk.settleTime = std::chrono::minutes(1);
    const std::time_t longAgo = std::time(nullptr) - 3600;
    Write("done.mp3", Mp3Bytes({"Done", "Band", ""}, 4));
    SetTime(Media("done.mp3"), longAgo);
    Write("growing.mp3", Mp3Bytes({"Growing", "Band", ""}, 2));
    SetTime(Media(), longAgo);
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    EXPECT_TRUE(Row(Media("done.mp3")));
    EXPECT_FALSE(Row(Media("growing.mp3")));
    EXPECT_EQ(state_.passRecord.Last().filesUnsettled, 1);
    EXPECT_EQ(state_.passRecord.Last().result, library::PassResult::kCompleted);
    // The folder keeps no time, so the next pass looks at it again.
    EXPECT_EQ(Row(Media())->DateT, kUnscannedDate);

    // The writer finishes; a while later the file has settled.
    Write("growing.mp3", Mp3Bytes({"Growing", "Band", ""}, 40));
    SetTime(Media("growing.mp3"), longAgo + 60);
    Pass();
    auto grown = Row(Media("growing.mp3"));
    ASSERT_TRUE(grown);
    EXPECT_EQ(catalog::ParseStoredMetadataLine(grown->Deserialization)->filesize,
              static_cast<int64_t>(std::filesystem::file_size(Media("growing.mp3"))));
    EXPECT_EQ(Row(Media())->DateT, longAgo);
    EXPECT_EQ(state_.passRecord.Last().filesUnsettled, 0);
}

TEST_F(RescanTest, AFileReplacedWhileNoOneWatchedIsReadAgainOnceSettled) {
    // A tag editor saves into a new file and renames it over the old one;
    // the folder's time moves, the path stays. The pass reads the new file
    // (its tags and size), not only the old row.
    state_.walk.settleTime = std::chrono::minutes(1);
    const std::time_t longAgo = std::time(nullptr) - 3600;
    Write("song.mp3", Mp3Bytes({"Old Title", "Band", ""}, 2));
    SetTime(Media("song.mp3"), longAgo);
    SetTime(Media(), longAgo);
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    ASSERT_EQ(Row(Media("song.mp3"))->Title, "Old Title");

    Write("song.tmp", Mp3Bytes({"New Title", "Band", ""}, 6));
    std::filesystem::rename(Media("song.tmp"), Media("song.mp3"));
    SetTime(Media(), longAgo + 10);
    Pass();
    // Moments old: the writer may not be done; the old row stays meanwhile.
    EXPECT_EQ(Row(Media("song.mp3"))->Title, "Old Title");
    EXPECT_EQ(state_.passRecord.Last().filesUnsettled, 1);
    // The folder keeps the time it had, so the next pass walks it again.
    EXPECT_EQ(Row(Media())->DateT, longAgo);

    SetTime(Media("song.mp3"), longAgo + 20);
    Pass();
    auto row = Row(Media("song.mp3"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Title, "New Title");
    EXPECT_EQ(catalog::ParseStoredMetadataLine(row->Deserialization)->filesize,
              static_cast<int64_t>(std::filesystem::file_size(Media("song.mp3"))));
    EXPECT_EQ(CountOf(Media()), "1");
    EXPECT_EQ(state_.passRecord.Last().filesUnsettled, 0);
}

TEST_F(RescanTest, APassThatLeftFilesBehindIsFollowedOnceTheyMayHaveSettled) {
    state_.walk.settleTime = std::chrono::milliseconds(300);
    Write("fresh.txt", "fresh");
    ASSERT_EQ(Share(Media()), 1);
    ASSERT_TRUE(library::LaunchRescanPass(state_, &catalog_, true));
    test::Eventually([&] { return Row(Media("fresh.txt")).has_value(); }, std::chrono::seconds(30));
    EXPECT_TRUE(Row(Media("fresh.txt")));
    EXPECT_TRUE(library::StopLibrary(state_));
}

// A folder whose files never settle (a download folder, a camera's dump)
// while passes keep being asked for: one thread waits to follow up, not one
// per pass asked for. Each left behind would live on for good.
TEST_F(RescanTest, ANewerPassTakesOverTheFollowUpsOfTheOlderOnes) {
    state_.walk.settleTime = std::chrono::minutes(10);
    Write("fresh.txt", "fresh");
    ASSERT_EQ(Share(Media()), 1);
    const auto threads = [] {
        const std::filesystem::directory_iterator tasks("/proc/self/task");
        return std::distance(begin(tasks), end(tasks));
    };
    const auto waitUntil = [](const std::function<bool()>& done) {
        return test::Eventually(done, std::chrono::seconds(30));
    };
    const auto before = threads();
    for (int asked = 1; asked <= 4; ++asked) {
        SCOPED_TRACE(asked);
        const auto ended = state_.passRecord.Last().start;
        ASSERT_TRUE(library::LaunchRescanPass(state_, &catalog_, false));
        ASSERT_TRUE(waitUntil([&] {
            const library::PassOutcome last = state_.passRecord.Last();
            return !state_.passRecord.Running() && last.start != ended;
        }));
        EXPECT_EQ(state_.passRecord.Last().filesUnsettled, 1);
        EXPECT_TRUE(waitUntil([&] { return threads() == before + 1; }))
            << threads() - before << " threads wait to follow up";
    }
    EXPECT_TRUE(library::StopLibrary(state_));
    EXPECT_TRUE(waitUntil([&] { return threads() == before; }));
}

TEST_F(RescanTest, ChangesAndStopDoNotWaitForAPassThatCannotGiveWay) {
    // Keeps the test short: both calls below use up this wait, as the lock is held until the end.
    state_.giveWayWait = std::chrono::milliseconds(200);
    TempDir other;
    ASSERT_EQ(Share(Media()), 1);
    // A pass stuck where it cannot look at abortUpdate holds the lock.
    state_.updateLock.Acquire();
    ::testing::internal::CaptureStderr();
    // Adding gives up without a row when the pass does not yield, so the caller has to ask again.
    EXPECT_EQ(library::AddSharedFolder(state_, &catalog_, other.str(), actions_), 0);
    EXPECT_FALSE(Row(other.str()));
    // Removing needs nothing the pass could undo: the mark is made all the same.
    library::RemoveSharedFolder(state_, &catalog_, Media(), actions_);
    EXPECT_EQ(Row(Media())->UpdateTag, library::kUpdateTagRemoved);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr("did not give way"));
    // Both calls gave up waiting, yet the request to abort must not outlive them, or it would
    // interrupt the next pass.
    EXPECT_FALSE(state_.abortUpdate);

    // Registers a pass thread that never ends by itself, so StopLibrary runs into its limit of 200
    // ms and answers false. Ending it and releasing the lock afterwards leaves state_ free for the
    // teardown.
    ASSERT_TRUE(state_.BeginPassThread());
    EXPECT_FALSE(library::StopLibrary(state_, std::chrono::milliseconds(200)));
    state_.EndPassThread();
    state_.updateLock.Release();
}

TEST_F(RescanTest, LastPassOutcomeTellsWhatThePassSawAndHowItEnded) {
    EXPECT_EQ(state_.passRecord.Last().result, library::PassResult::kNone);
    MakeDir("sub");
    Write("a.txt", "a");
    Write("sub/b.txt", "b");
    Write("empty.txt", "");
    ASSERT_EQ(Share(Media()), 1);
    const auto before = std::chrono::system_clock::now();
    Pass();
    library::PassOutcome first = state_.passRecord.Last();
    EXPECT_EQ(first.result, library::PassResult::kCompleted);
    EXPECT_FALSE(state_.passRecord.Running());
    EXPECT_GE(first.start, before - std::chrono::seconds(1));
    // The shared folder counts as well: the two are it and sub.
    EXPECT_EQ(first.foldersSeen, 2);
    EXPECT_EQ(first.filesSeen, 3);  // the empty file is met but gets no row
    EXPECT_EQ(first.filesAdded, 2);
    EXPECT_EQ(first.error, "");

    // Unchanged: both folder rows are examined, nothing is listed.
    Pass();
    library::PassOutcome second = state_.passRecord.Last();
    EXPECT_EQ(second.result, library::PassResult::kCompleted);
    EXPECT_EQ(second.foldersSeen, 2);
    EXPECT_EQ(second.filesSeen, 0);
    EXPECT_EQ(second.filesAdded, 0);

    // The flag is set at the refresh before the first folder, so this pass ends as interrupted and
    // not as completed.
    state_.refreshContainerCounts = [&](catalog::CatalogStore&) { state_.abortUpdate = true; };
    Pass();
    EXPECT_EQ(state_.passRecord.Last().result, library::PassResult::kInterrupted);
    EXPECT_STREQ(library::PassResultName(library::PassResult::kInterrupted), "interrupted");
}

// Pass threads are owned: once stop has returned none is left, not even one
// on its way out, and a state that goes without a stop joins its own.
TEST_F(RescanTest, PassThreadsAreJoinedByStopAndByTheirState) {
    ASSERT_EQ(Share(Media()), 1);
    const auto passThreads = [] {
        int count = 0;
        for (const auto& [thread, name] : ThreadNames(::getpid()))
            count += name == "kivo-pass" ? 1 : 0;
        return count;
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(library::LaunchRescanPass(state_, &catalog_, false));
    EXPECT_TRUE(library::StopLibrary(state_));
    EXPECT_EQ(passThreads(), 0);
    {
        library::LibraryState other;
        other.walk = state_.walk;
        other.extraction = state_.extraction;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(library::LaunchRescanPass(other, &catalog_, false));
    }
    EXPECT_EQ(passThreads(), 0);
}

TEST_F(RescanTest, StopWaitsForARunningPassAndRefusesNewOnes) {
    // Enough files that the pass is still walking when stop arrives.
    for (int i = 0; i < 3000; ++i)
        Write("f" + std::to_string(i) + ".txt", "x");
    ASSERT_EQ(Share(Media()), 1);
    // Share only recorded its request, so this launch starts the first real pass.
    ASSERT_TRUE(library::LaunchRescanPass(state_, &catalog_, true));
    library::StopLibrary(state_);

    // Every pass has ended: closing the catalog now is safe.
    EXPECT_FALSE(state_.updateInProgress);
    EXPECT_FALSE(library::LaunchRescanPass(state_, &catalog_, true));
    // How far the pass got depends on timing, so only the upper bound is fixed: 3000 files and the
    // shared folder.
    const std::size_t rowsAfterStop = MediaRows().size();
    EXPECT_LE(rowsAfterStop, 3001u);
    catalog_.Close();

    // A later run finishes what the stopped pass left.
    ASSERT_TRUE(catalog_.Open(databaseDir_.str() + "/"));
    // The stopped state refuses new passes, so a fresh one stands for the next run of the server.
    // It needs the same walk and extraction settings, which SetUp gave only to state_.
    library::LibraryState restarted;
    restarted.walk = state_.walk;
    restarted.extraction = state_.extraction;
    library::CheckSharedFolders(restarted, &catalog_, false);
    // Exactly 3001 rows also shows that files the stopped pass had already added are not added
    // twice.
    EXPECT_EQ(MediaRows().size(), 3001u);
    EXPECT_EQ(CountOf(Media()), "3000");
}

TEST_F(RescanTest, PruneAndDeleteSubtreeRemoveOnlyWhatIsGone) {
    MakeDir("sub/deeper");
    Write("sub/deeper/x.txt", "x");
    Write("sub/y.txt", "y");
    Write("z.txt", "z");
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    const int32_t top = KeyOf(Media());

    std::filesystem::remove_all(Media("sub"));
    // Pruning compares the rows with the disk and needs no pass and no changed folder time. Four
    // of the six rows go: sub, deeper, x.txt and y.txt.
    library::PruneFolder(catalog_, top);
    EXPECT_EQ(MediaRows().size(), 2u);  // the shared folder and z.txt
    EXPECT_TRUE(Row(Media("z.txt")));

    // z.txt still exists on disk but loses its row: DeleteSubtree goes by the catalog alone. The
    // row of the given key itself stays.
    library::DeleteSubtree(catalog_, top);
    ASSERT_EQ(MediaRows().size(), 1u);
    EXPECT_EQ(MediaRows()[0].Key, top);
}

}  // namespace
}  // namespace kivo::test
