#include "server/contentdirectory/filter.h"
#include "server/net/text_codec.h"

#include <array>
#include <cctype>

namespace kivo::contentdirectory {
namespace {

struct FilterEntry {
    std::string_view Text;
    FilterMask Bits;
};

// Per starting character, tested in this order: "res" must come after every
// "res@..." entry because each of them begins with it.
constexpr std::array kAtEntries{
    FilterEntry{"@childCount", kFilterChildCount},
    FilterEntry{"@searchable", kFilterSearchable},
};
constexpr std::array kContainerEntries{
    FilterEntry{"container@childCount", kFilterChildCount},
    FilterEntry{"container@searchable", kFilterSearchable},
};
constexpr std::array kDcEntries{
    FilterEntry{"dc:creator", kFilterCreator},
    FilterEntry{"dc:date", kFilterDate},
};
// Attribute entries carry kFilterRes too, since an attribute needs its element: "res@size" gives
// 0x42. An attribute not listed here still begins with "res" and gives 0x2.
constexpr std::array kResEntries{
    FilterEntry{"res@bitrate", kFilterBitrate | kFilterRes},
    FilterEntry{"res@bitsPerSample", kFilterBitsPerSample | kFilterRes},
    FilterEntry{"res@colorDepth", kFilterColorDepth | kFilterRes},
    FilterEntry{"res@duration", kFilterDuration | kFilterRes},
    FilterEntry{"res@nrAudioChannels", kFilterAudioChannels | kFilterRes},
    FilterEntry{"res@protection", kFilterProtection | kFilterRes},
    FilterEntry{"res@resolution", kFilterResolution | kFilterRes},
    FilterEntry{"res@sampleFrequency", kFilterSampleFrequency | kFilterRes},
    FilterEntry{"res@size", kFilterSize | kFilterRes},
    FilterEntry{"res", kFilterRes},
};
// "upnp:albumArtURI" before "upnp:album", which begins it.
constexpr std::array kUpnpEntries{
    FilterEntry{"upnp:albumArtURI", kFilterAlbumArt | kFilterAlbum},
    FilterEntry{"upnp:album", kFilterAlbum},
    FilterEntry{"upnp:genre", kFilterGenre},
    FilterEntry{"upnp:artist", kFilterArtist},
    FilterEntry{"upnp:author", kFilterAuthor},
    FilterEntry{"upnp:originalTrackNumber", kFilterTrackNumber},
};

template <size_t N>
FilterMask FirstMatch(std::string_view text, const std::array<FilterEntry, N>& entries) {
    for (const FilterEntry& entry : entries) {
        if (net::NetStartsWithIgnoreCase(text, entry.Text))
            return entry.Bits;
    }
    return 0;
}

}  // namespace

FilterMask ParseFilter(std::string_view filter) {
    // Only a star as the very first character selects everything; in "dc:date,*" it reaches the
    // default case below and adds nothing.
    if (!filter.empty() && filter.front() == '*')
        return kFilterAll;

    // Entries add up: "dc:date,res@size" gives 0x8000 | 0x42 = 0x8042.
    FilterMask mask = 0;
    bool skipping = false;
    for (size_t i = 0; i < filter.size(); ++i) {
        const char c = filter[i];
        // Once the start of an entry has been judged, the rest is passed over up to the comma;
        // otherwise the tail of "x:res" would turn on res.
        if (skipping) {
            if (c == ',')
                skipping = false;
            continue;
        }
        const std::string_view rest = filter.substr(i);
        switch (c) {
            case '@':
                mask |= FirstMatch(rest, kAtEntries);
                skipping = true;
                break;
            case 'c':
                mask |= FirstMatch(rest, kContainerEntries);
                skipping = true;
                break;
            case 'd':
                mask |= FirstMatch(rest, kDcEntries);
                skipping = true;
                break;
            case 'r':
                mask |= FirstMatch(rest, kResEntries);
                skipping = true;
                break;
            case 'u':
                mask |= FirstMatch(rest, kUpnpEntries);
                skipping = true;
                break;
            default:
                // Blanks and other non-letters are stepped over one at a time, so "dc:date, res"
                // still finds res after the blank, while any other letter discards its whole
                // entry.
                if (std::isalpha(static_cast<unsigned char>(c)))
                    skipping = true;
                break;
        }
    }
    return mask;
}

}  // namespace kivo::contentdirectory
