/*
 * Turns property sets into bytes and back, and cuts a pipe's byte stream into frames. Encoded
 * values are joined into one payload, which AppendFrame prefixes with its length; at the receiving
 * end Pop yields a payload only once it is whole, and DecodePropertySet walks it value by value.
 * The read helpers shrink the view they are given, so fields must be read in the order they were
 * written.
 */
#include "server/library/extraction_wire.h"

#include <cstring>

namespace kivo::library {

namespace {

using Form = metadata::MediaPropertySet::Form;

template <typename Number>
void AppendNumber(std::string& out, Number value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// Moves `in` past the number only on success; memcpy lets the number start at any offset, aligned
// or not.
template <typename Number>
bool ReadNumber(std::string_view& in, Number& value) {
    if (in.size() < sizeof value)
        return false;
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

// `bytes` points into the input instead of copying it, so it lives only as long as that buffer.
bool ReadBytes(std::string_view& in, std::size_t length, std::string_view& bytes) {
    if (in.size() < length)
        return false;
    bytes = in.substr(0, length);
    in.remove_prefix(length);
    return true;
}

}  // namespace

void AppendFrame(std::string& out, std::string_view payload) {
    AppendNumber(out, static_cast<uint32_t>(payload.size()));
    out.append(payload);
}

FrameBuffer::Next FrameBuffer::Pop(std::string& payload) {
    // Parsing works on a local view: a partial frame leaves consumed_ alone, and the next Pop
    // starts at its length again.
    std::string_view rest(data_);
    rest.remove_prefix(consumed_);
    uint32_t length = 0;
    if (!ReadNumber(rest, length))
        return Next::kNeedMore;
    if (length > kMaxFrameBytes)
        return Next::kTooLarge;
    if (rest.size() < length)
        return Next::kNeedMore;
    payload.assign(rest.data(), length);
    // A 10-byte payload moves this by 14, the length field included.
    consumed_ += sizeof length + length;
    if (consumed_ == data_.size()) {
        data_.clear();
        consumed_ = 0;
    } else if (consumed_ > 64 * 1024 && consumed_ * 2 > data_.size()) {
        // More than half is handed out here, so fewer bytes move than are dropped.
        data_.erase(0, consumed_);
        consumed_ = 0;
    }
    return Next::kFrame;
}

bool FrameBuffer::TakeRaw(std::size_t length, std::string& bytes) {
    if (Buffered() < length)
        return false;
    bytes.assign(data_, consumed_, length);
    consumed_ += length;
    return true;
}

std::string EncodePropertySet(const metadata::MediaPropertySet& set) {
    std::string out;
    set.ForEachValue([&out](std::string_view key, Form form, std::string_view bytes) {
        // Keys are short names chosen by the readers; a value beyond a frame
        // could not travel anyway.
        if (key.size() > UINT16_MAX || bytes.size() > kMaxFrameBytes)
            return;
        // Key "abc" with a 4-byte value takes 2 + 3 + 1 + 4 + 4 = 14 bytes.
        AppendNumber(out, static_cast<uint16_t>(key.size()));
        out.append(key);
        out.push_back(static_cast<char>(form));
        AppendNumber(out, static_cast<uint32_t>(bytes.size()));
        out.append(bytes);
    });
    return out;
}

std::optional<metadata::MediaPropertySet> DecodePropertySet(std::string_view payload) {
    metadata::MediaPropertySet set;
    // An empty payload skips the loop and gives an empty set, not nullopt.
    while (!payload.empty()) {
        uint16_t keyLength = 0;
        std::string_view key;
        uint8_t formByte = 0;
        uint32_t valueLength = 0;
        std::string_view value;
        if (!ReadNumber(payload, keyLength) || !ReadBytes(payload, keyLength, key) ||
            !ReadNumber(payload, formByte) || !ReadNumber(payload, valueLength) ||
            !ReadBytes(payload, valueLength, value)) {
            return std::nullopt;
        }
        const auto form = static_cast<Form>(formByte);
        switch (form) {
            case Form::kRaw:
            case Form::kText:
                break;
            case Form::kNumber32:
                if (value.size() != sizeof(int32_t))
                    return std::nullopt;
                break;
            case Form::kNumber64:
                if (value.size() != sizeof(int64_t))
                    return std::nullopt;
                break;
            default:
                return std::nullopt;
        }
        set.AddStored(key, form, value);
    }
    return set;
}

}  // namespace kivo::library
