#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Thumbnails: a small JPEG of a picture (an album cover, a photo) for the
// players' lists, as the DLNA guidelines' JPEG_TN profile wants it (baseline,
// JFIF, at most 160 by 160 pixels). The picture is fitted inside the square
// with its aspect kept and never enlarged.
//
// The picture may come from anywhere (a tag, a file someone dropped into a
// share), so every step is bounded: the bytes looked at, the pixels of the
// picture, the memory the decoder takes and the scans of a progressive JPEG.
// A picture beyond a bound, or one that does not decode, gives no thumbnail.
// Rows are scaled as they are decoded, so a large JPEG, PNG or WebP picture
// never lies whole in memory (JPEGs are also decoded at a fraction of their
// size by the decoder's DCT scaling, WebPs scaled by libwebp as it decodes);
// a HEIF picture is decoded whole by libheif, or its own stored thumbnail
// when that is large enough.
//
// Thread safety: pure functions; any thread.
namespace kivo::metadata {

// The longest side of a thumbnail.
inline constexpr int kThumbnailSize = 160;

struct ThumbnailLimits {
    std::size_t maxInputBytes = 32u << 20;     // of the encoded picture
    uint64_t maxPixels = 100'000'000;          // width times height of the picture
    std::size_t maxDecoderMemory = 96u << 20;  // what the decoder may allocate
    int maxScans = 200;                        // of a progressive JPEG
};

enum class PictureFormat { kUnknown, kJpeg, kPng, kWebp, kHeif };

// The format the bytes begin with (their signature).
PictureFormat SniffPicture(std::string_view bytes);

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size of the thumbnail of a picture of that size shown upright after
// the EXIF orientation (1 to 8; 5 to 8 swap the sides; anything else is 1):
// the longer side kThumbnailSize (or the picture's own size when it is
// smaller), the other in proportion, at least 1. {0, 0} for a picture
// without pixels.
PictureSize ThumbnailSizeOf(int width, int height, int orientation = 1);

// The thumbnail of an encoded JPEG, PNG, WebP or HEIF (HEIC, AVIF) picture,
// turned upright after the EXIF orientation; none when the picture cannot
// be made into one. A HEIF picture is turned by the file's own boxes as it
// is decoded (webp_heif_pictures.h), so `orientation` does not apply to it.
std::optional<std::string> MakeThumbnail(std::string_view picture, int orientation = 1,
                                         const ThumbnailLimits& limits = {});

}  // namespace kivo::metadata
