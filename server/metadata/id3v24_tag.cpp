/*
 * Collects the raw payloads of a few text frames from a version 2.4 tag at the start of a file.
 * The tag header gives the bounds, an extended header is stepped over, and then the frames are
 * walked by their stated sizes, all through the caller's CachedFile. Damage ends the walk, and
 * whatever was gathered until then is returned. Decoding the text is left to the caller.
 */
#include "server/metadata/id3v24_tag.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string_view>

namespace kivo::metadata::detail {

namespace {

constexpr std::size_t kHeaderSize = 10;
constexpr unsigned char kTagUnsynchronised = 0x80;
constexpr unsigned char kTagExtendedHeader = 0x40;
constexpr unsigned char kFrameGrouping = 0x40;
constexpr unsigned char kFrameCompressed = 0x08;
constexpr unsigned char kFrameEncrypted = 0x04;
constexpr unsigned char kFrameUnsynchronised = 0x02;
constexpr unsigned char kFrameDataLength = 0x01;

// A tag text is at most 30 characters; this is room for them in any
// encoding with every prefix a frame may carry.
constexpr std::size_t kMaxPayloadRead = 4096;
// Frames walked at most; a tag of tiny frames cannot keep the walk busy.
constexpr int kMaxFrames = 4096;

const std::set<std::string, std::less<>> kWantedFrames = {"TALB", "TOAL", "TIT2", "TPE1", "TOPE"};

// A syncsafe 28-bit number, or -1 when a byte has its top bit set.
int64_t SyncSafe(const unsigned char* p) {
    int64_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (p[i] & 0x80) {
            return -1;
        }
        // Each byte adds seven bits: 00 00 02 01 is 2 * 128 + 1 = 257.
        value = (value << 7) | p[i];
    }
    return value;
}

std::string Resynchronise(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out.push_back(bytes[i]);
        // Only one zero is dropped after each 0xFF: FF 00 00 becomes FF 00. A 0xFF at the very end
        // is kept as it is.
        if (bytes[i] == '\xFF' && i + 1 < bytes.size() && bytes[i + 1] == '\0') {
            ++i;
        }
    }
    return out;
}

bool IsFrameIdCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::map<std::string, std::string> ReadId3v24TextFrames(CachedFile& file) {
    std::map<std::string, std::string> frames;
    std::array<unsigned char, kHeaderSize> header{};
    if (file.ReadAt(0, reinterpret_cast<char*>(header.data()), kHeaderSize) != kHeaderSize ||
        header[0] != 'I' || header[1] != 'D' || header[2] != '3' || header[3] != 4) {
        return frames;
    }
    const unsigned char tagFlags = header[5];
    const int64_t tagSize = SyncSafe(&header[6]);
    if (tagSize <= 0) {
        return frames;
    }
    // The stated size leaves out the ten header bytes, so they are added to get the offset just
    // past the frames.
    const uint64_t end = kHeaderSize + static_cast<uint64_t>(tagSize);
    uint64_t at = kHeaderSize;
    if (tagFlags & kTagExtendedHeader) {
        std::array<unsigned char, 4> size{};
        if (file.ReadAt(at, reinterpret_cast<char*>(size.data()), 4) != 4) {
            return frames;
        }
        const int64_t extendedSize = SyncSafe(size.data());
        // In version 2.4 this size counts its own four bytes and is at least six, so the whole of
        // it is added to the start.
        if (extendedSize < 6) {
            return frames;
        }
        at += static_cast<uint64_t>(extendedSize);
    }
    for (int count = 0; count < kMaxFrames && at + kHeaderSize <= end; ++count) {
        std::array<unsigned char, kHeaderSize> fh{};
        if (file.ReadAt(at, reinterpret_cast<char*>(fh.data()), kHeaderSize) != kHeaderSize) {
            break;
        }
        if (!IsFrameIdCharacter(fh[0]) || !IsFrameIdCharacter(fh[1]) ||
            !IsFrameIdCharacter(fh[2]) || !IsFrameIdCharacter(fh[3])) {
            break;  // padding, or not a frame at all
        }
        const int64_t size = SyncSafe(&fh[4]);
        // With a bad size the place of the next frame is unknown, so the walk stops instead of
        // skipping one frame.
        if (size < 0 || at + kHeaderSize + static_cast<uint64_t>(size) > end) {
            break;
        }
        const std::string id(reinterpret_cast<const char*>(fh.data()), 4);
        const unsigned char format = fh[9];
        const uint64_t data = at + kHeaderSize;
        // Moves on before any of the checks below can continue the loop, so a skipped frame is not
        // met again.
        at = data + static_cast<uint64_t>(size);
        // An id counts as taken only once it is stored; if its first frame is compressed or
        // encrypted, a later one can still fill it.
        if (!kWantedFrames.contains(id) || frames.contains(id) ||
            (format & (kFrameCompressed | kFrameEncrypted))) {
            continue;
        }
        std::string payload(static_cast<std::size_t>(std::min<int64_t>(size, kMaxPayloadRead)),
                            '\0');
        // Shrinks the payload to what really arrived when the file ends early.
        payload.resize(file.ReadAt(data, payload.data(), payload.size()));
        std::size_t skip = 0;
        if (format & kFrameGrouping) {
            skip += 1;
        }
        if (format & kFrameDataLength) {
            skip += 4;
        }
        // With both prefixes present, five bytes go: a payload of five is dropped, while one of
        // six keeps its encoding byte.
        if (skip >= payload.size()) {
            continue;  // no room for even the encoding byte
        }
        payload.erase(0, skip);
        // Either flag is enough, the frame's own or the one for the whole tag. The prefix bytes
        // are already gone, so only encoding and text are changed.
        if ((format & kFrameUnsynchronised) || (tagFlags & kTagUnsynchronised)) {
            payload = Resynchronise(payload);
        }
        frames.emplace(id, std::move(payload));
    }
    return frames;
}

}  // namespace kivo::metadata::detail
