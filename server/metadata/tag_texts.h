#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The rules every tag text follows on its way into a property set, whatever
// the format it came from.
//
// Thread safety: pure functions, any thread.
namespace kivo::metadata {

// Most characters kept from one tag text (title, artist, album, genre, album
// artist, composer).
inline constexpr std::size_t kMaxTagTextCharacters = 30;

// The text up to its first NUL, with every byte that is not part of a
// well-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

// A tag text as it is stored: valid UTF-8, at most kMaxTagTextCharacters.
std::string TagText(std::string_view utf8);

// A tag's date or year as a DLNA date: "YYYY-MM-DD" ("1971" gives
// "1971-01-01", "1971-05" "1971-05-01"); "" when the text does not start
// with a year. A time of day after the date is not kept.
std::string TagDate(std::string_view text);

// The track number of a text such as "7", "07" or "7/12"; -1 when it does
// not start with a number from 1 to 99999.
int32_t TrackNumber(std::string_view text);

}  // namespace kivo::metadata
