/*
 * Drives a real thumbnail cache from media files to finished JPEGs. The tests fill a temporary
 * media folder, share it and run a pass, so that the catalog holds rows with keys and a noted
 * thumbnail source; only then do they start a cache over the same catalog. A cache is asked by
 * item key and answers through a callback, after which the state and the path are read back with
 * Find. Removals travel the other way: the catalog calls a listener, which hands the deleted keys
 * to the cache.
 */
#include "server/library/thumbnail_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "server/catalog/stored_metadata_line.h"
#include "server/metadata/album_art.h"
#include "server/metadata/thumbnail.h"
#include "tests/library/library_fixture.h"
#include "tests/support/exif_block.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/picture_files.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using State = http::ThumbnailSource::State;

// An audio fixture with a picture of ours as its cover, written by ffmpeg
// the way taggers attach one (FLAC picture block, ID3v2 APIC frame).
bool WithCover(const std::string& fixture, const std::string& cover, const std::string& out) {
    // The option speaks to muxers that write ID3v2 tags; the FLAC output goes without it.
    const std::string extra = out.ends_with(".mp3") ? " -id3v2_version 3" : "";
    // Only the sound of the fixture is mapped, then the whole cover file. Copying the streams
    // keeps the picture's own bytes, so its format and size stay those the test encoded, and
    // attached_pic makes it a cover instead of a film track. The single quotes carry names with
    // spaces, such as "Embedded - Cover.flac", through the shell; a path must hold no single quote
    // itself.
    return RunCommand(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file "
        "-i '" +
        MediaFixtures::Get().Path(fixture) + "' -i '" + cover +
        "' -map 0:a -map 1 -c copy -disposition:v attached_pic" + extra + " '" + out + "'");
}

// A file that cannot be opened gives an empty string, not an error, so the caller's check of the
// content is what fails.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class ThumbnailCacheTest : public LibraryFixture {
  protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        // The closing slash matters: tests append file names directly, and the prefix check on a
        // thumbnail's path compares with it.
        folder_ = thumbnails_.str() + "/";
    }

    // The listener holds a bare pointer to the cache, while the test owns the cache. No item may
    // therefore be removed from the catalog between the end of a cache and the next StartCache or
    // TearDown, which replace the listener.
    std::unique_ptr<library::ThumbnailCache> StartCache() {
        library::ExtractorSettings settings;
        settings.program = std::string(KIVO_BIN_DIR) + "/kivo-media-extractor";
        auto cache = std::make_unique<library::ThumbnailCache>(catalog_, folder_, settings);
        catalog_.SetItemRemovalListener(
            [cache = cache.get()](std::span<const int32_t> keys) { cache->Forget(keys); });
        return cache;
    }
    // Runs after the test body, whose local cache is destroyed by then; the pointer in the
    // listener must not outlive this step.
    void TearDown() override { catalog_.SetItemRemovalListener({}); }

    // Asks for the thumbnail and waits (bounded) until the cache is done with it.
    static State MakeAndWait(library::ThumbnailCache& cache, int32_t key, std::string& path) {
        // These locals are shared with the callback, which may run on another thread.
        std::mutex mutex;
        std::condition_variable doneSignal;
        bool done = false;
        // The signal is given with the mutex still held. The waiter cannot leave wait_for before
        // the lock is released, so the condition variable is not destroyed while notify_all still
        // works on it.
        cache.Make(key, [&] {
            std::lock_guard lock(mutex);
            done = true;
            doneSignal.notify_all();
        });
        // Locked only after Make has returned, so a callback run directly on this thread would not
        // deadlock. If it has already come, the predicate sees done and there is no wait at all.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(doneSignal.wait_for(lock, 30s, [&] { return done; })) << "key " << key;
        // The callback carries no result; it only says that Find can now be asked.
        return cache.Find(key, path);
    }

    // Waits (bounded) until a file is gone.
    static bool GoneWithin(const std::string& path, std::chrono::milliseconds limit) {
        // The listener's call to Forget gives the test nothing to wait on, so the file is polled
        // every 10 ms. The steady clock keeps the limit right if the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::filesystem::exists(path)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Reads the field back from the item's row, as the pass stored it. The answer -1 covers both a
    // missing row and a line that does not parse.
    int32_t ThumbnailFieldOf(const std::string& relative) {
        auto row = Row(Media(relative));
        if (!row)
            return -1;
        auto line = catalog::ParseStoredMetadataLine(row->Deserialization);
        return line ? line->thumbnail : -1;
    }

    TempDir thumbnails_;
    std::string folder_;
};

