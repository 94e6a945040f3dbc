/*
 * Tests how a picture is picked for a thumbnail and how a request for one fails. A folder's cover
 * is chosen from file names alone, and an item's own picture is noted from its properties and the
 * cover in its tags. Requests are plain text, and a broken one must still give an answer.
 */
#include "server/metadata/album_art.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/picture_files.h"

namespace kivo::metadata {
namespace {

struct CoverCase {
    std::vector<std::string> names;
    std::optional<std::string> chosen;
};

// The extension outranks the name: front.jpg wins over cover.png. Among JPEGs the name decides,
// and .jpeg counts as much as .jpg, so cover.jpeg beats folder.jpg. Names that differ only in case
// are settled by byte value: capitals sort before small letters, so COVER.JPG wins whatever the
// order of the list.
TEST(FolderCoverTest, TheBestKnownNameInAnyLetterCaseIsTheCover) {
    const CoverCase cases[] = {
        {{}, std::nullopt},
        {{"song.mp3", "notes.txt", "covers.jpg", "cover.gif", "my cover.jpg"}, std::nullopt},
        {{"song.mp3", "FOLDER.JPG"}, "FOLDER.JPG"},
        {{"Front.Jpeg", "folder.jpg"}, "folder.jpg"},
        {{"front.jpg", "folder.png", "cover.png"}, "front.jpg"},  // JPEG before PNG
        {{"folder.jpg", "cover.jpeg"}, "cover.jpeg"},
        {{"AlbumArtSmall.jpg", "AlbumArt_{4A1B}_Large.jpg"}, "AlbumArt_{4A1B}_Large.jpg"},
        {{"albumart.png", "AlbumArtSmall.jpg"}, "AlbumArtSmall.jpg"},
        {{"Cover.jpg", "cover.jpg", "COVER.JPG"}, "COVER.JPG"},  // the lowest name byte for byte
        {{"cover.png"}, "cover.png"},
    };
    for (const CoverCase& c : cases) {
        EXPECT_EQ(ChooseFolderCover(c.names), c.chosen)
            << (c.names.empty() ? std::string("(none)") : c.names.front());
    }
    EXPECT_TRUE(IsFolderCoverName("Folder.JPG"));
    // The extension must end the name, and something must stand before it.
    EXPECT_FALSE(IsFolderCoverName("folder.jpg.txt"));
    EXPECT_FALSE(IsFolderCoverName(".jpg"));
}

struct SourceCase {
    const char* name;
    std::string mimeType;
    int32_t width, height;
    std::string cover;  // the picture in the tags; empty for none
    bool noted;
};

TEST(ThumbnailSourceTest, ACoverOrAPhotoOfAKnownKindAndSizeIsNoted) {
    const std::string jpeg = test::EncodeJpeg(test::Quarters(8, 8));
    const std::string png = test::EncodePng(test::Quarters(8, 8));
    // Covers count without a width and height in the set, while photos need both. The bound lies
    // above the 12.2 million pixels of 4032x3024 and below the 400 million of 20000x20000.
    const SourceCase cases[] = {
        {"JPEG cover", "audio/flac", -1, -1, jpeg, true},
        {"PNG cover", "audio/mpeg", -1, -1, png, true},
        {"GIF cover", "audio/mpeg", -1, -1, "GIF89a\x08\0\x08\0", false},
        {"no cover", "audio/flac", -1, -1, "", false},
        {"JPEG photo", "image/jpeg", 640, 480, "", true},
        {"PNG photo", "image/png", 20, 10, "", true},
        {"WebP photo", "image/webp", 640, 480, "", true},
        {"HEIC photo", "image/heic", 4032, 3024, "", true},
        {"HEIF photo", "image/heif", 640, 480, "", true},
        {"AVIF photo", "image/avif", 640, 480, "", true},
        {"HEIC photo of an unknown size", "image/heic", -1, -1, "", false},
        {"WebP cover", "audio/flac", -1, -1, test::EncodeWebp(test::Quarters(8, 8)), true},
        {"photo of an unknown size", "image/jpeg", -1, -1, "", false},
        {"photo beyond the pixel bound", "image/jpeg", 20000, 20000, "", false},
        {"GIF photo", "image/gif", 640, 480, "", false},
        {"film", "video/mp4", 640, 480, "", false},
    };
    for (const SourceCase& c : cases) {
        MediaPropertySet set;
        set.AddText(keys::kMimeType, c.mimeType);
        // An unknown size is left out of the set, not stored as -1.
        if (c.width > 0) {
            set.AddNumber(keys::kWidth, c.width);
            set.AddNumber(keys::kHeight, c.height);
        }
        EmbeddedPicture cover{c.cover, ""};
        NoteThumbnailSource(set, &cover);
        // The default makes a missing entry equal to kThumbnailNone, so either way of saying "no
        // picture" passes.
        EXPECT_EQ(set.GetNumber(keys::kThumbnail, kThumbnailNone),
                  c.noted ? kThumbnailOwnPicture : kThumbnailNone)
            << c.name;
    }
}

TEST(ThumbnailRequestTest, ABrokenRequestMakesNone) {
    // A request is a number, a line break and a path. These are empty, lack the path, have no
    // number, or name a file that does not exist.
    for (const char* request : {"", "1", "x\n/tmp/none.jpg", "1\n/nowhere/missing.jpg"}) {
        const MediaPropertySet answer = MakeThumbnailOf(request);
        EXPECT_EQ(answer.GetNumber(keys::kThumbnail, -1), kThumbnailNone) << request;
        EXPECT_FALSE(answer.Contains(keys::kThumbnailJpeg)) << request;
    }
}

}  // namespace
}  // namespace kivo::metadata
