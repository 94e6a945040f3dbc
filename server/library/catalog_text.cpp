/*
 * Copies text byte by byte, writing a control run's blank only when a kept byte follows.
 */
#include "server/library/catalog_text.h"

namespace kivo::library {

namespace {

bool IsControl(char c) {
    // With a signed char, bytes from 0x80 up would pass the < 0x20 test.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

std::string CleanCatalogText(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    bool pendingBlank = false;  // a run of control characters after some text
    for (char c : text) {
        if (IsControl(c)) {
            pendingBlank = !clean.empty();
            continue;
        }
        if (pendingBlank)
            clean += ' ';
        pendingBlank = false;
        clean += c;
    }
    return clean;
}

}  // namespace kivo::library