struct ArtCase {
    const char* name;  // in the shared folder
    int32_t field;     // the stored line's thumbnail field
    metadata::PictureSize size;
    // The colour expected in the middle of the thumbnail's top left quarter, which tells whether
    // the picture was turned.
    Rgb topLeft;
};

TEST_F(ThumbnailCacheTest, CoversFolderCoversAndPhotosBecomeJpegsOfAtMost160) {
    const TempDir pictures;
    const std::string wide =
        pictures.WriteFile("wide.jpg", EncodeJpeg(Quarters(600, 400))).string();
    const std::string tall = pictures.WriteFile("tall.png", EncodePng(Quarters(300, 500))).string();
    ASSERT_TRUE(WithCover("plain.flac", wide, Media("Embedded - Cover.flac")));
    ASSERT_TRUE(WithCover("unicode.mp3", tall, Media("Embedded - Apic.mp3")));
    MakeDir("Album");
    // One progressive cover, named in capitals, has to serve both tracks in the folder. The
    // thumbnails must come out as baseline JPEGs even from a source like this.
    Write("Album/FOLDER.JPG", EncodeJpeg(Quarters(800, 800), {.progressive = true}));
    std::filesystem::copy_file(MediaFixtures::Get().Path("plain.flac"), Media("Album/Track.flac"));
    std::filesystem::copy_file(MediaFixtures::Get().Path("plain.opus"), Media("Album/Other.opus"));
    Write("Photo.jpg", EncodeJpeg(Quarters(1024, 768)));
    Write("Scan.png", EncodePng(Quarters(500, 500), {.interlaced = true}));
    // A phone's photo: stored sideways, turned by the file's boxes, and its
    // EXIF block tells the same turn again.
    Write("Phone.heic",
          EncodeHeif(Quarters(640, 480),
                     {.orientation = 6, .exif = MakeExifBlock("2024:05:01 10:00:00", 6)}));
    Write("Shot.avif", EncodeHeif(Quarters(400, 300), {.av1 = true}));
    Write("Web.webp", EncodeWebp(Quarters(300, 600)));
    ASSERT_EQ(Share(Media()), 1);
    Pass();

    // The longer side becomes 160 and the other keeps the proportion, rounded: 600x400 gives 400 *
    // 160 / 600 = 106.7, so 107. The phone's 640x480 picture must be turned exactly once, to
    // 120x160; turning it again for the EXIF block would bring back 160x120 and another corner
    // colour.
    const ArtCase cases[] = {
        {"Embedded - Cover.flac", metadata::kThumbnailOwnPicture, {160, 107}, {255, 0, 0}},
        {"Embedded - Apic.mp3", metadata::kThumbnailOwnPicture, {96, 160}, {255, 0, 0}},
        {"Album/Track.flac", metadata::kThumbnailFolderCover, {160, 160}, {255, 0, 0}},
        {"Album/Other.opus", metadata::kThumbnailFolderCover, {160, 160}, {255, 0, 0}},
        // The cover file is a picture of its own too.
        {"Album/FOLDER.JPG", metadata::kThumbnailOwnPicture, {160, 160}, {255, 0, 0}},
        {"Photo.jpg", metadata::kThumbnailOwnPicture, {160, 120}, {255, 0, 0}},
        {"Scan.png", metadata::kThumbnailOwnPicture, {160, 160}, {255, 0, 0}},
        {"Phone.heic", metadata::kThumbnailOwnPicture, {120, 160}, {0, 0, 255}},
        {"Shot.avif", metadata::kThumbnailOwnPicture, {160, 120}, {255, 0, 0}},
        {"Web.webp", metadata::kThumbnailOwnPicture, {80, 160}, {255, 0, 0}},
    };
    auto cache = StartCache();
    for (const ArtCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThumbnailFieldOf(c.name), c.field);
        std::string path;
        ASSERT_EQ(MakeAndWait(*cache, KeyOf(Media(c.name)), path), State::kReady);
        // rfind with position 0 can match only at the very start, so this asks whether the path
        // begins with the cache's folder.
        EXPECT_EQ(path.rfind(folder_, 0), 0u) << path;
        const std::string jpeg = ReadFile(path);
        EXPECT_TRUE(IsBaselineJfif(jpeg));
        const std::optional<Pixels> pixels = DecodeJpeg(jpeg);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, c.size.width);
        EXPECT_EQ(pixels->height, c.size.height);
        // The sample lies well inside the quarter, at (40, 26) for 160x107, because scaling and
        // JPEG blend the colours along the edges. Near allows for the loss that remains.
        EXPECT_TRUE(Near(pixels->At(pixels->width / 4, pixels->height / 4), c.topLeft));
    }
    // Nothing was written into the shared folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Media()))
        EXPECT_EQ(entry.path().string().find("thumbnail"), std::string::npos) << entry.path();
}

