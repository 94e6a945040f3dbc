/*
 * Classifies files by extension with a linear search through one constant table. FindMediaType
 * turns the extension into a search key and returns the index of the first equal row; the three
 * Lookup methods call it and pick one column of that row, or a default when there is no match. The
 * text views they return refer to string literals, so they stay valid for the whole run. Nothing
 * here changes at run time, so the calls can come in any order.
 */
#include "server/metadata/media_type_table.h"

#include <array>
#include <string>

namespace kivo::metadata {

namespace {

// Search order matters: the first matching row wins, and stored catalogs
// and players rely on the place of every row, so rows are only ever added at
// the end. ".dvr-ms" keeps having neither MIME type nor protocolInfo. The
// rows after it describe the formats of today with the MIME types players
// match their lists against (audio/flac, video/x-matroska, image/webp...).
// Playlist formats take the class of ".m3u"; subtitles are plain items.
constexpr std::array kRows{
    MediaTypeRow{".avi", "video/x-msvideo", "http-get:*:video/x-msvideo:*", kClassCodeVideoItem},
    MediaTypeRow{".mp3", "audio/mpeg", "http-get:*:audio/mpeg:*", kClassCodeAudioItem},
    MediaTypeRow{".wma", "audio/x-ms-wma", "http-get:*:audio/x-ms-wma:*", kClassCodeAudioItem},
    MediaTypeRow{".wav", "audio/wav", "http-get:*:audio/wav:*", kClassCodeAudioItem},
    MediaTypeRow{".lpcm", "audio/lpcm", "http-get:*:audio/lpcm:*", kClassCodeAudioItem},
    MediaTypeRow{".ogg", "audio/x-ogg", "http-get:*:audio/x-ogg:*", kClassCodeAudioItem},
    MediaTypeRow{".asf", "video/x-ms-asf", "http-get:*:video/x-ms-asf:*", kClassCodeVideoItem},
    MediaTypeRow{".wmv", "video/x-ms-wmv", "http-get:*:video/x-ms-wmv:*", kClassCodeVideoItem},
    MediaTypeRow{".mpeg2", "video/mpeg2", "http-get:*:video/mpeg2:*", kClassCodeVideoItem},
    MediaTypeRow{".mp4", "video/mp4", "http-get:*:video/mp4:*", kClassCodeVideoItem},
    MediaTypeRow{".mov", "video/quicktime", "http-get:*:video/quicktime:*", kClassCodeVideoItem},
    MediaTypeRow{".png", "image/png", "http-get:*:image/png:*", kClassCodeImageItem},
    MediaTypeRow{".tif", "image/tiff", "http-get:*:image/tiff:*", kClassCodeImageItem},
    MediaTypeRow{".gif", "image/gif", "http-get:*:image/gif:*", kClassCodeImageItem},
    MediaTypeRow{".jpg", "image/jpeg", "http-get:*:image/jpeg:*", kClassCodeImageItem},
    MediaTypeRow{".jpeg", "image/jpeg", "http-get:*:image/jpeg:*", kClassCodeImageItem},
    MediaTypeRow{".bmp", "image/bmp", "http-get:*:image/bmp:*", kClassCodeImageItem},
    MediaTypeRow{".m3u", "audio/x-mpegurl", "http-get:*:audio/x-mpegurl:*",
                 kClassCodePlaylistContainer},
    MediaTypeRow{".asx", "audio/x-ms-asx", "http-get:*:audio/x-ms-asx:*",
                 kClassCodePlaylistContainer},
    MediaTypeRow{".txt", "text/plain", "http-get:*:text/plain:*", kClassCodeItem},
    MediaTypeRow{".dvr-ms", "", "", kClassCodeVideoItem},
    // Audio.
    MediaTypeRow{".flac", "audio/flac", "http-get:*:audio/flac:*", kClassCodeAudioItem},
    MediaTypeRow{".m4a", "audio/mp4", "http-get:*:audio/mp4:*", kClassCodeAudioItem},
    MediaTypeRow{".aac", "audio/aac", "http-get:*:audio/aac:*", kClassCodeAudioItem},
    MediaTypeRow{".opus", "audio/ogg", "http-get:*:audio/ogg:*", kClassCodeAudioItem},
    MediaTypeRow{".oga", "audio/ogg", "http-get:*:audio/ogg:*", kClassCodeAudioItem},
    MediaTypeRow{".mka", "audio/x-matroska", "http-get:*:audio/x-matroska:*", kClassCodeAudioItem},
    MediaTypeRow{".ape", "audio/x-ape", "http-get:*:audio/x-ape:*", kClassCodeAudioItem},
    MediaTypeRow{".wv", "audio/x-wavpack", "http-get:*:audio/x-wavpack:*", kClassCodeAudioItem},
    MediaTypeRow{".aiff", "audio/x-aiff", "http-get:*:audio/x-aiff:*", kClassCodeAudioItem},
    MediaTypeRow{".aif", "audio/x-aiff", "http-get:*:audio/x-aiff:*", kClassCodeAudioItem},
    MediaTypeRow{".dsf", "audio/x-dsf", "http-get:*:audio/x-dsf:*", kClassCodeAudioItem},
    // Video. Transport streams: ".ts" recordings have 188-byte packets
    // (video/mpeg), ".m2ts"/".mts" camera files 192-byte timestamped ones.
    MediaTypeRow{".mkv", "video/x-matroska", "http-get:*:video/x-matroska:*", kClassCodeVideoItem},
    MediaTypeRow{".webm", "video/webm", "http-get:*:video/webm:*", kClassCodeVideoItem},
    MediaTypeRow{".m4v", "video/mp4", "http-get:*:video/mp4:*", kClassCodeVideoItem},
    MediaTypeRow{".ts", "video/mpeg", "http-get:*:video/mpeg:*", kClassCodeVideoItem},
    MediaTypeRow{".m2ts", "video/vnd.dlna.mpeg-tts", "http-get:*:video/vnd.dlna.mpeg-tts:*",
                 kClassCodeVideoItem},
    MediaTypeRow{".mts", "video/vnd.dlna.mpeg-tts", "http-get:*:video/vnd.dlna.mpeg-tts:*",
                 kClassCodeVideoItem},
    MediaTypeRow{".mpg", "video/mpeg", "http-get:*:video/mpeg:*", kClassCodeVideoItem},
    MediaTypeRow{".mpeg", "video/mpeg", "http-get:*:video/mpeg:*", kClassCodeVideoItem},
    MediaTypeRow{".vob", "video/mpeg", "http-get:*:video/mpeg:*", kClassCodeVideoItem},
    MediaTypeRow{".3gp", "video/3gpp", "http-get:*:video/3gpp:*", kClassCodeVideoItem},
    MediaTypeRow{".ogv", "video/ogg", "http-get:*:video/ogg:*", kClassCodeVideoItem},
    MediaTypeRow{".flv", "video/x-flv", "http-get:*:video/x-flv:*", kClassCodeVideoItem},
    // Pictures.
    MediaTypeRow{".jpe", "image/jpeg", "http-get:*:image/jpeg:*", kClassCodeImageItem},
    MediaTypeRow{".webp", "image/webp", "http-get:*:image/webp:*", kClassCodeImageItem},
    MediaTypeRow{".heic", "image/heic", "http-get:*:image/heic:*", kClassCodeImageItem},
    MediaTypeRow{".heif", "image/heif", "http-get:*:image/heif:*", kClassCodeImageItem},
    MediaTypeRow{".avif", "image/avif", "http-get:*:image/avif:*", kClassCodeImageItem},
    // Playlists and cue sheets.
    MediaTypeRow{".pls", "audio/x-scpls", "http-get:*:audio/x-scpls:*",
                 kClassCodePlaylistContainer},
    MediaTypeRow{".xspf", "application/xspf+xml", "http-get:*:application/xspf+xml:*",
                 kClassCodePlaylistContainer},
    MediaTypeRow{".cue", "application/x-cue", "http-get:*:application/x-cue:*",
                 kClassCodePlaylistContainer},
    // Subtitles travel beside their films as plain items.
    MediaTypeRow{".srt", "application/x-subrip", "http-get:*:application/x-subrip:*",
                 kClassCodeItem},
    MediaTypeRow{".ass", "text/x-ssa", "http-get:*:text/x-ssa:*", kClassCodeItem},
};

// Longest search key, dot included.
constexpr std::size_t kMaxKeyLength = 9;

// Shifts A to Z by the distance between the cases ('P' is 80, 80 - 65 + 97 = 112, 'p') and leaves
// other bytes alone, including those of UTF-8 sequences. Unlike std::tolower it does not depend on
// the locale, so a match comes out the same on every system.
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size test comes first because the loop indexes b by the length of a. It also keeps prefixes
// apart: ".mpeg" does not equal ".mpeg2". Both sides are lowered, so neither argument has to be in
// lower case already.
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

// The span refers to the table itself, which has static storage, so a caller may keep it. Its
// indices are the ones FindMediaType returns.
std::span<const MediaTypeRow> MediaTypeTable::Rows() {
    return kRows;
}

// Builds the key in three steps (end at a NUL, put a dot in front, cut to length) and then scans
// the rows. "MP3" becomes ".MP3", passes over ".avi" at index 0 and matches ".mp3" at index 1. A
// file name or path is not taken apart here: "song.mp3" would become ".song.mp3" and match
// nothing.
std::optional<std::size_t> MediaTypeTable::FindMediaType(std::string_view extension) {
    // Callers pass C-string texts too; the key ends at a NUL as it would there.
    extension = extension.substr(0, extension.find('\0'));
    std::string key;
    // The empty test must come before front(), which is undefined on an empty view. An empty
    // extension thus gives the key ".", which equals no row and leads to the defaults.
    if (extension.empty() || extension.front() != '.') {
        key.push_back('.');
    }
    // Cutting before the append bounds the copy, however long the caller's text is.
    key.append(extension.substr(0, kMaxKeyLength));
    // With an added dot the key can be one character too long: "abcdefghij" gives "." plus 9
    // characters, 10 in all, and is cut to ".abcdefgh". The same text passed with its dot ends up
    // as the same key. A row whose extension is longer than kMaxKeyLength could never match, so
    // raise the limit before adding one.
    if (key.size() > kMaxKeyLength) {
        key.resize(kMaxKeyLength);
    }
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (EqualsIgnoringCase(key, kRows[i].extension)) {
            // Stopping at the first hit means that a later row with the same extension would never
            // be reached.
            return i;
        }
    }
    return std::nullopt;
}

std::string_view MediaTypeTable::LookupMimeType(std::string_view extension) {
    const auto row = FindMediaType(extension);
    // This tests whether the optional holds a value, not the index itself, so ".avi" at index 0
    // counts as found. The default replaces a missing row but not an empty column, so callers must
    // be ready for an empty result.
    return row ? kRows[*row].mimeType : kDefaultMimeType;
}

std::string_view MediaTypeTable::LookupProtocolInfo(std::string_view extension) {
    const auto row = FindMediaType(extension);
    // Searches again on its own, so a caller that wants several columns can call FindMediaType
    // once and index Rows() instead. An unknown extension such as "xyz" gives
    // kDefaultProtocolInfo.
    return row ? kRows[*row].protocolInfo : kDefaultProtocolInfo;
}

uint32_t MediaTypeTable::LookupClassCode(std::string_view extension) {
    const auto row = FindMediaType(extension);
    // The result can be a container as well as an item: "m3u" gives 0x07000002, kind 2 with first
    // refinement 7. The code 1 does not show that the extension is unknown, since ".txt" and
    // ".srt" rows carry it too; FindMediaType tells the two cases apart.
    return row ? kRows[*row].classCode : kDefaultClassCode;
}

}  // namespace kivo::metadata
