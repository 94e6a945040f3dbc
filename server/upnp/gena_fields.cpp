/*
 * Turns the raw text of GENA header fields into typed values, using only its arguments and no
 * shared state. Text that can't be used yields an empty optional or is left out of the list, so a
 * caller tests for a value instead of catching errors. A callback passes through three steps: the
 * field is cut at its angle brackets, each piece is read as one URL, and the first one on the
 * subscriber's address is picked.
 */
#include "server/upnp/gena_fields.h"

#include <arpa/inet.h>

#include <limits>

#include "server/net/text_codec.h"

namespace kivo::upnp {
namespace {

// Empty text passes, so callers test for emptiness themselves.
bool AllDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::optional<CallbackUrl> ParseOneUrl(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    url = net::NetTrimBlanks(url);
    if (!net::NetStartsWithIgnoreCase(url, kScheme)) {
        return std::nullopt;
    }
    // From here the text is host, optional port and path; the first slash ends the authority, and
    // without one the path keeps its default.
    url.remove_prefix(kScheme.size());
    size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    CallbackUrl result;
    if (slash != std::string_view::npos) {
        result.path = std::string(url.substr(slash));
    }
    size_t colon = authority.find(':');
    std::string host(authority.substr(0, colon));
    in_addr address{};
    // A dotted IPv4 address only: a name would have to be resolved, and
    // anything else cannot be compared with the subscriber's address.
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        return std::nullopt;
    }
    result.address = address.s_addr;
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!port.empty()) {
            // Five digits reach at most 99999, so the sum below can't overflow before the range
            // check.
            if (port.size() > 5 || !AllDigits(port)) {
                return std::nullopt;
            }
            uint32_t number = 0;
            for (char c : port) {
                number = number * 10 + static_cast<uint32_t>(c - '0');
            }
            if (number == 0 || number > 65535) {
                return std::nullopt;
            }
            result.port = static_cast<uint16_t>(number);
        }
    }
    return result;
}

}  // namespace

std::vector<CallbackUrl> ParseCallbackUrls(std::string_view value) {
    std::vector<CallbackUrl> urls;
    value = net::NetTrimBlanks(value);
    if (value.find('<') == std::string_view::npos) {
        if (auto url = ParseOneUrl(value)) {
            urls.push_back(std::move(*url));
        }
        return urls;
    }
    size_t open = value.find('<');
    while (open != std::string_view::npos) {
        size_t close = value.find('>', open + 1);
        // An opening bracket that is never closed takes the rest of the value as its URL, and the
        // loop then ends.
        std::string_view inside = value.substr(
            open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
        if (auto url = ParseOneUrl(inside)) {
            urls.push_back(std::move(*url));
        }
        if (close == std::string_view::npos) {
            break;
        }
        open = value.find('<', close + 1);
    }
    return urls;
}

std::optional<CallbackUrl> ParseCallback(std::string_view value, uint32_t subscriber) {
    for (CallbackUrl& url : ParseCallbackUrls(value)) {
        // Both addresses are in network order, so they compare without conversion.
        if (url.address == subscriber)
            return std::move(url);
    }
    return std::nullopt;
}

std::optional<uint64_t> ParseTimeout(std::string_view value) {
    constexpr std::string_view kPrefix = "Second-";
    value = net::NetTrimBlanks(value);
    if (!net::NetStartsWithIgnoreCase(value, kPrefix)) {
        return std::nullopt;
    }
    std::string_view number = value.substr(kPrefix.size());
    if (net::NetEqualsIgnoreCase(number, "infinite")) {
        return std::numeric_limits<uint64_t>::max();
    }
    if (number.empty() || !AllDigits(number)) {
        return std::nullopt;
    }
    uint64_t seconds = 0;
    for (char c : number) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently: after
        // 1844674407370955161 a digit 5 still fits and gives the maximum, while a digit 6
        // saturates.
        if (seconds > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<uint64_t>::max();
        }
        seconds = seconds * 10 + digit;
    }
    return seconds;
}

std::optional<std::string_view> ParseSid(std::string_view value) {
    value = net::NetTrimBlanks(value);
    if (value.empty() || value.size() > kMaxSidLength) {
        return std::nullopt;
    }
    for (char c : value) {
        // Where char is signed, bytes from 128 up would be negative and count as control bytes; as
        // unsigned they pass.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte == 127) {
            return std::nullopt;
        }
    }
    // The result is a view into the caller's text and lives only as long as that text.
    return value;
}

}  // namespace kivo::upnp