TEST_F(ThumbnailCacheTest, AHostileOrMissingPictureMakesNoneAndIsNotTriedAgain) {
    const std::string photo = EncodeJpeg(Quarters(640, 480));
    // The header still states 640x480, but the picture data stops halfway, so the damage shows
    // only on decoding.
    Write("Cut.jpg", photo.substr(0, photo.size() / 2));
    // The stated size comes to 3.6 billion pixels, and no thumbnail is attempted for it.
    Write("Huge.jpg", JpegBytes(60000, 60000, 4000));
    Write("Forged.png", PngBytes(2000, 2000, 3000));
    const std::string heic = EncodeHeif(Quarters(640, 480));
    Write("Cut.heic", heic.substr(0, heic.size() * 2 / 3));
    const std::string webp = EncodeWebp(Quarters(640, 480));
    Write("Cut.webp", webp.substr(0, webp.size() / 2));
    std::filesystem::copy_file(MediaFixtures::Get().Path("plain.flac"), Media("Bare.flac"));
    std::filesystem::copy_file(MediaFixtures::Get().Path("cut-tagged.flac"), Media("Cut.flac"));
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    auto cache = StartCache();

    struct Case {
        const char* name;
        State state;  // after the cache was asked
    };
    // Pictures whose header promised one end as "none" (an empty file);
    // files without a picture are never tried.
    const Case cases[] = {
        {"Cut.jpg", State::kNone},     {"Forged.png", State::kNone},
        {"Cut.webp", State::kNone},    {"Cut.heic", State::kNotMade},
        {"Huge.jpg", State::kNotMade}, {"Bare.flac", State::kNotMade},
        {"Cut.flac", State::kNotMade},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        EXPECT_EQ(MakeAndWait(*cache, KeyOf(Media(c.name)), path), c.state);
        if (c.state == State::kNone) {
            // Find has filled in the path of the empty file here. file_size throws if there is no
            // such file, so this also proves that the failed try left its mark.
            EXPECT_EQ(std::filesystem::file_size(path), 0u);
        }
    }
    // No item of that key at all.
    std::string path;
    // The callback must come for an unknown key as well; without it the wait would run its full 30
    // seconds and fail.
    EXPECT_EQ(MakeAndWait(*cache, 999999, path), State::kNotMade);
}

