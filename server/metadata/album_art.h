#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/metadata/embedded_picture.h"
#include "server/metadata/media_property_set.h"

// Album art and photo thumbnails, as far as reading files goes: which files
// have a picture a thumbnail can be made of (noted in the pass, when the
// file is read anyway), which file of a folder is its cover, and the making
// of one thumbnail in an extractor process (the server asks for it when a
// player first fetches it).
//
// Thread safety: pure functions; any thread.
namespace kivo::metadata {

// Values of keys::kThumbnail: where the picture of an item's thumbnail is.
inline constexpr int32_t kThumbnailNone = 0;
// The file itself: the cover in an audio file's tags, or the photo.
inline constexpr int32_t kThumbnailOwnPicture = 1;
// The cover file of the item's folder (see ChooseFolderCover).
inline constexpr int32_t kThumbnailFolderCover = 2;

// Adds keys::kThumbnail = kThumbnailOwnPicture for a file whose cover (from
// its tags; none for a file without one) or whose own picture (a photo the
// thumbnail maker decodes, of a known size within the thumbnail bounds) can
// be made into a thumbnail. Adds nothing otherwise.
void NoteThumbnailSource(MediaPropertySet& set, const EmbeddedPicture* cover);

// True for the MIME types of the photos the thumbnail maker decodes: JPEG,
// PNG, WebP and the HEIF kinds (HEIC, HEIF, AVIF).
bool HasThumbnailDecoder(std::string_view mimeType);

// The cover among the names of a folder's files: cover, folder, front (with
// .jpg, .jpeg or .png) or AlbumArt*.jpg / AlbumArt*.png, any letter case;
// JPEG before PNG, then in that order of names (a "Large" AlbumArt before
// the others), then the lowest name byte for byte. None when no name fits.
std::optional<std::string> ChooseFolderCover(const std::vector<std::string>& names);

// True for a name ChooseFolderCover could choose.
bool IsFolderCoverName(std::string_view name);

// The request text of one thumbnail for an extractor: the file (catalog
// form) whose picture is wanted and the EXIF orientation to turn it by.
std::string ThumbnailRequest(std::string_view catalogPath, int32_t orientation);

// The answer to a request: keys::kThumbnail 1 and keys::kThumbnailJpeg with
// the JPEG when a thumbnail was made, keys::kThumbnail 0 when the file has no
// picture that makes one. The picture is an audio file's cover (for the
// audio extensions) or the file itself (read up to the thumbnail bound).
MediaPropertySet MakeThumbnailOf(std::string_view request);

}  // namespace kivo::metadata
