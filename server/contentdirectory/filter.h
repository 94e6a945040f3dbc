#pragma once

// The Browse Filter argument, reduced to a mask of the optional DIDL-Lite
// properties to write. Pure; callable from any thread.

#include <cstdint>
#include <string_view>

namespace kivo::contentdirectory {

using FilterMask = uint32_t;

// One bit per optional property; a property outside the mask is not written.
inline constexpr FilterMask kFilterCreator = 0x0001;
inline constexpr FilterMask kFilterRes = 0x0002;
inline constexpr FilterMask kFilterResolution = 0x0004;
inline constexpr FilterMask kFilterDuration = 0x0008;
inline constexpr FilterMask kFilterBitrate = 0x0010;
inline constexpr FilterMask kFilterColorDepth = 0x0020;
inline constexpr FilterMask kFilterSize = 0x0040;
inline constexpr FilterMask kFilterChildCount = 0x0080;
inline constexpr FilterMask kFilterSearchable = 0x0100;
inline constexpr FilterMask kFilterAlbum = 0x0200;
inline constexpr FilterMask kFilterGenre = 0x0400;
inline constexpr FilterMask kFilterBitsPerSample = 0x0800;
inline constexpr FilterMask kFilterSampleFrequency = 0x1000;
inline constexpr FilterMask kFilterAudioChannels = 0x2000;
inline constexpr FilterMask kFilterProtection = 0x4000;
inline constexpr FilterMask kFilterDate = 0x8000;          // dc:date
inline constexpr FilterMask kFilterArtist = 0x10000;       // upnp:artist
inline constexpr FilterMask kFilterAuthor = 0x20000;       // upnp:author
inline constexpr FilterMask kFilterTrackNumber = 0x40000;  // upnp:originalTrackNumber
inline constexpr FilterMask kFilterAlbumArt = 0x80000;     // upnp:albumArtURI
inline constexpr FilterMask kFilterAll = 0xFFFFF;

// The mask of a Filter text: every bit for a text beginning with "*";
// otherwise the union of the entries recognised by their beginning, without
// regard to letter case ("upnp:albumArtURI" turns on upnp:album as well as
// itself, any "res@" entry turns on res as well as its attribute).
FilterMask ParseFilter(std::string_view filter);

}  // namespace kivo::contentdirectory
