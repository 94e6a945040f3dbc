/*
 * Serves reads of a file from aligned blocks that are fetched on first use and kept in a list.
 * ReadAt asks BytesAt for one span after another, and BytesAt finds the block around the offset or
 * loads it with pread. An empty span is the one signal for the end of the file, a failed open and
 * a failed read, and it ends the copy in ReadAt.
 */
#include "server/metadata/cached_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo::metadata::detail {

CachedFile::CachedFile(const std::string& path8) : file_(platform::OpenForReading(path8)) {
    struct stat st {};
    // When the open or fstat fails, size_ stays 0, so BytesAt answers empty for every offset.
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
        // The last block is cut to the file's size: in a file of 100000 bytes, block 1 starts at
        // 65536 and holds 34464.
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
        // A hit does not move its block in the list, so the block fetched longest ago goes,
        // however recently it was used.
        if (blocks_.size() >= kMaxBlocks) {
            blocks_.erase(blocks_.begin());
        }
        blocks_.push_back(Block{index, std::move(bytes)});
        block = std::prev(blocks_.end());
    }
    const std::size_t within = static_cast<std::size_t>(offset % kBlockSize);
    // A block that came out shorter than size_ promised has no bytes here, although the offset
    // passed the first check.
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
        // A request may cross blocks: 10 bytes from offset 65530 arrive as 6 and then 4. Each span
        // is copied out before the next call, which may evict its block.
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

}  // namespace kivo::metadata::detail
