#pragma once

// The characters and the pairs of neighbouring characters of a text, read
// as SQLite's LIKE reads and compares them: a byte below 0xC0 is a character
// of its own (a lone continuation byte too), a byte from 0xC0 on starts one
// that takes every continuation byte after it (a malformed one reads as
// U+FFFD), the text ends at its first NUL, and ASCII letters compare without
// regard to case. So `column LIKE '%p%'` (p of one or two characters, no
// wildcard) holds exactly when p's piece is among the column's pieces.
//
// A piece is a number: a character is its code (1 and up, below 2^32), a
// pair the first code times 2^32 plus the second (the bits as a signed
// number).
//
// Pure functions; callable from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::catalog {

// The distinct pieces of a text, ascending.
std::vector<int64_t> TextPieces(std::string_view text);

// The piece that a searched text of one or two characters is; none for a
// longer or empty one.
std::optional<int64_t> PieceOfText(std::string_view text);

}  // namespace kivo::catalog
