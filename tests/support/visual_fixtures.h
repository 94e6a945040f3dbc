#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/exif_block.h"

// Tiny films, photos and the audio formats only FFmpeg reads, made once per
// build into a cache folder of the build tree (read only by the tests): ffmpeg encodes the films
// (two seconds of a 176x144 test picture at 25 frames a second with a stereo tone, the MPEG program
// stream at 352x288), libexif writes the EXIF block of the JPEG photo and libheif the HEIC photos.
//
//   tagged.<ext>  mp4 (H.264 main, AAC), m4v, mov, 3gp, mkv, webm (VP9,
//                 Opus), ts (MPEG-2, MPEG audio), m2ts (H.264, AAC), mpg,
//                 avi (MPEG-4 part 2, MP3), flv, ogv (Theora, Vorbis), wmv,
//                 each with the tags of media_fixtures.h;
//                 mka (Vorbis) and aac (ADTS, ID3v2) with them too;
//                 webp, avif: photos of the test picture
//   plain.mp4, plain.aac, plain.jpg, plain.heic: the same without tags
//   plain.dsf     one second of DSD64 stereo, written byte by byte
//   unicode.mka   the title and artist beyond ASCII of media_fixtures.h
//   rotated.mp4   tagged.mp4 shown turned by a quarter (a phone held upright)
//   exif.jpg      the photo with kExifDateTaken and orientation 6
//   exif.heic     a HEIC photo with the same EXIF block
//   cut-<name>    the first kCutBytes of a fixture, as a copy broken off
namespace kivo::test {

inline constexpr int kFilmWidth = 176;
inline constexpr int kFilmHeight = 144;
inline constexpr int kFilmSeconds = 2;
// "2019:07:14 18:30:05" in the EXIF form.
inline constexpr const char* kExifDateTaken = "2019-07-14T18:30:05";
inline constexpr int kExifOrientation = 6;
inline constexpr int kHeicWidth = 64;
inline constexpr int kHeicHeight = 48;
inline constexpr std::size_t kCutBytes = 600;

class VisualFixtures {
  public:
    // The fixtures of this program, made at the first call (any thread;
    // later calls wait for the first).
    static const VisualFixtures& Get();

    // The path of a fixture by its file name, or "" when it could not be made
    // (the test then fails on it).
    std::string Path(const std::string& name) const;
    const std::vector<std::string>& Names() const { return names_; }

  private:
    VisualFixtures();

    std::filesystem::path folder_;
    std::vector<std::string> names_;
};

}  // namespace kivo::test
