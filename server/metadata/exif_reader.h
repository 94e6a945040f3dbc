#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/metadata/media_property_set.h"

// What a photo's EXIF block says of the moment it was taken and of the way
// it must be turned to stand upright, through libexif.
//
// Thread safety: reentrant.
namespace kivo::metadata {

// An EXIF date and time ("2019:07:14 18:30:05") as a DIDL date
// ("2019-07-14T18:30:05"), or the date alone when the time is not a valid
// one; "" when the date is not (blanks, zeros, a month 13).
std::string ExifDateText(std::string_view exifDateTime);

// Adds "date" (the time the photo was taken, else digitized, else last
// changed) and, with `withOrientation`, "orientation" (1 to 8) from an EXIF
// block: the bytes of a JPEG APP1 segment behind its length, "Exif\0\0"
// followed by the TIFF structure. A block that does not parse adds nothing.
void AddExifValues(MediaPropertySet& set, std::string_view block, bool withOrientation);

}  // namespace kivo::metadata
