#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"  // RunCommand, for the fixture makers
#include "tests/support/temp_dir.h"

// Tiny media files of today's formats (fractions of a second, a few
// kilobytes each), made by ffmpeg once per build into a cache folder of the
// build tree (tests/support/fixture_cache.h; read only by the tests). Each tagged file carries the
// texts below; each "plain" file carries none; each "cut" file is the first
// part of a tagged one, as a copy broken off would be.
namespace kivo::test {

// The tags of every "tagged.*" file.
inline constexpr const char* kFixtureTitle = "Fixture Title";
inline constexpr const char* kFixtureArtist = "Fixture Artist";
inline constexpr const char* kFixtureAlbum = "Fixture Album";
inline constexpr const char* kFixtureGenre = "Jazz";
inline constexpr int kFixtureTrack = 3;
inline constexpr const char* kFixtureDate = "2004-05-06";
inline constexpr const char* kFixtureAlbumArtist = "Fixture Band";
inline constexpr const char* kFixtureComposer = "Fixture Composer";
// The title and artist of every "unicode.*" file (UTF-8).
inline constexpr const char* kFixtureUnicodeTitle =
    "Caf\xC3\xA9 \xC3\x9C\x62\x65r \xE6\x97\xA5\xE6\x9C\xAC";
inline constexpr const char* kFixtureUnicodeArtist = "Mot\xC3\xB6rhead \xE2\x82\xAC";

// The start of every ffmpeg command the fixture makers run. ffmpeg reads and
// writes local files only: no protocol that could open a socket is allowed,
// whatever namespace the test runs in.
inline const std::string kFixtureFfmpeg =
    "ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file,pipe ";

// ffmpeg's options giving a file this title and artist and the other fixture
// tags above.
std::string FixtureTags(const char* title, const char* artist);

class MediaFixtures {
  public:
    // The fixtures of this program, made at the first call (any thread;
    // later calls wait for the first).
    static const MediaFixtures& Get();

    // The path of a fixture by its file name ("tagged.flac"), or "" when it
    // could not be made (the tool is missing: the test then fails on it).
    std::string Path(const std::string& name) const;

    // Names of the fixtures that were made.
    const std::vector<std::string>& Names() const { return names_; }

    // Where they are.
    std::string Folder() const { return folder_.string(); }

  private:
    MediaFixtures();

    std::filesystem::path folder_;
    std::vector<std::string> names_;
};

}  // namespace kivo::test
