/*
 * Turns a printf-style format and its arguments into a string of whatever length it needs, and
 * writes a string to a descriptor in full.
 */
#include "platform/text_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kivo::platform {

std::optional<std::string> FormatText(const char* format, va_list args) {
    // Most lines fit the small buffer: one pass of formatting for them.
    char small[512];
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    if (length < 0) {
        va_end(copy);
        return std::nullopt;
    }
    std::string text;
    // The length leaves out the closing NUL: 511 characters still fit, while 512 need the second
    // pass.
    if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, copy);
        text.resize(static_cast<size_t>(length));
    }
    va_end(copy);
    return text;
}

bool WriteAll(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part of the text; the next pass continues after it.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kivo::platform
