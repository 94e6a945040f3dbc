#pragma once

#include <map>
#include <string>

#include "server/metadata/cached_file.h"

// Internal to the MP3 reader. id3lib reads ID3v1, ID3v2.2 and ID3v2.3 but
// passes over an ID3v2.4 tag without a single frame, and v2.4 is what many
// current taggers write. This reads the text frames of a leading v2.4 tag.
namespace kivo::metadata::detail {

// Frame id -> payload (the text encoding byte and the text bytes, with
// unsynchronisation undone) of the first frame of each id among TALB, TOAL,
// TIT2, TPE1 and TOPE in the ID3v2.4 tag at the start of the file. Empty when
// the file does not start with a v2.4 tag (or is not open).
std::map<std::string, std::string> ReadId3v24TextFrames(CachedFile& file);

}  // namespace kivo::metadata::detail
