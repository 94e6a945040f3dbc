// A catalog an older server wrote: the rows its readers described are read
// once more by today's in a pass, in place (keys kept), and never again;
// rows an older server writes later are read again at the next pass; and a
// configuration call still gets the pass to give way while it reads.

#include "server/library/read_again.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "server/catalog/catalog_row.h"
#include "server/catalog/stored_metadata_line.h"
#include "server/metadata/album_art.h"
#include "tests/library/library_fixture.h"
#include "tests/library/test_extractor_markers.h"
#include "tests/support/catalog_file.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/picture_files.h"
#include "tests/support/visual_fixtures.h"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "'";
}

// The first twelve fields of an older server's line for a file.
std::string FirstFields(const std::string& path, const std::string& extension, int width = -1,
                        int height = -1) {
    return "0\n" + std::to_string(std::filesystem::file_size(path)) + "\n" + extension + "\n" +
           std::to_string(width) + "\n" + std::to_string(height) + "\n-1\n-1\n-1\n-1\n-1\n-1\n\n";
}

// A file of an older server's catalog: where it is and what it stored.
struct OldRow {
    const char* name;  // in the shared folder
    std::string from;  // the fixture copied there
    int32_t cls;       // as that server classed it
    std::string line;  // as its readers wrote it; filled in once the file is there
    std::string title;
};

class ReadAgainTest : public LibraryFixture {
  protected:
    // Writes the catalog as the older server left it: the shared folder's
    // row with the folder's time (so the pass finds it unchanged) and a row
    // per file, from the schema, with no trace of today's tables.
    void WriteOlderCatalog(std::vector<OldRow>& rows) {
        catalog_.Close();
        const std::string file = databaseDir_.str() + "/" + catalog::CatalogStore::kFileName;
        struct stat st {};
        ASSERT_EQ(::stat(Media().c_str(), &st), 0);
        // The fixture's store gave the file today's tables already.
        std::string sql =
            "BEGIN; DROP TRIGGER ReadAgainAfterInsert; DROP TRIGGER ReadAgainAfterUpdate; "
            "DROP TABLE ReadAgain; DROP TABLE ReadersRevision; "
            "INSERT INTO MediaItems VALUES (100, 13, 'media', '', '', '', 1, "
            "0, '" +
            std::to_string(rows.size()) + "', " + Quoted(Media()) + ", 0, " +
            Quoted(catalog::FormatCatalogDate(st.st_mtim.tv_sec,
                                              static_cast<int32_t>(st.st_mtim.tv_nsec))) +
            ", 0);";
        int32_t key = 101;
        for (OldRow& row : rows) {
            struct stat fileStat {};
            ASSERT_EQ(::stat(Media(row.name).c_str(), &fileStat), 0);
            sql += "INSERT INTO MediaItems VALUES (" + std::to_string(key++) + ", 100, " +
                   Quoted(row.title) + ", '', '', '', " + std::to_string(row.cls) + ", 0, " +
                   Quoted(row.line) + ", " + Quoted(Media(row.name)) + ", 0, " +
                   Quoted(catalog::FormatCatalogDate(fileStat.st_mtime)) + ", 0);";
        }
        ExecuteSqlOn(file, sql + "COMMIT;");
        ASSERT_TRUE(catalog_.Open(databaseDir_.str() + "/"));
    }

    catalog::StoredMetadataLine LineOf(const std::string& name) {
        auto row = Row(Media(name));
        EXPECT_TRUE(row) << name;
        if (!row)
            return {};
        auto line = catalog::ParseStoredMetadataLine(row->Deserialization);
        EXPECT_TRUE(line) << row->Deserialization;
        return line.value_or(catalog::StoredMetadataLine{});
    }

    library::PassOutcome PassAndOutcome() {
        Pass(false);
        return state_.passRecord.Last();
    }
};

