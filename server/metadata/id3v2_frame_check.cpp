#include "server/metadata/id3v2_frame_check.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kivo::metadata::detail {

namespace {

constexpr std::size_t kHeaderSize = 10;
constexpr unsigned char kTagUnsynchronised = 0x80;
constexpr unsigned char kTagExtendedHeader = 0x40;
constexpr unsigned char kTagFooter = 0x10;  // v2.4 only
// The v2.3 extended header without its optional CRC.
constexpr std::size_t kId3libExtendedHeaderSize = 10;
// Second flag byte of an ID3v2.3 frame header.
constexpr unsigned char kFrameCompressed = 0x80;
// Frames walked at most per tag; a tag of tiny frames cannot keep it busy.
constexpr int kMaxFrames = 100000;
// id3lib parses tag after tag while they follow one another; so does the
// check, up to this many.
constexpr int kMaxLeadingTags = 16;

uint32_t BigEndian(const unsigned char* p, std::size_t length) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Undoes whole-tag unsynchronisation as id3lib does: a zero byte after 0xFF
// is dropped.
std::vector<unsigned char> Resynchronised(const std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == 0xFF && i + 1 < bytes.size() && bytes[i + 1] == 0x00) {
            ++i;
        }
    }
    return out;
}

// Whether id3lib may be given the frames of a v2.3 tag body (frames after
// any extended header, unsynchronisation undone). The walk follows id3lib's:
// frame after frame by their stated sizes, until the body ends or padding
// begins. Any frame flagged as compressed rules the body out: id3lib's
// inflating reader hands zlib a pointer to a 32-bit size where zlib writes a
// 64-bit one, so on 64-bit systems it overwrites its own buffer pointer and
// frees a wild address, however sound the frame; with a stated size below
// the real one zlib also writes past the buffer it was given.
bool FramesSafeForId3lib(const std::vector<unsigned char>& body) {
    constexpr std::size_t kFrameHeader = 10;
    std::size_t at = 0;
    for (int n = 0; n < kMaxFrames && at < body.size() && body[at] != 0; ++n) {
        if (body.size() - at < kFrameHeader) {
            return true;  // a cut header: id3lib reads no frame data from it
        }
        const unsigned char* header = body.data() + at;
        if (header[9] & kFrameCompressed) {
            return false;
        }
        const uint64_t size = BigEndian(header + 4, 4);
        const std::size_t available = body.size() - at - kFrameHeader;
        if (size >= available) {
            return true;
        }
        at += kFrameHeader + static_cast<std::size_t>(size);
    }
    return true;
}

struct TagCheck {
    bool isTag = false;  // an ID3v2 header stands at the offset
    bool safe = true;
    uint64_t end = 0;  // offset just past the tag
};

TagCheck CheckTagAt(CachedFile& file, uint64_t offset) {
    TagCheck check;
    unsigned char header[kHeaderSize];
    if (file.ReadAt(offset, reinterpret_cast<char*>(header), kHeaderSize) != kHeaderSize ||
        header[0] != 'I' || header[1] != 'D' || header[2] != '3' || header[3] < 2 ||
        header[3] > 4 || header[4] == 0xFF || header[5] == 0xFF) {
        return check;
    }
    uint64_t size = 0;
    for (int i = 6; i < 10; ++i) {
        if (header[i] & 0x80) {
            return check;  // id3lib does not take it for a tag either
        }
        size = (size << 7) | header[i];
    }
    check.isTag = true;
    check.end = offset + kHeaderSize + size;
    if (header[3] == 4) {
        // id3lib reads no frame of a v2.4 tag, but goes on to a tag after it.
        check.end += (header[5] & kTagFooter) ? kHeaderSize : 0;
        return check;
    }
    if (header[3] == 2) {
        return check;  // v2.2 frames carry no flags, so nothing is inflated
    }
    const uint64_t present = std::min<uint64_t>(size, file.size() - offset - kHeaderSize);
    std::vector<unsigned char> raw(static_cast<std::size_t>(present));
    raw.resize(file.ReadAt(offset + kHeaderSize, reinterpret_cast<char*>(raw.data()), raw.size()));
    // Where the frames start: id3lib passes over a fixed ten bytes of
    // extended header whatever size the header states, a careful reader
    // over the stated size. Whole-tag unsynchronisation is undone after the
    // extended header or, as some readers do, before it. Every reading that
    // may come about is checked.
    std::vector<std::size_t> starts = {0};
    if (header[5] & kTagExtendedHeader) {
        starts = {kId3libExtendedHeaderSize};
        if (raw.size() >= 4) {
            const uint64_t stated = 4 + static_cast<uint64_t>(BigEndian(raw.data(), 4));
            if (stated != kId3libExtendedHeaderSize && stated <= raw.size()) {
                starts.push_back(static_cast<std::size_t>(stated));
            }
        }
    }
    const bool unsynchronised = (header[5] & kTagUnsynchronised) != 0;
    const std::vector<unsigned char> resynchronised =
        unsynchronised ? Resynchronised(raw) : std::vector<unsigned char>();
    for (const std::size_t start : starts) {
        if (start > raw.size()) {
            continue;
        }
        std::vector<unsigned char> body(raw.begin() + static_cast<std::ptrdiff_t>(start),
                                        raw.end());
        if (unsynchronised) {
            body = Resynchronised(body);
        }
        check.safe = check.safe && FramesSafeForId3lib(body);
        if (unsynchronised && start <= resynchronised.size()) {
            check.safe =
                check.safe && FramesSafeForId3lib(std::vector<unsigned char>(
                                  resynchronised.begin() + static_cast<std::ptrdiff_t>(start),
                                  resynchronised.end()));
        }
    }
    return check;
}

}  // namespace

uint64_t UnsafeLeadingTagBytes(CachedFile& file) {
    if (!file.valid()) {
        return 0;
    }
    uint64_t hidden = 0;
    uint64_t offset = 0;
    for (int n = 0; n < kMaxLeadingTags && offset < file.size(); ++n) {
        const TagCheck check = CheckTagAt(file, offset);
        if (!check.isTag) {
            break;
        }
        if (!check.safe) {
            hidden = std::min(check.end, file.size());
        }
        offset = check.end;
    }
    return hidden;
}

}  // namespace kivo::metadata::detail
