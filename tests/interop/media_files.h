#pragma once

#include <string>

// Small media files made by the test, so the interop tests need no sample
// files: an MP3 with an ID3v2.3 tag in front of a run of silent MPEG-1 Layer
// III frames and a baseline JPEG header of a given size, written byte by
// byte, and short clips encoded by ffmpeg.
namespace kivo::test {

struct Id3Texts {
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
};

// ID3v2.3 tag (TIT2, TPE1, TALB, TCON in ISO-8859-1) followed by `frames`
// 128 kbit/s 44.1 kHz stereo frames.
std::string MakeMp3(const Id3Texts& tag, int frames);

// SOI, JFIF APP0, SOF0 with the given size (one component), EOI.
std::string MakeJpeg(int width, int height);

// A file ffmpeg encodes from its own test sources with the given output
// options, in the format of the extension ("mp4", "opus"); "" when ffmpeg
// fails. Run inside the test's network namespace like everything else.
std::string MakeWithFfmpeg(const std::string& outputOptions, const std::string& extension);

}  // namespace kivo::test
