#include "server/metadata/media_type_table.h"

#include <array>
#include <string>

namespace kivo::metadata {

namespace {

// Search order matters: the first matching row wins. The odd rows are kept as
// players have always seen them: ".avi" answers with an audio MIME type but a
// video class, and ".dvr-ms" has neither MIME type nor protocolInfo.
constexpr std::array<MediaTypeRow, 21> kRows{{
    {".avi", "audio/avi", "http-get:*:audio/avi:*", kClassCodeVideoItem},
    {".mp3", "audio/mpeg", "http-get:*:audio/mpeg:*", kClassCodeAudioItem},
    {".wma", "audio/x-ms-wma", "http-get:*:audio/x-ms-wma:*", kClassCodeAudioItem},
    {".wav", "audio/wav", "http-get:*:audio/wav:*", kClassCodeAudioItem},
    {".lpcm", "audio/lpcm", "http-get:*:audio/lpcm:*", kClassCodeAudioItem},
    {".ogg", "audio/x-ogg", "http-get:*:audio/x-ogg:*", kClassCodeAudioItem},
    {".asf", "video/x-ms-asf", "http-get:*:video/x-ms-asf:*", kClassCodeVideoItem},
    {".wmv", "video/x-ms-wmv", "http-get:*:video/x-ms-wmv:*", kClassCodeVideoItem},
    {".mpeg2", "video/mpeg2", "http-get:*:video/mpeg2:*", kClassCodeVideoItem},
    {".mp4", "video/MP4V-ES", "http-get:*:video/MP4V-ES:*", kClassCodeVideoItem},
    {".mov", "video/quicktime", "http-get:*:video/quicktime:*", kClassCodeVideoItem},
    {".png", "image/png", "http-get:*:image/png:*", kClassCodeImageItem},
    {".tif", "image/tiff", "http-get:*:image/tiff:*", kClassCodeImageItem},
    {".gif", "image/gif", "http-get:*:image/gif:*", kClassCodeImageItem},
    {".jpg", "image/jpeg", "http-get:*:image/jpeg:*", kClassCodeImageItem},
    {".jpeg", "image/jpeg", "http-get:*:image/jpeg:*", kClassCodeImageItem},
    {".bmp", "image/bmp", "http-get:*:image/bmp:*", kClassCodeImageItem},
    {".m3u", "audio/x-mpegurl", "http-get:*:audio/x-mpegurl:*", kClassCodePlaylistContainer},
    {".asx", "audio/x-ms-asx", "http-get:*:audio/x-ms-asx:*", kClassCodePlaylistContainer},
    {".txt", "text/plain", "http-get:*:text/plain:*", kClassCodeItem},
    {".dvr-ms", "", "", kClassCodeVideoItem},
}};

// Longest search key, dot included.
constexpr std::size_t kMaxKeyLength = 9;

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::span<const MediaTypeRow> MediaTypeTable::Rows() {
    return kRows;
}

std::optional<std::size_t> MediaTypeTable::FindMediaType(std::string_view extension) {
    // Callers pass C-string texts too; the key ends at a NUL as it would there.
    extension = extension.substr(0, extension.find('\0'));
    std::string key;
    if (extension.empty() || extension.front() != '.') {
        key.push_back('.');
    }
    key.append(extension.substr(0, kMaxKeyLength));
    if (key.size() > kMaxKeyLength) {
        key.resize(kMaxKeyLength);
    }
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (EqualsIgnoringCase(key, kRows[i].extension)) {
            return i;
        }
    }
    return std::nullopt;
}

std::string_view MediaTypeTable::LookupMimeType(std::string_view extension) {
    const auto row = FindMediaType(extension);
    return row ? kRows[*row].mimeType : kDefaultMimeType;
}

std::string_view MediaTypeTable::LookupProtocolInfo(std::string_view extension) {
    const auto row = FindMediaType(extension);
    return row ? kRows[*row].protocolInfo : kDefaultProtocolInfo;
}

uint32_t MediaTypeTable::LookupClassCode(std::string_view extension) {
    const auto row = FindMediaType(extension);
    return row ? kRows[*row].classCode : kDefaultClassCode;
}

}  // namespace kivo::metadata
