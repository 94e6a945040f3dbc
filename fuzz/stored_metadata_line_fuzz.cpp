// Any text as the stored metadata line of a catalog row (the catalog is a file
// on disk; an old or damaged one must not bring the server down). A line that
// reads is written again as a line that reads back to the same values.

#include <string>

#include "fuzz/fuzz_target.h"
#include "server/catalog/stored_metadata_line.h"

using namespace kivo::catalog;

namespace {

// A text field as it is written: carriage returns as "?", as line feeds are,
// and up to its first NUL (the line is a C text; no writer puts a NUL in it).
std::string Written(std::string text) {
    text = text.substr(0, text.find('\0'));
    for (char& c : text) {
        if (c == '\r') {
            c = '?';
        }
    }
    return text;
}

bool SameValues(const StoredMetadataLine& a, const StoredMetadataLine& b) {
    return a.filetime == b.filetime && a.filesize == b.filesize && a.extension == b.extension &&
           a.width == b.width && a.height == b.height && a.duration == b.duration &&
           a.bitrate == b.bitrate && a.colordepth == b.colordepth &&
           a.bitspersample == b.bitspersample && a.samplefreq == b.samplefreq &&
           a.audiochannels == b.audiochannels && a.protection == b.protection &&
           a.dlnaprofile == b.dlnaprofile && a.track == b.track && a.date == b.date &&
           a.albumartist == b.albumartist && a.composer == b.composer &&
           a.orientation == b.orientation && a.thumbnail == b.thumbnail;
}

}  // namespace

KIVO_FUZZ_TARGET(stored_metadata_line) {
    const std::optional<StoredMetadataLine> line =
        ParseStoredMetadataLine(kivo::fuzz::Text(data, size));
    if (!line) {
        return;
    }
    const std::string text = FormatStoredMetadataLine(*line);
    const std::optional<StoredMetadataLine> again = ParseStoredMetadataLine(text);
    KIVO_FUZZ_CHECK(again.has_value());
    StoredMetadataLine expected = *line;
    for (std::string* text : {&expected.extension, &expected.protection, &expected.dlnaprofile,
                              &expected.date, &expected.albumartist, &expected.composer}) {
        *text = Written(*text);
    }
    KIVO_FUZZ_CHECK(SameValues(expected, *again));
}
