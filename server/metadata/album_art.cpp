/*
 * Decides where an item's thumbnail picture comes from and makes the thumbnail. While a file's
 * metadata is read, NoteThumbnailSource records whether its own picture will do; the folder
 * functions rank file names to find a cover instead. Later ThumbnailRequest packs an orientation
 * and a path into one text, and MakeThumbnailOf unpacks it, fetches the picture from the audio
 * tags or the file itself, and answers with a property set. The size limits are applied both when
 * noting and when reading a photo, since the file may change in between.
 */
#include "server/metadata/album_art.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "common/path_forms.h"
#include "platform/file_system.h"
#include "server/metadata/audio_reader.h"
#include "server/metadata/media_type_table.h"
#include "server/metadata/mp3_reader.h"
#include "server/metadata/thumbnail.h"

namespace kivo::metadata {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 or Latin-1 letters pass
// through untouched.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = Lower(c);
    return lower;
}

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The rank of a cover name, lower first; none for other names.
std::optional<int> CoverRank(std::string_view name) {
    // `stem` is a view into this copy, which must therefore live until the end. JPEG names rank 0
    // to 4 and PNG names 10 to 14: "Folder.JPG" gives 1, "AlbumArt_Large.jpg" 3 and "cover.png"
    // 10, so a JPEG of the lowest kind still beats the best PNG.
    const std::string lower = LowerCase(name);
    std::string_view stem;
    int format = 0;
    if (EndsWith(lower, ".jpg")) {
        stem = std::string_view(lower).substr(0, lower.size() - 4);
    } else if (EndsWith(lower, ".jpeg")) {
        stem = std::string_view(lower).substr(0, lower.size() - 5);
    } else if (EndsWith(lower, ".png")) {
        stem = std::string_view(lower).substr(0, lower.size() - 4);
        format = 1;
    } else {
        return std::nullopt;
    }
    int kind;
    if (stem == "cover")
        kind = 0;
    else if (stem == "folder")
        kind = 1;
    else if (stem == "front")
        kind = 2;
    else if (stem.substr(0, 8) == "albumart")
        kind = EndsWith(stem, "large") ? 3 : 4;
    else
        return std::nullopt;
    // JPEG covers first, which every player can show.
    return format * 10 + kind;
}

// The file's bytes if it holds at most `limit` of them.
std::optional<std::string> ReadWhole(std::string_view catalogPath, std::size_t limit) {
    platform::UniqueFd file(platform::OpenForReading(common::ToFileSystemForm(catalogPath)));
    if (!file.valid())
        return std::nullopt;
    std::string bytes;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t length = ::read(file.get(), chunk, sizeof chunk);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0)
            return std::nullopt;
        if (length == 0)
            return bytes;
        // Tested before appending, so the text never grows past the limit. A file that is too
        // large is refused whole, as a picture cut short would be of no use.
        if (bytes.size() + static_cast<std::size_t>(length) > limit)
            return std::nullopt;
        bytes.append(chunk, static_cast<std::size_t>(length));
    }
}

}  // namespace

bool HasThumbnailDecoder(std::string_view mimeType) {
    static constexpr std::string_view kDecoded[] = {"image/jpeg", "image/png",  "image/webp",
                                                    "image/heic", "image/heif", "image/avif"};
    return std::find(std::begin(kDecoded), std::end(kDecoded), mimeType) != std::end(kDecoded);
}

