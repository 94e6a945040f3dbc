#include "server/catalog/text_pieces.h"

#include <algorithm>

namespace kivo::catalog {
namespace {

// The value bits of a lead byte from 0xC0 on.
uint32_t LeadBits(uint32_t lead) {
    if (lead < 0xE0)
        return lead & 0x1F;
    if (lead < 0xF0)
        return lead & 0x0F;
    if (lead < 0xF8)
        return lead & 0x07;
    if (lead < 0xFC)
        return lead & 0x03;
    if (lead < 0xFE)
        return lead & 0x01;
    return 0;
}

// Reads one character at `at` (before `end`, not NUL), folded to lower case
// when it is an ASCII letter; moves `at` past it.
uint32_t ReadCharacter(const unsigned char*& at, const unsigned char* end) {
    uint32_t c = *at++;
    if (c >= 0xC0) {
        c = LeadBits(c);
        // 32 bits that wrap, as SQLite computes them.
        while (at < end && (*at & 0xC0) == 0x80)
            c = (c << 6) + (0x3Fu & *at++);
        if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800u || (c & 0xFFFFFFFEu) == 0xFFFEu)
            c = 0xFFFD;
    } else if (c >= 'A' && c <= 'Z') {
        c = c - 'A' + 'a';
    }
    return c;
}

// The characters of a text up to its first NUL.
std::vector<uint32_t> Characters(std::string_view text) {
    std::vector<uint32_t> characters;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    while (at < end && *at != 0)
        characters.push_back(ReadCharacter(at, end));
    return characters;
}

int64_t Pair(uint32_t first, uint32_t second) {
    return static_cast<int64_t>((uint64_t{first} << 32) | second);
}

}  // namespace

std::vector<int64_t> TextPieces(std::string_view text) {
    const std::vector<uint32_t> characters = Characters(text);
    std::vector<int64_t> pieces;
    pieces.reserve(characters.size() * 2);
    for (size_t i = 0; i < characters.size(); ++i) {
        pieces.push_back(characters[i]);
        if (i + 1 < characters.size())
            pieces.push_back(Pair(characters[i], characters[i + 1]));
    }
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

std::optional<int64_t> PieceOfText(std::string_view text) {
    // A searched text never holds NUL; one that did would be cut here.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::vector<uint32_t> characters = Characters(text);
    if (characters.size() == 1)
        return characters[0];
    if (characters.size() == 2)
        return Pair(characters[0], characters[1]);
    return std::nullopt;
}

}  // namespace kivo::catalog
