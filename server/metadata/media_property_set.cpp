/*
 * Keeps named values for one file in a sorted map, each as bytes tagged with a form. The Add calls
 * reduce their argument to bytes and a form and hand them to Store, which inserts or replaces. The
 * getters fetch the entry through Find and read its bytes, so the caller's default stands in for a
 * missing key, not for a value that is present but empty.
 */
#include "server/metadata/media_property_set.h"

#include <algorithm>
#include <cstring>

namespace kivo::metadata {

void MediaPropertySet::Store(std::string_view key, Form form, const void* bytes,
                             std::size_t length) {
    // The new value is complete before the map is touched, so bytes that point into the value
    // being replaced are still read intact.
    Value value;
    value.form = form;
    if (length > 0) {
        const auto* first = static_cast<const char*>(bytes);
        value.bytes.assign(first, first + length);
    }
    // The map compares with std::less<>, so the view is searched for directly and a std::string is
    // built just for a new key.
    auto it = values_.find(key);
    if (it == values_.end()) {
        values_.emplace(std::string(key), std::move(value));
    } else {
        it->second = std::move(value);
    }
}

const MediaPropertySet::Value* MediaPropertySet::Find(std::string_view key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

void MediaPropertySet::Add(std::string_view key, const void* bytes, std::size_t length) {
    // A null pointer counts as zero bytes: the key is then present and reads as empty text or 0,
    // not as the default.
    Store(key, Form::kRaw, bytes, bytes == nullptr ? 0 : length);
}

void MediaPropertySet::AddText(std::string_view key, std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::vector<char> copy(text.begin(), text.end());
    // The NUL is part of the stored value, so "ab" takes 3 bytes and empty text takes 1.
    copy.push_back('\0');
    Store(key, Form::kText, copy.data(), copy.size());
}

void MediaPropertySet::AddNumber(std::string_view key, int32_t value) {
    Store(key, Form::kNumber32, &value, sizeof value);
}

void MediaPropertySet::AddNumber64(std::string_view key, int64_t value) {
    Store(key, Form::kNumber64, &value, sizeof value);
}

bool MediaPropertySet::Contains(std::string_view key) const {
    return Find(key) != nullptr;
}

std::string MediaPropertySet::GetText(std::string_view key, std::string_view defaultValue) const {
    const Value* value = Find(key);
    if (value == nullptr) {
        return std::string(defaultValue);
    }
    // Raw bytes may hold no NUL; the search then stops at their end and all of them become the
    // text.
    const auto end = std::find(value->bytes.begin(), value->bytes.end(), '\0');
    return std::string(value->bytes.begin(), end);
}

int32_t MediaPropertySet::GetNumber(std::string_view key, int32_t defaultValue) const {
    const Value* value = Find(key);
    if (value == nullptr) {
        return defaultValue;
    }
    if (value->form == Form::kNumber64) {
        int64_t wide = 0;
        std::memcpy(&wide, value->bytes.data(), sizeof wide);
        // For example 4294967301 (0x100000005) gives 5.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
    }
    int32_t number = 0;
    if (!value->bytes.empty()) {
        std::memcpy(&number, value->bytes.data(), std::min(value->bytes.size(), sizeof number));
    }
    return number;
}

int64_t MediaPropertySet::GetNumber64(std::string_view key, int64_t defaultValue) const {
    const Value* value = Find(key);
    if (value == nullptr) {
        return defaultValue;
    }
    if (value->form == Form::kNumber32) {
        int32_t narrow = 0;
        std::memcpy(&narrow, value->bytes.data(), sizeof narrow);
        return narrow;
    }
    int64_t number = 0;
    if (!value->bytes.empty()) {
        std::memcpy(&number, value->bytes.data(), std::min(value->bytes.size(), sizeof number));
    }
    return number;
}

std::vector<std::string> MediaPropertySet::Keys() const {
    std::vector<std::string> keys;
    keys.reserve(values_.size());
    for (const auto& [key, value] : values_) {
        keys.push_back(key);
    }
    return keys;
}

}  // namespace kivo::metadata
