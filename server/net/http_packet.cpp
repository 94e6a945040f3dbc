/*
 * Splits an HTTP/1.x header block into a packet and finds where such a block ends in a buffer.
 * FindHeaderEnd gives the length to cut off, and ParseHttpPacket then walks that piece line by
 * line: the first line decides between request and response, later lines become fields or extend
 * the last one. Parsing works on views into the caller's buffer, and whatever the packet keeps is
 * copied into its own strings. Any malformed line rejects the whole block, so a caller never sees
 * a half-filled packet.
 */
#include "server/net/http_packet.h"

#include <algorithm>

#include "server/net/text_codec.h"

namespace kivo::net {
namespace {

// Accepts bytes 33 to 126, which shuts out blanks, control bytes and everything above ASCII.
// Separators such as "/" and ":" pass, as request targets need them.
bool IsTokenByte(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u > 32 && u < 127;
}

bool IsToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!IsTokenByte(c)) {
            return false;
        }
    }
    return true;
}

// "HTTP/x.y" -> "x.y"; empty when the text is not such a version.
std::string_view VersionOf(std::string_view text) {
    constexpr std::string_view kPrefix = "HTTP/";
    // The size test also turns away a bare "HTTP/", so an empty result can serve as the "not a
    // version" answer.
    if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
        return {};
    }
    std::string_view version = text.substr(kPrefix.size());
    for (char c : version) {
        if (!((c >= '0' && c <= '9') || c == '.')) {
            return {};
        }
    }
    return version;
}

bool ParseFirstLine(std::string_view line, HttpPacket& packet) {
    size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) {
        return false;
    }
    std::string_view first = line.substr(0, firstSpace);
    std::string_view rest = line.substr(firstSpace + 1);
    std::string_view version = VersionOf(first);
    // A first word that reads as a version marks a response; anything else is tried as a request.
    if (!version.empty()) {
        // Response: HTTP/x.y SP code [SP text]
        packet.isRequest = false;
        packet.version = std::string(version);
        size_t space = rest.find(' ');
        std::string_view code = rest.substr(0, space);
        // Exactly three digits are required, so the value stays within 0 to 999 and the conversion
        // below cannot overflow.
        if (code.size() != 3) {
            return false;
        }
        int32_t value = 0;
        for (char c : code) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        NetParseInt32(code, value);
        packet.statusCode = value;
        packet.statusText =
            space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
        return true;
    }
    // Request: METHOD SP TARGET SP HTTP/x.y
    size_t lastSpace = rest.rfind(' ');
    // Splitting at the last blank leaves any extra blank inside the target, where IsToken refuses
    // it: "GET /a b HTTP/1.1" gives the target "/a b" and fails.
    if (lastSpace == std::string_view::npos) {
        return false;
    }
    std::string_view target = rest.substr(0, lastSpace);
    version = VersionOf(rest.substr(lastSpace + 1));
    if (!IsToken(first) || !IsToken(target) || version.empty()) {
        return false;
    }
    packet.isRequest = true;
    packet.method = std::string(first);
    packet.target = std::string(target);
    packet.version = std::string(version);
    return true;
}

}  // namespace

// The pointer leads into `fields` and holds only while that vector is unchanged. Repeated names
// need a walk over `fields`, as only the first match is returned.
const std::string* HttpPacket::GetField(std::string_view name) const {
    for (const auto& field : fields) {
        if (NetEqualsIgnoreCase(field.name, name)) {
            return &field.value;
        }
    }
    return nullptr;
}

bool HttpPacket::IsHttp10() const {
    return version == "1.0" || version == "0.9";
}

// For "A\r\n\r\n" the line feed at index 2 is followed by CR LF, so the result is 5. A real end is
// at least 2, which keeps 0 free to mean "incomplete".
size_t FindHeaderEnd(std::string_view data) {
    for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
        if (i + 1 < data.size() && data[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
            return i + 3;
        }
    }
    return 0;
}

std::optional<HttpPacket> ParseHttpPacket(std::string_view header) {
    HttpPacket packet;
    bool firstLine = true;
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find('\n', pos);
        std::string_view line =
            header.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? header.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // A CR inside a line ends nothing; it is read as a blank (RFC 7230
        // 3.5), so no value can carry one into a request line or header
        // written from it.
        std::string blanked;
        if (line.find('\r') != std::string_view::npos) {
            blanked = std::string(line);
            std::replace(blanked.begin(), blanked.end(), '\r', ' ');
            // `line` now points into `blanked`, which lives until this pass of the loop ends.
            line = blanked;
        }
        if (firstLine) {
            if (!ParseFirstLine(line, packet)) {
                return std::nullopt;
            }
            firstLine = false;
            continue;
        }
        if (line.empty()) {
            break;  // end of the header block
        }
        // A continuation needs a field to extend, so one straight after the first line is refused.
        // "A: x" followed by "  y" yields "x y".
        if (line[0] == ' ' || line[0] == '\t') {
            if (packet.fields.empty()) {
                return std::nullopt;
            }
            std::string& value = packet.fields.back().value;
            std::string_view more = NetTrimBlanks(line);
            if (!more.empty()) {
                if (!value.empty()) {
                    value += ' ';
                }
                value += more;
            }
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view name = line.substr(0, colon);
        // The name is not trimmed first, so "Host : x" is refused for its blank, as is an empty
        // name. An empty value is accepted.
        if (!IsToken(name)) {
            return std::nullopt;
        }
        packet.fields.push_back(
            {std::string(name), std::string(NetTrimBlanks(line.substr(colon + 1)))});
    }
    // Still set only when the input was empty.
    if (firstLine) {
        return std::nullopt;
    }
    return packet;
}

}  // namespace kivo::net
