/*
 * Converts text for the network code: decimal numbers, XML and percent escapes, blank trimming and
 * ASCII case-insensitive comparison. The four number parsers share one scanner, ReadWhole, which
 * splits a text into sign, magnitude and overflow flag; the 64-bit parsers apply their range to
 * that, and the 32-bit ones narrow the 64-bit result. A parser writes its output only on success.
 * The escape functions make a single pass, and the unescaping ones copy whatever they do not
 * recognise. No state is kept between calls.
 */
#include "server/net/text_codec.h"

#include <cctype>
#include <limits>

namespace kivo::net {
namespace {

// A fixed set, independent of the locale, for the blanks before a number. It is wider than the set
// NetTrimBlanks strips, which is space and tab only.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads [blanks][sign]digits covering the whole text. Magnitude is kept as
// unsigned 64-bit with overflow detection.
bool ReadWhole(std::string_view text, bool& negative, uint64_t& magnitude, bool& overflow) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    negative = false;
    overflow = false;
    magnitude = 0;
    if (i == text.size()) {
        return true;  // nothing to convert: reads as 0, as strtol does
    }
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return false;  // a sign alone is not a number
    }
    for (; i < text.size(); ++i) {
        // std::isdigit is undefined for negative values, which a plain char above 127 may have.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isdigit(c)) {
            return false;
        }
        uint64_t digit = c - '0';
        // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 passes and gives 18446744073709551615, the maximum; a 6 lowers the
        // limit to 1844674407370955160 and overflows.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            overflow = true;
            // Pinned at the maximum, the magnitude fails the test above for every further digit
            // too. The loop still goes on, so a later non-digit makes the text invalid rather than
            // merely too large.
            magnitude = std::numeric_limits<uint64_t>::max();
        } else if (!overflow) {
            magnitude = magnitude * 10 + digit;
        }
    }
    return true;
}

// Returns -1 for a byte that is no hexadecimal digit, so callers must test the sign before using
// the value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool NetParseInt64(std::string_view text, int64_t& out) {
    bool negative = false;
    bool overflow = false;
    uint64_t magnitude = 0;
    if (!ReadWhole(text, negative, magnitude, overflow) || overflow) {
        return false;
    }
    constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
    if (negative) {
        // The negative range reaches one further than the positive: 9223372036854775808 is
        // accepted after a minus sign and refused without one.
        if (magnitude > kMaxPositive + 1) {
            return false;
        }
        // The minimum is chosen directly because its magnitude does not fit int64_t and so cannot
        // be cast and then negated.
        out = magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                            : -static_cast<int64_t>(magnitude);
    } else {
        if (magnitude > kMaxPositive) {
            return false;
        }
        out = static_cast<int64_t>(magnitude);
    }
    return true;
}

bool NetParseInt32(std::string_view text, int32_t& out) {
    int64_t value = 0;
    if (!NetParseInt64(text, value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool NetParseUInt64(std::string_view text, uint64_t& out) {
    bool negative = false;
    bool overflow = false;
    uint64_t magnitude = 0;
    // The sign itself is refused, not the value, so "-0" fails here although NetParseInt64 reads
    // it as 0.
    if (!ReadWhole(text, negative, magnitude, overflow) || overflow || negative) {
        return false;
    }
    out = magnitude;
    return true;
}

bool NetParseUInt32(std::string_view text, uint32_t& out) {
    uint64_t value = 0;
    if (!NetParseUInt64(text, value) || value > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

std::string NetXmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

void NetXmlUnescapeInPlace(std::string& text) {
    static constexpr struct {
        std::string_view entity;
        char character;
    } kEntities[] = {
        {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    // An entity is longer than its character, so `write` never passes `read` and no unread byte is
    // overwritten.
    size_t write = 0;
    size_t read = 0;
    const size_t size = text.size();
    while (read < size) {
        if (text[read] == '&') {
            std::string_view rest(text.data() + read, size - read);
            bool replaced = false;
            for (const auto& e : kEntities) {
                if (rest.substr(0, e.entity.size()) == e.entity) {
                    // The character written is not scanned again: "&amp;lt;" becomes "&lt;" and
                    // stays so, which makes this the exact reverse of one NetXmlEscape.
                    text[write++] = e.character;
                    read += e.entity.size();
                    replaced = true;
                    break;
                }
            }
            if (replaced) {
                continue;
            }
        }
        text[write++] = text[read++];
    }
    text.resize(write);
}

std::string NetXmlUnescape(std::string_view text) {
    std::string out(text);
    NetXmlUnescapeInPlace(out);
    return out;
}

std::string NetHttpEscape(std::string_view text) {
    static constexpr std::string_view kKept = "/?@;:=+$-_.*";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // isalnum may accept bytes above 127 in some locales; the bound sends them to the "%"
        // branch, so UTF-8 text is escaped byte by byte.
        if (std::isalnum(u) && u < 128) {
            out += c;
        } else if (kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            // High half first: a space, 0x20, becomes "%20".
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::string NetHttpUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. A "%" cut short at the end, as in "a%4", is copied
        // as it is, and so is one followed by other characters.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]);
            int lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, the letter A. A "+" is not turned into a space.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view NetTrimBlanks(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    size_t end = text.size();
    // Stopping at `begin` gives an empty view for a text of blanks only.
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool NetEqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    const auto fold = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool NetStartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           NetEqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace kivo::net
