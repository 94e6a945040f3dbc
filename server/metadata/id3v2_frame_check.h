#pragma once

#include <cstdint>

#include "server/metadata/cached_file.h"

// Internal to the MP3 reader. id3lib cannot inflate an ID3v2.3 frame flagged
// as compressed without freeing memory it never allocated (its inflating
// reader mixes up 32- and 64-bit sizes), so one such file, sound or hostile,
// would bring the whole server down. Tags holding such frames are found
// before id3lib sees them.
namespace kivo::metadata::detail {

// How many bytes at the start of the file id3lib must not see: 0 when the
// leading ID3v2.2/2.3 tags (if any) are safe for it to parse, else the
// offset just past the last unsafe one. A tag is unsafe when one of its
// frames, however the extended header and unsynchronisation are read, is
// flagged as compressed. The bytes
// after the hidden tags are what id3lib would have read after a good tag, so
// the MPEG header summary and the trailing tags come out the same.
uint64_t UnsafeLeadingTagBytes(CachedFile& file);

}  // namespace kivo::metadata::detail
