#include "common/utf8.h"

#include <algorithm>
#include <iterator>

namespace kivo::common {

namespace {

// Whether the first `length` bytes at text[pos] begin some well-formed
// sequence longer than they are. The lowest continuation byte completes any
// such start into a well-formed sequence (the limits on the second byte that
// rule out overlong forms, surrogates and code points past U+10FFFF are met
// or broken by the bytes already there), so utfcpp decides it.
bool StartsALongerSequence(std::string_view text, std::size_t pos, std::size_t length) {
    char completed[4] = {'\x80', '\x80', '\x80', '\x80'};
    std::copy_n(text.data() + pos, length, completed);
    const char* const firstInvalid = utf8::find_invalid(completed, completed + 4);
    // The bytes at pos begin no well-formed sequence of their own (the
    // caller's precondition), so a well-formed run longer than `length` can
    // only be one sequence that they begin.
    return static_cast<std::size_t>(firstInvalid - completed) > length;
}

}  // namespace

std::size_t MaximalIllFormedLength(std::string_view text, std::size_t pos) {
    const std::size_t most = std::min<std::size_t>(3, text.size() - pos);
    std::size_t length = 1;
    while (length < most && StartsALongerSequence(text, pos, length + 1))
        ++length;
    return length;
}

void AppendUtf8(std::string& out, char32_t codePoint) {
    utf8::unchecked::append(static_cast<utf8::uint32_t>(codePoint), std::back_inserter(out));
}

std::string Latin1ToUtf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size() + latin1.size() / 4);
    for (const char c : latin1)
        AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string ReplaceIllFormedUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    ForEachUtf8Character(
        text, IllFormedParts::kEachByte,
        [&](char32_t, std::string_view bytes) { out.append(bytes); },
        [&](std::string_view) { AppendUtf8(out, kReplacementCharacter); });
    return out;
}

std::string ReadIllFormedAsLatin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    ForEachUtf8Character(
        text, IllFormedParts::kEachByte,
        [&](char32_t, std::string_view bytes) { out.append(bytes); },
        [&](std::string_view bytes) { AppendUtf8(out, static_cast<unsigned char>(bytes[0])); });
    return out;
}

std::string_view CutToUtf8Characters(std::string_view text, std::size_t maxCharacters) {
    std::size_t end = 0;
    std::size_t count = 0;
    const auto take = [&](std::string_view bytes) {
        if (count == maxCharacters)
            return false;
        ++count;
        end += bytes.size();
        return true;
    };
    ForEachUtf8Character(
        text, IllFormedParts::kEachByte,
        [&](char32_t, std::string_view bytes) { return take(bytes); }, take);
    return text.substr(0, end);
}

}  // namespace kivo::common
