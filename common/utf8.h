#pragma once

#include <utf8.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

// UTF-8 as every layer reads and writes it. Which byte sequences are
// well formed is decided in one place, by utfcpp: no overlong forms, no
// surrogates, nothing beyond U+10FFFF, no sequence cut short. What becomes of
// the bytes that are not is each caller's own rule (replaced per byte by
// U+FFFD, read as ISO-8859-1, dropped, or replaced once per maximal ill-formed
// part), so the walk hands them over instead of deciding.
//
// Texts SQLite compares with LIKE are read as SQLite reads them, which no
// strict decoder can do: server/catalog/text_pieces.h keeps that reading.
//
// Thread-safety: pure functions, callable from any thread.
namespace kivo::common {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// How the walk groups the bytes that form no well-formed sequence.
enum class IllFormedParts {
    kEachByte,         // every such byte on its own; the walk goes on at the next byte
    kEachMaximalPart,  // the longest start of a sequence that could have been well formed
                       // (at least one byte), as Unicode's "maximal subpart"
};

// Calls onCharacter(char32_t codePoint, std::string_view bytes) for every
// well-formed character and onIllFormed(std::string_view bytes) for every
// ill-formed part, in text order; a callback that returns a bool ends the
// walk by returning false. Never reads past the text; a NUL byte is a
// character like any other.
template <typename OnCharacter, typename OnIllFormed>
void ForEachUtf8Character(std::string_view text, IllFormedParts parts, OnCharacter&& onCharacter,
                          OnIllFormed&& onIllFormed);

// The length of the maximal ill-formed part at text[pos], which must start
// one (1 to 3 bytes).
std::size_t MaximalIllFormedLength(std::string_view text, std::size_t pos);

// Appends the UTF-8 sequence of a code point (at most U+10FFFF, no surrogate).
void AppendUtf8(std::string& out, char32_t codePoint);

// Every byte as the character of the same value (ISO-8859-1 to UTF-8).
std::string Latin1ToUtf8(std::string_view latin1);

// The text with every byte that belongs to no well-formed sequence replaced
// by U+FFFD.
std::string ReplaceIllFormedUtf8(std::string_view text);

// The text with every byte that belongs to no well-formed sequence read as
// the ISO-8859-1 character of its value: a tag or name written in an 8-bit
// code page still shows its accented letters, and the result is well formed.
std::string ReadIllFormedAsLatin1(std::string_view text);

// The first `maxCharacters` characters of a text, never splitting a
// well-formed sequence; a byte of no well-formed sequence counts as one
// character.
std::string_view CutToUtf8Characters(std::string_view text, std::size_t maxCharacters);

// ---- Implementation of the walk ----

namespace detail {

// Calls a walk's callback; false when it asks the walk to end.
template <typename Callback, typename... Arguments>
bool GoOn(Callback& callback, Arguments... arguments) {
    if constexpr (std::is_same_v<std::invoke_result_t<Callback&, Arguments...>, bool>) {
        return callback(arguments...);
    } else {
        callback(arguments...);
        return true;
    }
}

// The length of the sequence a byte starts, as its high bits announce it;
// 0 for a byte that starts none.
inline std::size_t AnnouncedLength(unsigned char lead) {
    return lead < 0x80   ? 1
           : lead < 0xC0 ? 0
           : lead < 0xE0 ? 2
           : lead < 0xF0 ? 3
           : lead < 0xF8 ? 4
                         : 0;
}

}  // namespace detail

template <typename OnCharacter, typename OnIllFormed>
void ForEachUtf8Character(std::string_view text, IllFormedParts parts, OnCharacter&& onCharacter,
                          OnIllFormed&& onIllFormed) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char* const at = text.data() + pos;
        const auto lead = static_cast<unsigned char>(*at);
        if (lead < 0x80) {
            if (!detail::GoOn(onCharacter, char32_t{lead}, std::string_view(at, 1)))
                return;
            ++pos;
            continue;
        }
        // utfcpp decides whether the announced bytes form a well-formed
        // sequence; the walk only says where it would end.
        const std::size_t length = detail::AnnouncedLength(lead);
        if (length != 0 && length <= text.size() - pos &&
            utf8::find_invalid(at, at + length) == at + length) {
            const char* next = at;
            const char32_t codePoint = utf8::unchecked::next(next);
            if (!detail::GoOn(onCharacter, codePoint, std::string_view(at, length)))
                return;
            pos += length;
            continue;
        }
        const std::size_t illFormed =
            parts == IllFormedParts::kEachByte ? 1 : MaximalIllFormedLength(text, pos);
        if (!detail::GoOn(onIllFormed, std::string_view(at, illFormed)))
            return;
        pos += illFormed;
    }
}

}  // namespace kivo::common