TEST_F(ReadAgainTest, ACatalogOfOlderReadersIsReadAgainOnceInPlace) {
    const auto& visual = VisualFixtures::Get();
    const auto& audio = MediaFixtures::Get();
    Write("Fresh.jpg", EncodeJpeg(Quarters(64, 48)));
    Write("Phone.heic", EncodeHeif(Quarters(64, 48)));
    std::vector<OldRow> rows = {
        // The TagLib server (seventeen fields): no film values, no EXIF.
        {"Film.mp4", visual.Path("tagged.mp4"), catalog::kClassVideo, "", "Film"},
        {"Beach.jpg", visual.Path("exif.jpg"), catalog::kClassImage, "", "Beach"},
        {"Song.flac", audio.Path("tagged.flac"), catalog::kClassAudio, "", "Fixture Title"},
        // The first server (twelve fields) knew no .mkv: a plain item.
        {"Old.mkv", visual.Path("tagged.mkv"), catalog::kClassOther, "", "Old"},
        // Yesterday's (nineteen): thumbnails of JPEG and PNG photos only.
        {"Phone.heic", "", catalog::kClassImage, "", "Phone"},
        {"Fresh.jpg", "", catalog::kClassImage, "", "Fresh"},
    };
    for (OldRow& row : rows) {
        if (!row.from.empty()) {
            ASSERT_FALSE(row.from.empty()) << row.name;
            std::filesystem::copy_file(row.from, Media(row.name));
        }
    }
    const std::string seventeen = "\n-1\n\n\n\n";
    rows[0].line = FirstFields(Media("Film.mp4"), "mp4") + seventeen;
    rows[1].line = FirstFields(Media("Beach.jpg"), "jpg", kFilmWidth, kFilmHeight) + seventeen;
    rows[2].line = FirstFields(Media("Song.flac"), "flac") + "\n3\n2004\n\n\n";
    rows[3].line = FirstFields(Media("Old.mkv"), "mkv");
    rows[4].line = FirstFields(Media("Phone.heic"), "heic", 64, 48) + seventeen + "-1\n0\n";
    rows[5].line = FirstFields(Media("Fresh.jpg"), "jpg", 64, 48) + "JPEG_SM\n-1\n\n\n\n-1\n1\n";
    WriteOlderCatalog(rows);
    ASSERT_EQ(catalog_.ReadersRevision(), 0);

    std::map<std::string, int32_t> keys;
    for (const OldRow& row : rows)
        keys[row.name] = KeyOf(Media(row.name));
    const std::string fresh = Row(Media("Fresh.jpg"))->Deserialization;

    library::PassOutcome outcome = PassAndOutcome();
    EXPECT_EQ(outcome.result, library::PassResult::kCompleted);
    EXPECT_EQ(outcome.filesAdded, 0);
    EXPECT_EQ(outcome.filesReadAgain, 5);
    for (const OldRow& row : rows)
        EXPECT_EQ(KeyOf(Media(row.name)), keys[row.name]) << row.name;

    const catalog::StoredMetadataLine film = LineOf("Film.mp4");
    EXPECT_EQ(film.duration, kFilmSeconds);
    EXPECT_EQ(film.width, kFilmWidth);
    EXPECT_EQ(film.audiochannels, 2);
    EXPECT_EQ(film.readers, catalog::kReadersRevision);
    const catalog::StoredMetadataLine beach = LineOf("Beach.jpg");
    EXPECT_EQ(beach.date, kExifDateTaken);
    EXPECT_EQ(beach.orientation, kExifOrientation);
    EXPECT_EQ(beach.thumbnail, metadata::kThumbnailOwnPicture);
    const catalog::StoredMetadataLine song = LineOf("Song.flac");
    EXPECT_EQ(song.albumartist, kFixtureAlbumArtist);
    EXPECT_EQ(song.composer, kFixtureComposer);
    EXPECT_EQ(Row(Media("Song.flac"))->Genre, kFixtureGenre);
    const auto old = Row(Media("Old.mkv"));
    EXPECT_EQ(old->Class, catalog::kClassVideo);
    EXPECT_EQ(LineOf("Old.mkv").duration, kFilmSeconds);
    EXPECT_EQ(LineOf("Phone.heic").thumbnail, metadata::kThumbnailOwnPicture);
    // Yesterday's JPEG was described as today's readers do: left alone.
    EXPECT_EQ(Row(Media("Fresh.jpg"))->Deserialization, fresh);
    EXPECT_EQ(catalog_.ReadersRevision(), catalog::kReadersRevision);
    EXPECT_TRUE(catalog_.KeysToReadAgain(0, 100).empty());

    // The next pass reads nothing.
    const std::string filmLine = Row(Media("Film.mp4"))->Deserialization;
    outcome = PassAndOutcome();
    EXPECT_EQ(outcome.filesReadAgain, 0);
    EXPECT_EQ(outcome.filesAdded, 0);
    EXPECT_EQ(Row(Media("Film.mp4"))->Deserialization, filmLine);

    // An older server opens the catalog again and rewrites a row in its own
    // way (its file changed while it ran): the next pass of today reads that
    // one again, and only that one.
    catalog_.Close();
    ExecuteSqlOn(databaseDir_.str() + "/" + catalog::CatalogStore::kFileName,
                 "UPDATE MediaItems SET Deserialization = " + Quoted(rows[0].line) +
                     " WHERE Key = " + std::to_string(keys["Film.mp4"]) + ";");
    ASSERT_TRUE(catalog_.Open(databaseDir_.str() + "/"));
    outcome = PassAndOutcome();
    EXPECT_EQ(outcome.filesReadAgain, 1);
    EXPECT_EQ(KeyOf(Media("Film.mp4")), keys["Film.mp4"]);
    EXPECT_EQ(LineOf("Film.mp4").duration, kFilmSeconds);
}

TEST_F(ReadAgainTest, AServerOfLaterReadersLooksAgainAtWhatThisOneWrites) {
    Write("Photo.heic", EncodeHeif(Quarters(64, 48)));
    ASSERT_EQ(Share(Media()), 1);
    Pass();
    ASSERT_TRUE(catalog_.SetReadersRevision(catalog::kReadersRevision + 1));
    EXPECT_EQ(PassAndOutcome().filesReadAgain, 0);
    EXPECT_EQ(catalog_.ReadersRevision(), catalog::kReadersRevision);
}

TEST_F(ReadAgainTest, AConfigurationCallIsNotHeldUpByTheReadingAgain) {
    // Files whose reading never ends (the test extractor hangs on them),
    // written by an older server.
    std::vector<OldRow> rows;
    const char* names[] = {"Hang1.mp4", "Hang2.mp4", "Hang3.mp4"};
    for (const char* name : names) {
        Write(name, std::string(kHangMarker) + std::string(100, 'x'));
        rows.push_back({name, "", catalog::kClassVideo, FirstFields(Media(name), "mp4"), name});
    }
    WriteOlderCatalog(rows);
    state_.extraction.program = std::string(KIVO_TEST_BIN_DIR) + "/kivo-test-extractor";
    state_.extraction.timeBound = 60s;
    state_.giveWayWait = 5s;
    std::thread pass([&] { Pass(false); });
    // Once the pass has queued them and reads the first, a shared folder is
    // added.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (catalog_.KeysToReadAgain(0, 10).size() < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    const TempDir other;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Share(other.str()), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    pass.join();
    EXPECT_EQ(state_.passRecord.Last().result, library::PassResult::kInterrupted);
    // What was not read stays for a later pass.
    EXPECT_EQ(catalog_.KeysToReadAgain(0, 10).size(), 3u);
}

}  // namespace
}  // namespace kivo::test
