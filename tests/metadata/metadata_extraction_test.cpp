/*
 * Tests what is learned about a file from its path and its file system entry, and how picture
 * details are added to that. The helpers for splitting names and mapping class codes are checked
 * alone first. AddFileLevelProperties is then run on real files in a temporary directory,
 * including huge, missing and deeply nested ones. CreateMediaPropertySet comes last, to show that
 * it adds image sizes for a picture and leaves other files with the file-level keys.
 */
#include "server/metadata/metadata_extraction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/param_name.h"
#include "tests/support/temp_dir.h"

namespace kivo::metadata {
namespace {

struct SplitCase {
    const char* name;
    const char* creator;
    const char* title;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

// The split happens at the first " - " with its spaces, so "A - B - C" gives "A" and "B - C",
// while the bare hyphen in "Jean-Luc" does not count. If nothing follows the separator, the title
// falls back to the whole name, as in "Band - ".
class SplitCreatorTitleTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCreatorTitleTest, WorkedExamples) {
    const auto& c = GetParam();
    const CreatorTitle result = SplitCreatorTitle(c.name);
    EXPECT_EQ(result.creator, c.creator);
    EXPECT_EQ(result.title, c.title);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitCreatorTitleTest,
    ::testing::Values(SplitCase{"Miles Davis - So What", "Miles Davis", "So What"},
                      SplitCase{"A - B - C", "A", "B - C"}, SplitCase{"Intro", "", "Intro"},
                      SplitCase{"Band - ", "Band", "Band - "}, SplitCase{" - Song", "", "Song"},
                      SplitCase{"Jean-Luc", "", "Jean-Luc"}, SplitCase{"", "", ""}),
    kivo::test::PrintedName());

// Image, audio and video codes map to 4, 5 and 6. Anything else checked here, playlists included,
// falls into 7.
TEST(ItemClassTest, OnlyTheThreeMediaCodesHaveTheirOwnClass) {
    EXPECT_EQ(ItemClassFromClassCode(0x1000001), 4);
    EXPECT_EQ(ItemClassFromClassCode(0x2000001), 5);
    EXPECT_EQ(ItemClassFromClassCode(0x3000001), 6);
    EXPECT_EQ(ItemClassFromClassCode(0x7000002), 7);
    EXPECT_EQ(ItemClassFromClassCode(0x1), 7);
}

// Expected values for one file name. The extension is kept in its original case and without the
// dot, and fileNameWe is the name up to the last dot.
struct FileCase {
    const char* fileName;
    const char* extension;  // nullptr: absent
    const char* fileNameWe;
    const char* mimeType;
    int itemClass;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.fileName;
}

class FileLevelTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileLevelTest, NameDrivenValues) {
    const auto& c = GetParam();
    const test::TempDir dir;
    const auto path = dir.WriteFile(c.fileName, "some bytes");
    MediaPropertySet set;
    AddFileLevelProperties(set, path.string());
    // The fallback "?" differs from the expected texts, so an absent key cannot pass as an empty
    // one. This matters for show.dvr-ms, whose MIME type must be present but empty, and for
    // .hidden, whose fileNameWe is empty.
    EXPECT_EQ(set.GetText(keys::kFileName, "?"), c.fileName);
    if (c.extension == nullptr) {
        EXPECT_FALSE(set.Contains(keys::kExtension));
    } else {
        EXPECT_EQ(set.GetText(keys::kExtension, "?"), c.extension);
    }
    EXPECT_EQ(set.GetText(keys::kFileNameWe, "?"), c.fileNameWe);
    EXPECT_EQ(set.GetText(keys::kMimeType, "?"), c.mimeType);
    EXPECT_EQ(set.GetNumber(keys::kItemClass, -1), c.itemClass);
    // The file content "some bytes" is 10 bytes long.
    EXPECT_EQ(set.GetNumber64(keys::kFileSize, -1), 10);
}

// Only the last dot splits a name, so notes.mp3.txt is text. README has no dot and gets no
// extension key at all, while .hidden is all extension.
INSTANTIATE_TEST_SUITE_P(
    Table, FileLevelTest,
    ::testing::Values(FileCase{"Song.MP3", "MP3", "Song", "audio/mpeg", 5},
                      FileCase{"notes.mp3.txt", "txt", "notes.mp3", "text/plain", 7},
                      FileCase{"clip.avi", "avi", "clip", "video/x-msvideo", 6},
                      FileCase{"Track.FLAC", "FLAC", "Track", "audio/flac", 5},
                      FileCase{"film.mkv", "mkv", "film", "video/x-matroska", 6},
                      FileCase{"shot.heic", "heic", "shot", "image/heic", 4},
                      FileCase{"film.srt", "srt", "film", "application/x-subrip", 7},
                      FileCase{"show.dvr-ms", "dvr-ms", "show", "", 6},
                      FileCase{"list.m3u", "m3u", "list", "audio/x-mpegurl", 7},
                      FileCase{"setup.exe", "exe", "setup", "application/octet-stream", 7},
                      FileCase{"README", nullptr, "README", "application/octet-stream", 7},
                      FileCase{".hidden", "hidden", "", "application/octet-stream", 7},
                      // A backslash is part of a Linux name, not a separator.
                      FileCase{"AC\\DC - Thunder.wma", "wma", "AC\\DC - Thunder", "audio/x-ms-wma",
                               5}),
    kivo::test::PrintedName());

// Plain tests may share the name FileLevelTest with the fixture above, because the parameterised
// ones are registered under the suite name Table/FileLevelTest.
TEST(FileLevelTest, CreatorAndTitleFromTheName) {
    const test::TempDir dir;
    const auto path = dir.WriteFile("Miles Davis - So What.wav", "x");
    MediaPropertySet set;
    AddFileLevelProperties(set, path.string());
    EXPECT_EQ(set.GetText(keys::kCreator, "?"), "Miles Davis");
    EXPECT_EQ(set.GetText(keys::kTitle, "?"), "So What");
}

// The accented letter takes two bytes in UTF-8, and the stored name must equal the name on disk
// byte for byte.
TEST(FileLevelTest, LatinOneNameReachesTheFile) {
    const test::TempDir dir;
    const auto path = dir.WriteFile("caf\xC3\xA9.txt", "12345");  // UTF-8 on disk
    MediaPropertySet set;
    AddFileLevelProperties(set, path.string());
    EXPECT_EQ(set.GetText(keys::kFileName), "caf\xC3\xA9.txt");
    EXPECT_EQ(set.GetNumber64(keys::kFileSize, -1), 5);
    EXPECT_TRUE(set.Contains(keys::kFileTimeStr));
}

TEST(FileLevelTest, FileTimeIsUtcText) {
    const test::TempDir dir;
    const auto path = dir.WriteFile("a.txt", "x");
    // The first entry sets the access time and the second the modification time. Both are equal,
    // so the expected text does not depend on which of them is read.
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    MediaPropertySet set;
    AddFileLevelProperties(set, path.string());
    // Text made from local time would differ from this on a machine whose zone is not UTC.
    EXPECT_EQ(set.GetText(keys::kFileTimeStr), "2023-11-14 22:13:20");
}

TEST(FileLevelTest, SizesAreNeverCutTo32Bits) {
    const test::TempDir dir;
    // Cut to 32 bits, 5,000,000,000 would become 705,032,704, and 4,294,967,296, which is 2 to the
    // power 32, would become 0.
    for (const int64_t size : {int64_t{5'000'000'000}, int64_t{4'294'967'296}}) {
        const auto path = dir.path() / ("big" + std::to_string(size) + ".mpeg2");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        const bool grown = ::ftruncate(fd, size) == 0;  // sparse: no disk used
        ::close(fd);
        if (!grown) {
            GTEST_SKIP() << "file system cannot hold a sparse file of " << size;
        }
        MediaPropertySet set;
        AddFileLevelProperties(set, path.string());
        EXPECT_EQ(set.GetNumber64(keys::kFileSize, -1), size);
    }
}

// Values taken from the name do not depend on the file being there, so type and title are still
// set.
TEST(FileLevelTest, MissingFileHasNoSizeOrTime) {
    const test::TempDir dir;
    MediaPropertySet set;
    AddFileLevelProperties(set, (dir.path() / "gone.jpg").string());
    EXPECT_FALSE(set.Contains(keys::kFileSize));
    EXPECT_FALSE(set.Contains(keys::kFileTimeStr));
    EXPECT_EQ(set.GetText(keys::kMimeType), "image/jpeg");
    EXPECT_EQ(set.GetText(keys::kTitle), "gone");
}

// The picture extension makes the folder look like a file by name; the size must be left out
// because of what the path really is.
TEST(FileLevelTest, DirectoryHasNoSize) {
    const test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder.jpg");
    MediaPropertySet set;
    AddFileLevelProperties(set, (dir.path() / "folder.jpg").string());
    EXPECT_FALSE(set.Contains(keys::kFileSize));
}

// `depth` folders of 200-byte names below `root`, then "/": a path prefix of
// root.size() + 201 * depth + 1 bytes (no name is longer than a file system
// allows, the whole path is as long as the test needs).
std::string DeepFolder(const std::string& root, std::size_t depth) {
    std::string path = root;
    for (std::size_t i = 0; i < depth; ++i) {
        // One slash, 199 letters and one digit make 201 bytes; the modulo keeps the digit single
        // from the tenth folder on.
        path += "/" + std::string(199, 'd') + std::to_string(i % 10);
    }
    std::filesystem::create_directories(path);
    return path + "/";
}

TEST(FileLevelTest, DeepPathIsRead) {
    // A library's paths run far past the 255 bytes one name may have: a file
    // below three 200-byte folder names is still described, by name and type.
    const test::TempDir dir;
    const std::string folder = DeepFolder(dir.str(), 3);
    // WriteFile takes a name relative to the temporary directory, so the root and its slash are
    // removed first.
    const auto path = dir.WriteFile(folder.substr(dir.str().size() + 1) + "Band - Deep Song.mp3",
                                    "not really music");
    ASSERT_GT(path.string().size(), 600u);
    MediaPropertySet set;
    AddFileLevelProperties(set, path.string());
    EXPECT_EQ(set.GetNumber64(keys::kFileSize, -1), 16);
    EXPECT_TRUE(set.Contains(keys::kFileTimeStr));
    EXPECT_EQ(set.GetText(keys::kCreator), "Band");

    std::string gif = "GIF89a";
    // The explicit length of 7 keeps the zero bytes, at which a plain C string would end. 40 01 is
    // 320 and C8 00 is 200, both low byte first.
    gif += std::string("\x40\x01\xC8\x00\xF7\x00\x00", 7);
    const auto picture = dir.WriteFile(folder.substr(dir.str().size() + 1) + "pic.gif", gif);
    const MediaPropertySet described = CreateMediaPropertySet(picture.string());
    EXPECT_EQ(described.GetNumber(keys::kWidth, -1), 320);
}

TEST(FileLevelTest, PathTooLongForTheBufferIsNotOpenedCut) {
    // A cut path could name another file: ".../aaaa...a" cut at the buffer
    // would be ".../aaa", which exists here.
    const test::TempDir dir;
    // The longest path that fits the buffer, leaving one byte for the terminating zero.
    const std::size_t room = kFileSystemPathBufferSize - 1;
    // The 2 covers the folder's final slash and at least one character of file name, so cutLength
    // cannot drop below 1. With a room of 4095 and a root of 20 bytes, depth is 4073 / 201 = 20,
    // the folder takes 4041 bytes and cutLength is 54.
    const std::size_t depth = (room - dir.str().size() - 2) / 201;
    const std::string folder = DeepFolder(dir.str(), depth);
    const std::size_t cutLength = room - folder.size();
    ASSERT_GE(cutLength, 1u);
    dir.WriteFile(folder.substr(dir.str().size() + 1) + std::string(cutLength, 'a'), "decoy");
    // This file is never created. Cut to the room available, its path would be exactly that of the
    // decoy, and the decoy's size of 5 would show up below.
    const std::string longPath = folder + std::string(cutLength + 5, 'a');
    ASSERT_GT(longPath.size(), room);
    MediaPropertySet set;
    AddFileLevelProperties(set, longPath);
    EXPECT_FALSE(set.Contains(keys::kFileSize));

    // At the longest length allowed, the decoy itself is read.
    MediaPropertySet fits;
    AddFileLevelProperties(fits, folder + std::string(cutLength, 'a'));
    EXPECT_EQ(fits.GetNumber64(keys::kFileSize, -1), 5);
}

TEST(CreateMediaPropertySetTest, RunsTheImageReaderForPictures) {
    const test::TempDir dir;
    std::string gif = "GIF89a";
    gif += std::string("\x40\x01\xC8\x00\xF7\x00\x00", 7);
    const auto path = dir.WriteFile("Artist - Pic.gif", gif);
    const MediaPropertySet set = CreateMediaPropertySet(path.string());
    EXPECT_EQ(set.GetNumber(keys::kWidth, -1), 320);
    EXPECT_EQ(set.GetNumber(keys::kHeight, -1), 200);
    EXPECT_EQ(set.GetText(keys::kCreator), "Artist");
    EXPECT_EQ(set.GetNumber64(keys::kFileSize, -1), 13);
}

// The content starts with a GIF signature, yet no width, height or depth may appear, because the
// type comes from the extension. The comparison is exact, so an extra key or another order fails
// too. Creator is listed although these names hold no separator: the key is stored even when its
// text is empty.
TEST(CreateMediaPropertySetTest, NonMediaFilesGetOnlyFileLevelValues) {
    const test::TempDir dir;
    for (const char* name : {"a.txt", "b.avi", "c.wma", "d.ogg"}) {
        const auto path = dir.WriteFile(name, "GIF89a\x40\x01\xC8\x00\xF7\x00\x00 plenty of bytes");
        const MediaPropertySet set = CreateMediaPropertySet(path.string());
        EXPECT_EQ(set.Keys(), (std::vector<std::string>{"creator", "extension", "filename",
                                                        "filenamewe", "filesize", "filetimestr",
                                                        "itemclass", "mimetype", "title"}))
            << name;
    }
}

}  // namespace
}  // namespace kivo::metadata
