#include "tests/support/media_fixtures.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/support/fixture_cache.h"

namespace kivo::test {

std::string FixtureTags(const char* title, const char* artist) {
    std::ostringstream tags;
    tags << " -metadata 'title=" << title << "' -metadata 'artist=" << artist << "'"
         << " -metadata 'album=" << kFixtureAlbum << "' -metadata 'genre=" << kFixtureGenre << "'"
         << " -metadata track=" << kFixtureTrack << "/12 -metadata date=" << kFixtureDate
         << " -metadata 'album_artist=" << kFixtureAlbumArtist << "'"
         << " -metadata 'composer=" << kFixtureComposer << "'";
    return tags.str();
}

namespace {

const std::string kTags = FixtureTags(kFixtureTitle, kFixtureArtist);
const std::string kUnicodeTags = FixtureTags(kFixtureUnicodeTitle, kFixtureUnicodeArtist);

// The inputs of the one ffmpeg run that makes every fixture: 1.4 s of a
// tone (long enough for a play time of one second) and a small picture.
const std::string kInputs =
    " -f lavfi -i sine=frequency=440:duration=1.4:sample_rate=44100"
    " -f lavfi -i color=c=0x3366cc:s=96x64:d=0.2 ";
const std::string kAudio = " -map 0:a ";
// The picture as an album cover inside the audio file.
const std::string kCover = " -map 0:a -map 1:v -c:v mjpeg -frames:v 1 -disposition:v attached_pic ";
// The uncompressed formats at a low rate, to keep them small.
const std::string kPcm = " -map 0:a -ar 8000 ";
const std::string kLongTitle = " -metadata 'title=A Title Of Forty-Five Characters, Cut At 30'";

struct Recipe {
    const char* name;
    std::string arguments;  // the options of this output
};

// The audio fixtures: a tagged file, a plain one, and for some formats one
// with texts beyond ASCII.
std::vector<Recipe> AudioRecipes() {
    return {
        {"cover.jpg", " -map 1:v -frames:v 1"},
        {"tagged.flac", kCover + kTags},
        {"plain.flac", kAudio},
        {"unicode.flac", kAudio + kUnicodeTags},
        {"long.flac", kAudio + kLongTitle},
        {"tagged.m4a", kCover + " -c:a aac -b:a 48k" + kTags},
        {"plain.m4a", kAudio + " -c:a aac -b:a 48k"},
        {"tagged.opus", kAudio + " -c:a libopus -b:a 24k" + kTags},
        {"plain.opus", kAudio + " -c:a libopus -b:a 24k"},
        {"tagged.ogg", kAudio + " -c:a libvorbis -q:a 0" + kTags},
        {"tagged.oga", kAudio + " -c:a flac -f ogg" + kTags},
        {"tagged.wav", kPcm + " -c:a pcm_s16le" + kTags},
        {"plain.wav", kPcm + " -c:a pcm_s16le"},
        {"tagged.aiff", kPcm + " -c:a pcm_s16be -write_id3v2 1" + kTags},
        {"tagged.wv", kPcm + " -c:a wavpack" + kTags},
        {"tagged.wma", kAudio + " -c:a wmav2 -b:a 64k" + kTags},
        {"tagged.mp3", kCover + " -c:a libmp3lame -b:a 64k -id3v2_version 3" + kTags},
        {"unicode.mp3", kAudio + " -c:a libmp3lame -b:a 64k -id3v2_version 4" + kUnicodeTags},
    };
}

// The fixtures also kept broken off early.
constexpr const char* kCutNames[] = {"tagged.flac", "tagged.m4a", "tagged.opus",
                                     "tagged.ogg",  "tagged.wav", "tagged.aiff",
                                     "tagged.wv",   "tagged.wma", "tagged.mp3"};

// A copy of the first `bytes` bytes of a fixture.
void Cut(const std::filesystem::path& folder, const std::string& from, const std::string& to,
         std::size_t bytes) {
    std::ifstream in(folder / from, std::ios::binary);
    std::string data(bytes, '\0');
    in.read(data.data(), static_cast<std::streamsize>(bytes));
    data.resize(static_cast<std::size_t>(in.gcount()));
    std::ofstream(folder / to, std::ios::binary) << data;
}

}  // namespace

const MediaFixtures& MediaFixtures::Get() {
    static const MediaFixtures fixtures;
    return fixtures;
}

MediaFixtures::MediaFixtures() {
    // One ffmpeg run writes every file: starting the program once costs far
    // less than starting it per file. They are made once per build, since
    // every test runs in a program of its own.
    std::string command = kFixtureFfmpeg + kInputs;
    for (const Recipe& recipe : AudioRecipes()) {
        command += recipe.arguments + " '" + recipe.name + "'";
    }
    folder_ = CachedFixtureFolder("audio", command + "1", [&](const std::filesystem::path& folder) {
        RunCommand("cd '" + folder.string() + "' && " + command);
        // Files broken off early: the header and part of the tags only.
        for (const char* name : kCutNames)
            Cut(folder, name, std::string("cut-") + name, 300);
        return true;
    });
    for (const Recipe& recipe : AudioRecipes()) {
        if (std::filesystem::exists(folder_ / recipe.name)) {
            names_.push_back(recipe.name);
        }
    }
    for (const char* name : kCutNames)
        names_.push_back(std::string("cut-") + name);
}

std::string MediaFixtures::Path(const std::string& name) const {
    for (const std::string& made : names_) {
        if (made == name) {
            return (folder_ / name).string();
        }
    }
    return {};
}

}  // namespace kivo::test
