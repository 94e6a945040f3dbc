#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kivo::contentdirectory {

// A readable name for a table case in test listings: the case's text with
// everything but letters, digits and a few punctuation marks written as "_"
// and two hexadecimal digits, so that distinct texts keep distinct names
// that survive CTest and shells unchanged.
inline std::string CaseLabel(std::string_view text) {
    if (text.empty())
        return "(empty)";
    std::string label;
    for (char c : text.substr(0, 40)) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || std::string_view("/:@,.+-").find(c) != std::string_view::npos) {
            label += c;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            label += '_';
            label += kHex[u >> 4];
            label += kHex[u & 0xF];
        }
    }
    return label;
}

}  // namespace kivo::contentdirectory
