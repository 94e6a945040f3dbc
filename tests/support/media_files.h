#pragma once

#include <cstddef>
#include <string>

// Small but well-formed media files for tests and benchmarks, so that none
// needs sample files: the headers the readers look at, padded to the size
// asked for, written byte by byte; and short clips encoded by ffmpeg.
namespace kivo::test {

// A baseline JPEG: SOI, a JFIF APP0 segment and an SOF0 frame header of the
// given size, then filler bytes up to totalSize (at least the header's size).
std::string JpegBytes(int width, int height, std::size_t totalSize);

// A PNG: signature and an IHDR chunk (8-bit RGB) with a correct CRC, then an
// IEND chunk and filler bytes up to totalSize.
std::string PngBytes(int width, int height, std::size_t totalSize);

struct Id3Texts {
    std::string title;    // TIT2, left out when empty
    std::string artist;   // TPE1, left out when empty
    std::string album;    // TALB, left out when empty
    std::string genre{};  // TCON, left out when empty
};

// An MP3: an ID3v2.3 tag with the given texts (no tag at all when all are
// empty), then `frames` MPEG-1 Layer III frames of 128 kbit/s, 44100 Hz,
// joint stereo (417 bytes each, about 26 ms).
std::string Mp3Bytes(const Id3Texts& texts, int frames);

// A file ffmpeg encodes from its own test sources (a test picture and a tone,
// one second) with the given output options, in the format of the extension
// ("mp4", "opus"); "" when ffmpeg fails. It reads and writes local files only,
// and encodes each file once per build (tests/support/fixture_cache.h).
std::string MakeWithFfmpeg(const std::string& outputOptions, const std::string& extension);

// Writes bytes to a path (parents must exist); false on failure.
bool WriteBytes(const std::string& path, const std::string& bytes);

}  // namespace kivo::test