TEST_F(ThumbnailCacheTest, AThumbnailGoesWithItsItem) {
    MakeDir("Album");
    Write("Album/Photo.jpg", EncodeJpeg(Quarters(400, 300)));
    Write("Album/Other.jpg", EncodeJpeg(Quarters(400, 300)));
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    auto cache = StartCache();
    std::string photo;
    std::string other;
    ASSERT_EQ(MakeAndWait(*cache, KeyOf(Media("Album/Photo.jpg")), photo), State::kReady);
    ASSERT_EQ(MakeAndWait(*cache, KeyOf(Media("Album/Other.jpg")), other), State::kReady);

    // The file goes; the next pass deletes its row, and the thumbnail with it.
    std::filesystem::remove(Media("Album/Photo.jpg"));
    // The folder that lost the entry is touched before the pass that has to notice the loss.
    TouchLater(Media("Album"));
    Pass();
    // Settles first that the row is gone, so a thumbnail left over would point to the listener or
    // the cache and not to the pass.
    ASSERT_FALSE(Row(Media("Album/Photo.jpg")));
    EXPECT_TRUE(GoneWithin(photo, 10s));
    // Only the keys handed over may lose their files; the neighbour from the same folder stays.
    EXPECT_TRUE(std::filesystem::exists(other));

    // A whole folder deleted takes its children's thumbnails along.
    std::filesystem::remove_all(Media("Album"));
    // Album itself no longer exists, so it is its parent that gets touched this time.
    TouchLater(Media());
    Pass();
    EXPECT_TRUE(GoneWithin(other, 10s));
}

TEST_F(ThumbnailCacheTest, FilesOfItemsGoneWhileStoppedAreRemovedAtStart) {
    Write("Photo.jpg", EncodeJpeg(Quarters(400, 300)));
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    const int32_t key = KeyOf(Media("Photo.jpg"));
    {
        // The inner block ends this cache while its thumbnail stays on disk, as when the server
        // stops.
        auto cache = StartCache();
        std::string path;
        ASSERT_EQ(MakeAndWait(*cache, key, path), State::kReady);
    }
    // Three kinds of leftovers: a thumbnail whose key has no item, an unfinished file whose key
    // does have one, and a name the cache does not use. The second shows that a living key does
    // not protect a .part file.
    ASSERT_TRUE(WriteBytes(folder_ + "999999.jpg", "left behind"));
    ASSERT_TRUE(WriteBytes(folder_ + std::to_string(key) + ".jpg.part", "cut short"));
    ASSERT_TRUE(WriteBytes(folder_ + "notes.txt", "not ours"));
    auto cache = StartCache();
    // Asking for one waits for the start's sweep, which runs first.
    std::string path;
    EXPECT_EQ(MakeAndWait(*cache, key, path), State::kReady);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "999999.jpg"));
    EXPECT_FALSE(std::filesystem::exists(folder_ + std::to_string(key) + ".jpg.part"));
    EXPECT_TRUE(std::filesystem::exists(folder_ + "notes.txt"));
}

TEST_F(ThumbnailCacheTest, ACoverOutsideTheSharedFoldersIsNotRead) {
    const TempDir outside;
    const std::string secret =
        outside.WriteFile("secret.jpg", EncodeJpeg(Quarters(300, 300))).string();
    std::filesystem::copy_file(MediaFixtures::Get().Path("plain.flac"), Media("Song.flac"));
    std::filesystem::create_symlink(secret, Media("cover.jpg"));
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    // The pass did note the link as the folder's cover. Without this check, the kNotMade below
    // could simply mean that no cover was found.
    ASSERT_EQ(ThumbnailFieldOf("Song.flac"), metadata::kThumbnailFolderCover);
    auto cache = StartCache();
    std::string path;
    EXPECT_EQ(MakeAndWait(*cache, KeyOf(Media("Song.flac")), path), State::kNotMade);
}

}  // namespace
}  // namespace kivo::test
