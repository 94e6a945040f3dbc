#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "server/metadata/thumbnail.h"

// Internal to the thumbnail maker: WebP pictures decoded with libwebp, HEIF
// pictures (HEIC, AVIF) with libheif, each scaled to the thumbnail size of
// the picture as it is shown, as RGB rows top to bottom. Within the same
// bounds as JPEG and PNG: the bytes, the pixels, and what the decoder takes
// in memory, which for these decoders is told in advance from the picture's
// size and kind, since neither lets its allocations be capped.
//
// libheif turns and mirrors the picture as the file asks (its irot and imir
// boxes): the result is upright already, and an EXIF orientation a HEIF
// file also carries says the same turn again, so it must not be applied.
// libheif is opened at the first HEIF picture (heif_calls.h).
//
// Thread safety: pure functions; any thread.
namespace kivo::metadata::detail {

struct ScaledPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // three bytes a pixel
};

std::optional<ScaledPicture> ScaleWebp(std::string_view bytes, const ThumbnailLimits& limits);
std::optional<ScaledPicture> ScaleHeif(std::string_view bytes, const ThumbnailLimits& limits);

// A HEIF file's signature: an ftyp box naming a HEIF brand (HEIC, HEIF
// still pictures, AVIF).
bool IsHeif(std::string_view bytes);
// A WebP file's: a RIFF header of the WEBP form.
bool IsWebp(std::string_view bytes);

}  // namespace kivo::metadata::detail
