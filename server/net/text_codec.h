#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Small text helpers of the network kit: whole-text decimal parsing and the
// XML and HTTP escapes used by the device stack and the media URLs.
//
// Thread-safety: pure functions, callable from any thread.
namespace kivo::net {

// Whole-text decimal parsing with strtol rules: leading blanks and one sign are
// accepted, every other byte must be a digit, and the value must fit the type.
// An empty text (or blanks only) reads as 0, as the C conversion consumes all of
// it. Returns false, leaving `out` untouched, when the text is not such a number.
bool NetParseInt64(std::string_view text, int64_t& out);
bool NetParseInt32(std::string_view text, int32_t& out);
// As above, but a "-" after the blanks is refused.
bool NetParseUInt64(std::string_view text, uint64_t& out);
bool NetParseUInt32(std::string_view text, uint32_t& out);

// Replaces " ' < > & by &quot; &apos; &lt; &gt; &amp;.
std::string NetXmlEscape(std::string_view text);
// Replaces exactly those five entities by their characters; anything else that
// starts with "&" is copied unchanged.
std::string NetXmlUnescape(std::string_view text);
// The same in place; the text can only shrink.
void NetXmlUnescapeInPlace(std::string& text);

// Keeps A-Z a-z 0-9 and / ? @ ; : = + $ - _ . * ; every other byte becomes "%"
// and two upper-case hexadecimal digits.
std::string NetHttpEscape(std::string_view text);
// Decodes every "%XX" with two hexadecimal digits; other bytes are copied.
std::string NetHttpUnescape(std::string_view text);

// The text without the blanks (spaces and tabs) at its start and end, as
// HTTP reads a field value or a list element.
std::string_view NetTrimBlanks(std::string_view text);

// Case-insensitive comparison of two whole texts, and of the start of a text:
// ASCII letters fold (as SQLite's NOCASE does), every other byte is compared
// as it is, whatever the process's locale.
bool NetEqualsIgnoreCase(std::string_view a, std::string_view b);
bool NetStartsWithIgnoreCase(std::string_view text, std::string_view prefix);

}  // namespace kivo::net
