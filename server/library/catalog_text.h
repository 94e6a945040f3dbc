#pragma once

#include <string>
#include <string_view>

// Texts as they enter the catalog (titles, creators, albums, genres).
//
// Tags and file names may hold control characters: a CR LF in a title would
// add lines of its own to a folder's M3U playlist, other C0 characters cannot
// be written in XML at all (a group named by such a creator could not be
// browsed back), and a DEL would sit raw in media URLs. They are cleaned once,
// here, whatever tag reader or name they come from.
//
// Thread-safety: pure function, callable from any thread.
namespace kivo::library {

// The text with every run of control characters (U+0000 to U+001F and DEL)
// replaced by one blank; runs at the start or the end are dropped, so
// "Song\r\n" becomes "Song" and "A\r\nB" becomes "A B". Every other byte,
// blanks included, stays as it is.
std::string CleanCatalogText(std::string_view text);

}  // namespace kivo::library
