#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

// Text as it crosses the configuration interface. An automation string (BSTR)
// is a sequence of UTF-16 characters, held here as std::u16string. On the bus
// it travels as UTF-8 (D-Bus "s"). Folder paths, titles and creators cross
// "one byte per character": each byte of the catalog's UTF-8 becomes the
// character of the same value (U+0000..U+00FF), so the two bytes C3 A9 of "é"
// cross as the two characters U+00C3 U+00A9.
//
// Thread-safety: pure functions, callable from any thread.
namespace kivo::common {

inline constexpr std::size_t kUnlimitedCharacters = std::numeric_limits<std::size_t>::max();

// UTF-8 -> UTF-16, at most maxUnits UTF-16 code units (a character whose
// surrogate pair does not fit is left out whole). Sequences of one to four
// bytes are decoded. Malformed input never stops the decoding: a byte that
// cannot start a sequence (0x80..0xBF, 0xC0, 0xC1, 0xF5..0xFF), a sequence cut
// short by the end of the text or by a byte that does not continue it, and an
// overlong or surrogate encoding each give one U+FFFD and decoding resumes at
// the next byte. Never reads past the input.
std::u16string DecodeUtf8(std::string_view utf8, std::size_t maxUnits = kUnlimitedCharacters);

// UTF-16 -> UTF-8. A lone surrogate becomes U+FFFD, so the result is always
// valid UTF-8 (which the bus requires).
std::string EncodeUtf8(std::u16string_view text);

// One character per byte: byte b becomes U+00bb. At most maxCharacters.
std::u16string WidenBytes(std::string_view bytes, std::size_t maxCharacters = kUnlimitedCharacters);

// One byte per character, the reverse of WidenBytes: stops at the first
// character above U+00FF and after maxBytes bytes.
std::string NarrowCharacters(std::u16string_view text, std::size_t maxBytes = kUnlimitedCharacters);

}  // namespace kivo::common