void NoteThumbnailSource(MediaPropertySet& set, const EmbeddedPicture* cover) {
    const ThumbnailLimits limits;
    // A cover with bytes settles the matter: if it is too large or of an unknown format, nothing
    // is noted and the file itself is not considered.
    if (cover != nullptr && !cover->bytes.empty()) {
        if (cover->bytes.size() <= limits.maxInputBytes &&
            SniffPicture(cover->bytes) != PictureFormat::kUnknown)
            set.AddNumber(keys::kThumbnail, kThumbnailOwnPicture);
        return;
    }
    const std::string mimeType = set.GetText(keys::kMimeType);
    if (!HasThumbnailDecoder(mimeType))
        return;
    // A missing width or height reads as -1 and fails the test. The product is taken in 64 bits:
    // 60000 x 60000 is 3,600,000,000, which 32 signed bits cannot hold. An unknown file size (-1)
    // passes, and ReadWhole applies that limit later.
    const int64_t width = set.GetNumber(keys::kWidth, -1);
    const int64_t height = set.GetNumber(keys::kHeight, -1);
    if (width > 0 && height > 0 && static_cast<uint64_t>(width * height) <= limits.maxPixels &&
        set.GetNumber64(keys::kFileSize, -1) <= static_cast<int64_t>(limits.maxInputBytes))
        set.AddNumber(keys::kThumbnail, kThumbnailOwnPicture);
}

bool IsFolderCoverName(std::string_view name) {
    return CoverRank(name).has_value();
}

std::optional<std::string> ChooseFolderCover(const std::vector<std::string>& names) {
    const std::string* best = nullptr;
    int bestRank = 0;
    for (const std::string& name : names) {
        const std::optional<int> rank = CoverRank(name);
        if (!rank)
            continue;
        // The byte comparison breaks ties, so the choice does not depend on the order of the
        // listing: "Cover.jpg" and "cover.jpg" both rank 0, and the capital letter wins.
        if (best == nullptr || *rank < bestRank || (*rank == bestRank && name < *best)) {
            best = &name;
            bestRank = *rank;
        }
    }
    if (best == nullptr)
        return std::nullopt;
    return *best;
}

// The number comes first and the reader splits at the first line feed, so a path that contains
// line feeds itself needs no escaping.
std::string ThumbnailRequest(std::string_view catalogPath, int32_t orientation) {
    std::string request = std::to_string(orientation);
    request += '\n';
    request += catalogPath;
    return request;
}

MediaPropertySet MakeThumbnailOf(std::string_view request) {
    MediaPropertySet answer;
    // The answer starts as "no thumbnail", so each early return below already carries a valid
    // reply.
    answer.AddNumber(keys::kThumbnail, kThumbnailNone);
    const std::size_t feed = request.find('\n');
    int32_t orientation = 1;
    if (feed == std::string_view::npos ||
        std::from_chars(request.data(), request.data() + feed, orientation).ec != std::errc())
        return answer;
    const std::string_view path = request.substr(feed + 1);

    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder name: "/a.b/c" has no extension,
    // "/a.b/c.flac" has "flac".
    const std::string_view extension =
        dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
            ? std::string_view()
            : path.substr(dot + 1);
    const std::string mimeType(MediaTypeTable::LookupMimeType("." + std::string(extension)));
    std::optional<std::string> picture;
    if (mimeType == "audio/mpeg" || IsTagLibAudioExtension(extension)) {
        // The readers fill a whole property set, but just the cover is wanted here, so the rest is
        // thrown away.
        MediaPropertySet ignored;
        EmbeddedPicture cover;
        if (mimeType == "audio/mpeg")
            ReadMp3Metadata(ignored, path, &cover);
        else
            ReadAudioMetadata(ignored, path, extension, &cover);
        picture = std::move(cover.bytes);
        // The requested orientation describes a photo and is not applied to a cover from tags.
        orientation = 1;
    } else {
        picture = ReadWhole(path, ThumbnailLimits{}.maxInputBytes);
    }
    if (!picture || picture->empty())
        return answer;
    const std::optional<std::string> thumbnail = MakeThumbnail(*picture, orientation);
    if (!thumbnail)
        return answer;
    answer.AddNumber(keys::kThumbnail, kThumbnailOwnPicture);
    answer.Add(keys::kThumbnailJpeg, thumbnail->data(), thumbnail->size());
    return answer;
}

}  // namespace kivo::metadata
