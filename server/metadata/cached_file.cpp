#include "server/metadata/cached_file.h"

#include "server/metadata/id3v2_frame_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <id3/readers.h>
#include <id3/tag.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <streambuf>

namespace kivo::metadata::detail {

namespace {

// A read-only stream buffer over a cached file, behaving as a file stream's
// buffer does: any position at or beyond zero may be sought, even past the
// end, and reading there gives end-of-file. id3lib's stream reader over an
// istream on this buffer is the very reader id3lib makes when it opens a file
// itself (over an ifstream), so the parse sees the same positions, the same
// bytes and the same end-of-file states, only without a system call per step.
//
// Thread safety: one thread at a time, like the file under it.
class CachedFileStreamBuffer : public std::streambuf {
  public:
    // The stream starts `base` bytes into the file, as if those bytes were
    // not there.
    CachedFileStreamBuffer(CachedFile& file, uint64_t base) : file_(file), base_(base) {}

  protected:
    int_type underflow() override {
        const uint64_t position = Position();
        const std::span<char> bytes = file_.BytesAt(base_ + position);
        areaStart_ = position;
        if (bytes.empty()) {
            setg(nullptr, nullptr, nullptr);
            return traits_type::eof();
        }
        // The get area is only ever read from; streambuf merely wants char*.
        setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode) override {
        off_type base = 0;
        if (direction == std::ios_base::cur) {
            base = static_cast<off_type>(Position());
        } else if (direction == std::ios_base::end) {
            base = static_cast<off_type>(file_.size() - base_);
        }
        const off_type target = base + offset;
        if (target < 0) {
            return pos_type(off_type(-1));
        }
        setg(nullptr, nullptr, nullptr);
        areaStart_ = static_cast<uint64_t>(target);
        return pos_type(target);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

  private:
    uint64_t Position() const {
        return eback() == nullptr ? areaStart_
                                  : areaStart_ + static_cast<uint64_t>(gptr() - eback());
    }

    CachedFile& file_;
    const uint64_t base_;
    uint64_t areaStart_ = 0;  // stream offset of eback(), or the position when there is no area
};

}  // namespace

CachedFile::CachedFile(const std::string& path8) : file_(platform::OpenForReading(path8)) {
    struct stat st {};
    if (file_.valid() && ::fstat(file_.get(), &st) == 0) {
        size_ = static_cast<uint64_t>(st.st_size);
    }
}

std::span<char> CachedFile::BytesAt(uint64_t offset) {
    if (!valid() || offset >= size_) {
        return {};
    }
    const uint64_t index = offset / kBlockSize;
    auto block = std::find_if(blocks_.begin(), blocks_.end(),
                              [index](const Block& b) { return b.index == index; });
    if (block == blocks_.end()) {
        const uint64_t start = index * kBlockSize;
        std::vector<char> bytes(
            static_cast<std::size_t>(std::min<uint64_t>(kBlockSize, size_ - start)));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(file_.get(), bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(start + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        // A file cut short since it was opened ends where its bytes end.
        bytes.resize(done);
        if (blocks_.size() >= kMaxBlocks) {
            blocks_.erase(blocks_.begin());
        }
        blocks_.push_back(Block{index, std::move(bytes)});
        block = std::prev(blocks_.end());
    }
    const std::size_t within = static_cast<std::size_t>(offset % kBlockSize);
    if (within >= block->bytes.size()) {
        return {};
    }
    return std::span<char>(block->bytes).subspan(within);
}

std::size_t CachedFile::CachedBytes() const {
    std::size_t total = 0;
    for (const Block& block : blocks_) {
        total += block.bytes.size();
    }
    return total;
}

std::size_t CachedFile::ReadAt(uint64_t offset, char* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const std::span<char> bytes = BytesAt(offset + done);
        if (bytes.empty()) {
            break;
        }
        const std::size_t n = std::min(bytes.size(), length - done);
        std::memcpy(out + done, bytes.data(), n);
        done += n;
    }
    return done;
}

void LinkTag(ID3_Tag& tag, CachedFile& file) {
    if (!file.valid()) {
        return;  // as a tag constructed on a path that cannot be opened: empty
    }
    // Leading tags that would make id3lib inflate a frame are left out:
    // id3lib then reads the rest as it would after a good tag.
    CachedFileStreamBuffer buffer(file, UnsafeLeadingTagBytes(file));
    std::istream stream(&buffer);
    ID3_IStreamReader reader(stream);
    tag.Link(reader);
}

}  // namespace kivo::metadata::detail
