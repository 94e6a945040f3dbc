#include "common/path_forms.h"

#include "common/utf8.h"

namespace kivo::common {

namespace {

// Room left for characters once the terminator is set aside.
std::size_t CharacterRoom(std::size_t destinationSize) {
    return destinationSize == 0 ? 0 : destinationSize - 1;
}

// The input ends at its first NUL, as the C strings these forms travel in do.
std::string_view UpToTerminator(std::string_view text) {
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

std::string ToFileSystemForm(std::string_view catalogForm, std::size_t destinationSize) {
    const std::string_view in = UpToTerminator(catalogForm);
    const std::size_t room = CharacterRoom(destinationSize);
    std::string out;
    out.reserve(in.size() < room ? in.size() : room);
    std::size_t i = 0;
    while (i < in.size() && out.size() < room) {
        const auto lead = static_cast<unsigned char>(in[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            i += 1;
        } else if (lead <= 0xDF) {
            if (i + 1 >= in.size()) {
                break;  // cut short by the end of the text
            }
            // 0xC0..0xC3 encode U+0000..U+00FF; 0x80..0x83 are the malformed
            // leads that the same arithmetic has always accepted.
            if (lead <= 0x83 || (lead >= 0xC0 && lead <= 0xC3)) {
                const auto next = static_cast<unsigned char>(in[i + 1]);
                out.push_back(static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F)));
            }
            i += 2;
        } else if (lead <= 0xEF) {
            i += 3;  // beyond U+00FF: no 8-bit character for it
        } else if (lead <= 0xF7) {
            i += 4;
        } else {
            i += 1;  // 0xF8..0xFF start no sequence at all
        }
    }
    return out;
}

std::string ToCatalogForm(std::string_view fileSystemForm, std::size_t destinationSize) {
    const std::string_view in = UpToTerminator(fileSystemForm);
    const std::size_t room = CharacterRoom(destinationSize);
    std::string out;
    for (const char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (out.size() + (c < 0x80 ? 1 : 2) > room) {
            break;
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace kivo::common
