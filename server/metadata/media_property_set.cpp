/*
 * Keeps values as tagged byte strings under text keys and converts them when they are read. The
 * adding methods all go through Store, which records the bytes with their form, and the getters
 * look entries up through Find. The form matters only when a number is read in the width it was
 * not stored in; otherwise the bytes are taken as they stand. A default is returned only for an
 * absent key, not for a value of another form.
 */
#include "server/metadata/media_property_set.h"

#include <algorithm>
#include <cstring>

namespace kivo::metadata {

// Copies the bytes, so the caller's buffer may go away afterwards. An existing key has both form
// and bytes replaced: the last write wins.
void MediaPropertySet::Store(std::string_view key, Form form, const void* bytes,
                             std::size_t length) {
    Value value;
    value.form = form;
    if (length > 0) {
        const auto* first = static_cast<const char*>(bytes);
        value.bytes.assign(first, first + length);
    }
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
    // A null pointer stores an empty value, whatever the length. The key then exists, so GetNumber
    // gives 0 rather than the default.
    Store(key, Form::kRaw, bytes, bytes == nullptr ? 0 : length);
}

void MediaPropertySet::AddText(std::string_view key, std::string_view text) {
    // Cuts at the first zero byte; without one, find gives npos and the whole text stays.
    text = text.substr(0, text.find('\0'));
    std::vector<char> copy(text.begin(), text.end());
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
    // Raw bytes may lack a terminator; the search then stops at the end of the vector and all of
    // them are returned.
    const auto end = std::find(value->bytes.begin(), value->bytes.end(), '\0');
    return std::string(value->bytes.begin(), end);
}

namespace {

// A number read as `Wanted`: one stored in the other width (`Other`)
// converted as a cast does (cut to its low bits, or sign-extended), any
// other value's first bytes taken as they are.
template <typename Wanted, typename Other>
Wanted NumberOf(const std::vector<char>& bytes, bool otherWidth) {
    // Needs at least sizeof(Other) bytes, which AddNumber and AddNumber64 store along with their
    // forms. A 64-bit 4294967301 read as 32 bits gives 5; a 32-bit -1 read as 64 bits stays -1.
    if (otherWidth) {
        Other other = 0;
        std::memcpy(&other, bytes.data(), sizeof other);
        return static_cast<Wanted>(other);
    }
    // Starting from zero defines the bytes a short value does not cover: raw bytes 01 02 read as
    // 513 on a little-endian machine.
    Wanted number = 0;
    if (!bytes.empty()) {
        std::memcpy(&number, bytes.data(), std::min(bytes.size(), sizeof number));
    }
    return number;
}

}  // namespace

int32_t MediaPropertySet::GetNumber(std::string_view key, int32_t defaultValue) const {
    const Value* value = Find(key);
    if (value == nullptr) {
        return defaultValue;
    }
    return NumberOf<int32_t, int64_t>(value->bytes, value->form == Form::kNumber64);
}

int64_t MediaPropertySet::GetNumber64(std::string_view key, int64_t defaultValue) const {
    const Value* value = Find(key);
    if (value == nullptr) {
        return defaultValue;
    }
    return NumberOf<int64_t, int32_t>(value->bytes, value->form == Form::kNumber32);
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
