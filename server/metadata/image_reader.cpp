#include "server/metadata/image_reader.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <webp/decode.h>

#include "platform/file_system.h"
#include "server/metadata/dlna_profile.h"
#include "server/metadata/exif_reader.h"
#include "server/metadata/heif_reader.h"
#include "server/metadata/reader_file.h"

namespace kivo::metadata {

namespace {

// Reads exactly `length` bytes at `offset`; false on a short read or error.
bool ReadAt(int fd, uint64_t offset, void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

uint16_t Little16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint16_t Big16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The four fixed-block formats keep their numbers as signed 16-bit values.
int32_t Signed16(uint16_t value) {
    return static_cast<int16_t>(value);
}

void ReadGif(int fd, MediaPropertySet& set) {
    std::array<unsigned char, 13> b{};
    if (!ReadAt(fd, 0, b.data(), 6) || std::memcmp(b.data(), "GIF", 3) != 0) {
        return;
    }
    if (std::memcmp(b.data() + 3, "87a", 3) != 0 && std::memcmp(b.data() + 3, "89a", 3) != 0) {
        return;
    }
    if (!ReadAt(fd, 6, b.data() + 6, 7)) {
        return;
    }
    set.AddNumber(keys::kWidth, Signed16(Little16(&b[6])));
    set.AddNumber(keys::kHeight, Signed16(Little16(&b[8])));
    set.AddNumber(keys::kColorDepth, ((b[10] & 0x70) >> 4) + 1);
}

// Start-of-frame markers: C0..CF except DHT (C4), JPG (C8) and DAC (CC).
bool IsStartOfFrame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

constexpr unsigned char kApp1 = 0xE1;

// An APP1 segment: the photo's EXIF block, or XMP, which says nothing here.
// Only the first EXIF block counts (a camera writes one).
void ReadExifSegment(int fd, uint64_t offset, std::size_t length, MediaPropertySet& set) {
    if (length < 6 || set.Contains(keys::kDate) || set.Contains(keys::kOrientation)) {
        return;
    }
    std::string block(length, '\0');
    if (ReadAt(fd, offset, block.data(), 6) && block.compare(0, 6, "Exif\0\0", 6) == 0 &&
        ReadAt(fd, offset + 6, block.data() + 6, length - 6)) {
        AddExifValues(set, block, true);
    }
}

// Most marker segments looked at before the frame header; real files have a
// handful, so this only stops a crafted file from being walked for long.
constexpr int kMaxJpegSegments = 1024;

void ReadJpeg(int fd, MediaPropertySet& set) {
    constexpr std::size_t kBlock = 167;
    std::array<unsigned char, kBlock> b{};
    // Any JPEG stream: a start-of-image marker followed by a marker. Photos
    // from cameras and phones open with an Exif segment rather than JFIF.
    if (!ReadAt(fd, 0, b.data(), kBlock) || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) {
        return;
    }
    // Walk the segments from behind SOI to the first frame header. In the
    // classic JFIF layout (APP0, two DQT) it sits at 158, so its height and
    // width are the numbers at 163 and 165; other layouts are found as well.
    uint64_t at = 2;
    for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
        std::array<unsigned char, 9> h{};
        if (!ReadAt(fd, at, h.data(), 4)) {
            return;
        }
        if (h[0] != 0xFF) {
            return;
        }
        if (h[1] == 0xFF) {  // fill byte before a marker
            at += 1;
            continue;
        }
        const unsigned char marker = h[1];
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;  // markers without a length
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) {
            return;  // end of image or scan data before any frame header
        }
        const uint16_t length = Big16(&h[2]);
        if (length < 2) {
            return;
        }
        if (marker == kApp1) {
            ReadExifSegment(fd, at + 4, length - 2u, set);
        }
        if (IsStartOfFrame(marker)) {
            if (!ReadAt(fd, at + 4, h.data() + 4, 5)) {
                return;
            }
            set.AddNumber(keys::kHeight, Signed16(Big16(&h[5])));
            set.AddNumber(keys::kWidth, Signed16(Big16(&h[7])));
            return;
        }
        at += 2 + static_cast<uint64_t>(length);
    }
}

void ReadPng(int fd, MediaPropertySet& set) {
    std::array<unsigned char, 24> b{};
    if (!ReadAt(fd, 0, b.data(), b.size()) || std::memcmp(&b[1], "PNG", 3) != 0) {
        return;
    }
    set.AddNumber(keys::kWidth, Signed16(Big16(&b[18])));
    set.AddNumber(keys::kHeight, Signed16(Big16(&b[22])));
}

void ReadBmp(int fd, MediaPropertySet& set) {
    std::array<unsigned char, 30> b{};
    if (!ReadAt(fd, 0, b.data(), b.size()) || b[0] != 'B' || b[1] != 'M') {
        return;
    }
    set.AddNumber(keys::kWidth, Signed16(Little16(&b[18])));
    set.AddNumber(keys::kHeight, Signed16(Little16(&b[22])));
    set.AddNumber(keys::kColorDepth, Signed16(Little16(&b[28])));
}

// WebP: the size from the first chunks (VP8, VP8L, or the VP8X canvas of an
// extended file); libwebp checks them.
void ReadWebp(int fd, MediaPropertySet& set) {
    std::array<unsigned char, 64> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        const ssize_t n = ::pread(fd, b.data() + got, b.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    int width = 0;
    int height = 0;
    if (WebPGetInfo(b.data(), got, &width, &height) && width > 0 && height > 0) {
        set.AddNumber(keys::kWidth, width);
        set.AddNumber(keys::kHeight, height);
    }
}

class TiffNumbers {
  public:
    explicit TiffNumbers(bool bigEndian) : bigEndian_(bigEndian) {}
    uint16_t U16(const unsigned char* p) const { return bigEndian_ ? Big16(p) : Little16(p); }
    uint32_t U32(const unsigned char* p) const {
        return bigEndian_
                   ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
                   : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }

  private:
    bool bigEndian_;
};

constexpr uint16_t kTiffImageWidth = 256;
constexpr uint16_t kTiffImageLength = 257;
constexpr uint16_t kTiffBitsPerSample = 258;
constexpr uint16_t kTiffTypeShort = 3;
constexpr std::size_t kTiffEntrySize = 12;

void ApplyTiffEntry(const TiffNumbers& n, const unsigned char* e, MediaPropertySet& set) {
    const uint16_t tag = n.U16(e);
    const uint16_t type = n.U16(e + 2);
    const uint32_t count = n.U32(e + 4);
    const uint32_t value = type == kTiffTypeShort ? n.U16(e + 8) : n.U32(e + 8);
    switch (tag) {
        case kTiffImageWidth:
            set.AddNumber(keys::kWidth, static_cast<int32_t>(value));
            break;
        case kTiffImageLength:
            set.AddNumber(keys::kHeight, static_cast<int32_t>(value));
            break;
        case kTiffBitsPerSample: {
            const uint32_t depth = count == 1 ? value : count == 2 ? 8 : 24;
            if (depth != 0) {
                set.AddNumber(keys::kColorDepth, static_cast<int32_t>(depth));
            }
            break;
        }
        default:
            break;  // PhotometricInterpretation (262) and the rest add nothing
    }
}

void ReadTiff(int fd, MediaPropertySet& set) {
    std::array<unsigned char, 8> header{};
    if (!ReadAt(fd, 0, header.data(), header.size())) {
        return;
    }
    bool bigEndian = false;
    if (header[0] == 'M' && header[1] == 'M') {
        bigEndian = true;
    } else if (!(header[0] == 'I' && header[1] == 'I')) {
        return;
    }
    const TiffNumbers n(bigEndian);
    if (n.U16(&header[2]) != 42) {
        return;
    }
    // A chain that loops or runs on without end stops at a directory already
    // read or after kMaxTiffDirectories.
    std::set<uint32_t> visited;
    uint32_t offset = n.U32(&header[4]);
    while (offset != 0 && visited.size() < kMaxTiffDirectories && visited.insert(offset).second) {
        std::array<unsigned char, 4> word{};
        if (!ReadAt(fd, offset, word.data(), 2)) {
            return;
        }
        const auto count = static_cast<int16_t>(n.U16(word.data()));
        if (count < 0) {
            return;
        }
        std::vector<unsigned char> entries(static_cast<std::size_t>(count) * kTiffEntrySize);
        if (!entries.empty() && !ReadAt(fd, uint64_t{offset} + 2, entries.data(), entries.size())) {
            return;  // a directory cut short contributes nothing
        }
        for (std::size_t i = 0; i < entries.size(); i += kTiffEntrySize) {
            ApplyTiffEntry(n, &entries[i], set);
        }
        if (!ReadAt(fd, uint64_t{offset} + 2 + entries.size(), word.data(), 4)) {
            return;
        }
        offset = n.U32(word.data());
    }
}

}  // namespace

void ReadImageMetadata(MediaPropertySet& set, std::string_view catalogPath,
                       std::string_view mimeType) {
    void (*reader)(int, MediaPropertySet&) = nullptr;
    if (mimeType == "image/gif") {
        reader = ReadGif;
    } else if (mimeType == "image/jpeg") {
        reader = ReadJpeg;
    } else if (mimeType == "image/png") {
        reader = ReadPng;
    } else if (mimeType == "image/bmp") {
        reader = ReadBmp;
    } else if (mimeType == "image/tiff") {
        reader = ReadTiff;
    } else if (mimeType == "image/webp") {
        reader = ReadWebp;
    } else if (mimeType == "image/heic" || mimeType == "image/heif" || mimeType == "image/avif") {
        ReadHeifMetadata(set, catalogPath);
        return;
    } else {
        return;
    }
    const auto path8 = detail::RegularFileForm(catalogPath);
    if (!path8) {
        return;
    }
    const platform::UniqueFd file(platform::OpenForReading(*path8));
    if (!file.valid()) {
        return;
    }
    reader(file.get(), set);

    DlnaStreamValues stream;
    if (mimeType == "image/jpeg") {
        stream.container = MediaContainer::kJpeg;
    } else if (mimeType == "image/png") {
        stream.container = MediaContainer::kPng;
    } else if (mimeType == "image/gif") {
        stream.container = MediaContainer::kGif;
    } else {
        return;
    }
    stream.width = set.GetNumber(keys::kWidth, -1);
    stream.height = set.GetNumber(keys::kHeight, -1);
    if (std::string profile = DlnaProfileName(stream); !profile.empty()) {
        set.AddText(keys::kDlnaProfile, profile);
    }
}

}  // namespace kivo::metadata
