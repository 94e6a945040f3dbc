#pragma once

#include <taglib/tiostream.h>

#include <string>

#include "server/metadata/cached_file.h"
#include "server/metadata/reader_file.h"
#include "server/metadata/taglib_support.h"

// Internal to the audio readers: TagLib reads a file through this stream
// over a CachedFile instead of opening the path itself. TagLib's own file
// stream would open the file for writing when it can (every scanned file
// would then signal a write to whoever watches the folders) and takes a
// system call for nearly every small read; here reads are served from the
// cache's blocks and nothing can be written.
//
// Thread safety: one thread at a time, like the CachedFile under it.
namespace kivo::metadata::detail {

class TagLibStream final : public TagLib::IOStream {
  public:
    // `name` is only reported back to TagLib (the 8-bit path).
    TagLibStream(CachedFile& file, std::string name);

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    // A read-only stream: every change is refused without effect.
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0,
                unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override { return true; }
    bool isOpen() const override { return file_.valid(); }
    // As a file stream: any position at or after the start may be sought,
    // even past the end, where reads give nothing.
    void seek(long offset, Position p = Beginning) override;
    long tell() const override;
    long length() override;
    void truncate(long length) override;

  private:
    CachedFile& file_;
    const std::string name_;
    long position_ = 0;
};

// Calls read(TagLibStream& stream, CachedFile& file) with a stream over the
// regular file a catalog path names (ReadRegularFile), TagLib's messages
// quieted; does nothing when the file cannot be read.
template <typename Read>
void ReadThroughTagLib(std::string_view catalogPath, Read&& read) {
    ReadRegularFile(catalogPath, [&](CachedFile& file, const std::string& path8) {
        QuietTagLib();
        TagLibStream stream(file, path8);
        read(stream, file);
    });
}

}  // namespace kivo::metadata::detail
