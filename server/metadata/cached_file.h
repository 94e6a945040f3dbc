#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/file_system.h"

// Internal to the readers: a file read through a block cache.
//
// A tag library walks a file with hundreds of small seeks and reads, nearly
// all of them within the leading tag, the first audio frames and the trailing
// tags. Served from memory, that walk costs a handful of reads instead of a
// system call per step, while every byte it sees is still the file's own
// byte at the offset asked for.
//
// Thread safety: one thread at a time per object.
namespace kivo::metadata::detail {

class CachedFile {
  public:
    // Bytes fetched by one read; aligned to this size, blocks never overlap.
    static constexpr std::size_t kBlockSize = 64 * 1024;
    // Blocks kept at most. A reader may walk far through a file that holds no
    // audio frame (a long run of zero bytes, say); the oldest block then
    // makes room, so memory stays bounded whatever the file's size.
    static constexpr std::size_t kMaxBlocks = 16;

    // Opens the file by its 8-bit path; valid() tells whether that worked.
    explicit CachedFile(const std::string& path8);

    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    bool valid() const { return file_.valid(); }

    // The file's size when it was opened.
    uint64_t size() const { return size_; }

    // The cached bytes from `offset` to the end of their block (fetching the
    // block first if need be); empty at or past the end of the file or when
    // the block cannot be read. The span stays valid until the next call.
    std::span<char> BytesAt(uint64_t offset);

    // Copies up to `length` bytes from `offset`; returns how many arrived.
    std::size_t ReadAt(uint64_t offset, char* out, std::size_t length);

    // Bytes held in memory now.
    std::size_t CachedBytes() const;

  private:
    struct Block {
        uint64_t index;
        std::vector<char> bytes;  // shorter than kBlockSize only at the end
    };

    platform::UniqueFd file_;
    uint64_t size_ = 0;
    // Few blocks per file (head, tail, sometimes a large tag in between), so
    // a plain list is searched; oldest first.
    std::vector<Block> blocks_;
};

}  // namespace kivo::metadata::detail
