#pragma once

#include <cstdint>
#include <string>

// The DLNA media profile of a file: the name players look for in the
// DLNA.ORG_PN field of protocolInfo ("MP3", "AAC_ISO_320", "JPEG_SM",
// "AVC_MP4_MP_SD_AAC_MULT5", ...). Readers describe the streams they found;
// this one function decides which profile, if any, the file conforms to.
//
// Thread safety: pure function, any thread.
namespace kivo::metadata {

// How the streams are packed in the file.
enum class MediaContainer : uint8_t {
    kUnknown,
    kMp3,                // MPEG audio frames, with or without ID3 tags
    kAdts,               // raw AAC in ADTS frames
    kMp4,                // ISO base media (MP4, M4A, M4V, MOV)
    kAsf,                // WMA, WMV, ASF
    kLpcm,               // raw 16-bit big-endian samples
    kMpegPs,             // MPEG program stream (MPG, VOB)
    kMpegTs,             // MPEG transport stream, 188-byte packets
    kMpegTsTimestamped,  // MPEG transport stream, 192-byte packets
    kJpeg,
    kPng,
    kGif,
    kOther,  // a container no DLNA profile is defined for (Matroska, Ogg, FLAC...)
};

enum class AudioCodec : uint8_t {
    kNone,
    kOther,
    kMp3,
    kMp2,
    kAac,
    kHeAac,
    kAc3,
    kLpcm,
    kWma,
    kWmaPro
};

enum class VideoCodec : uint8_t { kNone, kOther, kMpeg1, kMpeg2, kMpeg4Part2, kH264 };

// The coding profile of the video stream, where the codec has one.
enum class VideoProfile : uint8_t {
    kUnknown,
    kBaseline,  // H.264 (constrained) baseline
    kMain,      // H.264 main, MPEG-2 main
    kHigh,      // H.264 high and above
    kSimple,    // MPEG-4 part 2 simple
    kAdvancedSimple,
};

// What the readers learned about a file's streams. Numbers are -1 when not
// known; a profile whose limits depend on an unknown number is not given.
struct DlnaStreamValues {
    MediaContainer container = MediaContainer::kUnknown;
    AudioCodec audio = AudioCodec::kNone;
    VideoCodec video = VideoCodec::kNone;
    VideoProfile videoProfile = VideoProfile::kUnknown;
    int32_t width = -1;  // pixels of the picture or of the coded video
    int32_t height = -1;
    int32_t frameRateMilli = -1;  // video frames per 1000 seconds (25 fps: 25000)
    int32_t sampleRate = -1;      // Hz
    int32_t channels = -1;
    int32_t bitsPerSample = -1;
    int32_t audioBitrate = -1;  // bits per second of the audio stream
};

// The profile name, or "" when the values fit no profile this server knows
// (Matroska, Ogg, FLAC...) or the values needed to tell are missing.
std::string DlnaProfileName(const DlnaStreamValues& values);

}  // namespace kivo::metadata
