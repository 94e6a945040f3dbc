#pragma once

#include <string>

// EXIF blocks for photo fixtures, written by libexif; for the tests and the
// benchmarks alike, so it needs nothing of GoogleTest.
namespace kivo::test {

// An EXIF block as a JPEG APP1 segment carries it ("Exif\0\0" and the TIFF
// structure), made by libexif: the date taken ("YYYY:MM:DD HH:MM:SS") and,
// when above 0, the orientation.
std::string MakeExifBlock(const std::string& exifDateTaken, int orientation);

// A JPEG file's bytes with an APP1 segment holding the block right after its
// start-of-image marker.
std::string WithExifSegment(const std::string& jpeg, const std::string& exifBlock);

}  // namespace kivo::test
