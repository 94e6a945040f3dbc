#pragma once

#include <string_view>

#include "server/metadata/embedded_picture.h"
#include "server/metadata/media_property_set.h"

// Reads the tags, play time and stream values of the audio formats TagLib
// knows besides MP3: FLAC, MP4 audio (M4A), Ogg (Vorbis, Opus, FLAC, Speex),
// Monkey's Audio, WavPack, AIFF, WAV and WMA.
//
// Thread safety: reentrant; calls may run on several threads at once.
namespace kivo::metadata {

// True when `extension` (without its dot, any letter case) names one of the
// formats above.
bool IsTagLibAudioExtension(std::string_view extension);

// For a file of such an extension, adds what the file holds of: "songtitle"
// (title), "artist" (else the original artist), "album" (else the original
// album), "genre", "albumartist" and "composer" as UTF-8 texts of at most 30
// characters; "track", "date"; "duration" (whole seconds, rounded),
// "bitrate" (bits per second), "samplefreq", "audiochannels",
// "bitspersample" where the format has it, and "dlnaprofile" where one fits.
// A text that a tag holds empty is added empty. Adds nothing for a file that
// cannot be read or is not of its extension's format, and for any other
// extension. When `cover` is given, it receives the tag's picture (front
// cover first).
void ReadAudioMetadata(MediaPropertySet& set, std::string_view catalogPath,
                       std::string_view extension, EmbeddedPicture* cover = nullptr);

}  // namespace kivo::metadata
