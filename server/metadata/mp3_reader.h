#pragma once

#include <string_view>

#include "server/metadata/embedded_picture.h"
#include "server/metadata/media_property_set.h"
#include "server/metadata/tag_texts.h"

// Reads an MP3 file's tags (ID3v2.2 to 2.4, ID3v1, APE) through TagLib and
// its first MPEG audio frame header.
//
// Thread safety: reentrant; calls may run on several threads at once (each
// has its own TagLib objects over its own stream).
namespace kivo::metadata {

// Adds "album" (TALB, else TOAL), "songtitle" (TIT2), "artist" (TPE1, else
// TOPE) as UTF-8 texts of at most 30 characters; "genre" (TCON), "track"
// (TRCK), "date" (TDRC), "albumartist" (TPE2) and "composer" (TCOM). An
// ID3v1 field stands in for the first choice of ID3v2 frames it matches
// when the ID3v2 tag lacks that frame. A frame counts as found when it is
// there, even with an empty text; the second choice is then not consulted.
//
// When a valid MPEG frame header is found (the first byte 0xFF behind the
// leading ID3v2 tags), adds "bitrate" (of that first frame), "duration" (the
// audio between the tags over the first frame's byte rate, or the Xing
// average's, rounded to whole seconds), "samplefreq", "audiochannels" and
// "dlnaprofile". Reports nothing; a file that cannot be read adds nothing.
// When `cover` is given, it receives the tag's picture (front cover first).
void ReadMp3Metadata(MediaPropertySet& set, std::string_view catalogPath,
                     EmbeddedPicture* cover = nullptr);

}  // namespace kivo::metadata
