#pragma once

#include <string_view>

#include "server/metadata/media_property_set.h"

// Reads the play time, picture size, bit rate and sound of films, through
// FFmpeg's container readers (libavformat): MP4, QuickTime, 3GP, Matroska,
// WebM, MPEG program and transport streams, AVI, ASF/WMV, Ogg video and FLV;
// and the audio formats no tag library reads (ADTS AAC, Matroska audio,
// DSD), with their tags.
//
// Only the container's headers are read where they state the streams; a
// transport or program stream, which has none, is read from its first
// packets, bounded in bytes and time. Nothing else of the file is decoded.
//
// Thread safety: reentrant; calls may run on several threads at once.
namespace kivo::metadata {

// Bytes FFmpeg may read of one file, and how long it may take, before the
// reader gives up on it (the extractor's own bounds are wider).
inline constexpr std::size_t kMaxVideoProbeBytes = 16u << 20;
inline constexpr int kMaxVideoProbeMilliseconds = 3000;

// True when `extension` (without its dot, any letter case) is read here.
bool IsVideoReaderExtension(std::string_view extension);

// For a file of such an extension, adds "duration" (whole seconds,
// rounded), "bitrate" (bits per second of the whole file), "width" and
// "height" (of the picture as it is shown: a film recorded turned by a
// quarter gives its size turned likewise), "orientation" (1, 3, 6 or 8 as
// for photos, where there is a picture), "audiochannels", "samplefreq" and
// "dlnaprofile" where one fits; for the audio formats also the tag texts, as
// ReadAudioMetadata adds them. Adds what it found of a damaged or cut file,
// nothing of one FFmpeg cannot read, and nothing when FFmpeg's libraries are
// not installed.
void ReadVideoMetadata(MediaPropertySet& set, std::string_view catalogPath,
                       std::string_view extension);

}  // namespace kivo::metadata
