/*
 * Builds the texts by which the device names itself, and checks and creates UUIDs. The header
 * texts depend on each other: both header lines are made from ServerText, whose first use asks the
 * kernel for its release. Each is formed once and handed out by reference, so later calls only
 * read it.
 */
#include "server/upnp/server_identity.h"

#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

namespace kivo::upnp {
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string_view ProductVersion() {
    return KIVO_VERSION;
}

// Release "6.1.0" and version "1.0.7" give "Linux/6.1.0 UPnP/1.0 Kivo/1.0.7".
std::string FormatServerText(std::string_view osRelease, std::string_view version) {
    std::string text = "Linux/";
    text += osRelease;
    text += " UPnP/1.0 Kivo/";
    text += version;
    return text;
}

const std::string& ServerText() {
    static const std::string text = [] {
        utsname names{};
        // Without uname the header still has its form; "0" says nothing wrong.
        const std::string_view release = uname(&names) == 0 ? names.release : "0";
        return FormatServerText(release, ProductVersion());
    }();
    return text;
}

const std::string& ServerLine() {
    // The break stands in front, so the line is appended to a header whose last line is still
    // open, and whatever follows must bring its own break.
    static const std::string line = "\r\nSERVER: " + ServerText();
    return line;
}

const std::string& DocumentServerLine() {
    static const std::string line = "\r\nServer: " + ServerText();
    return line;
}

bool IsStandardUuid(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The dashes follow groups of 8, 4, 4 and 4 digits, which puts them at 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHexDigit(text[i]))
            return false;
    }
    return true;
}

std::string NewRandomUuid() {
    std::array<uint8_t, 16> bytes{};
    size_t filled = 0;
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped; an
    // error ends it and leads to the fallback.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    if (filled < bytes.size()) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::mt19937_64 generator(static_cast<uint64_t>(now.tv_nsec) ^
                                  (static_cast<uint64_t>(now.tv_sec) << 20) ^
                                  (static_cast<uint64_t>(getpid()) << 44));
        // Overwrites the whole array, including bytes the kernel had already given.
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(generator());
    }
    // Only the marked bits change: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 dashes and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text, 36);
}

}  // namespace kivo::upnp
