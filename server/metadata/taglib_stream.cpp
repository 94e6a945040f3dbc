/*
 * Gives TagLib a seekable, read-only view of a CachedFile. The stream keeps just a position of its
 * own, which seek sets and readBlock advances; size and bytes come from the cached file, which is
 * held by reference and must outlive the stream. The changing calls have empty bodies, so they
 * leave both file and position alone.
 */
#include "server/metadata/taglib_stream.h"

#include <algorithm>
#include <limits>

namespace kivo::metadata::detail {

TagLibStream::TagLibStream(CachedFile& file, std::string name)
    : file_(file), name_(std::move(name)) {}

TagLib::FileName TagLibStream::name() const {
    return name_.c_str();
}

TagLib::ByteVector TagLibStream::readBlock(unsigned long length) {
    const auto size = static_cast<long>(file_.size());
    if (!file_.valid() || position_ >= size || length == 0) {
        return {};
    }
    // The request is cut to what is left before memory is taken, so a huge length costs no more
    // than the file's rest: 500 bytes asked at position 900 of 1000 gives 100.
    const auto wanted = static_cast<unsigned int>(
        std::min<unsigned long>(length, static_cast<unsigned long>(size - position_)));
    TagLib::ByteVector bytes(wanted, '\0');
    const std::size_t got =
        file_.ReadAt(static_cast<uint64_t>(position_), bytes.data(), bytes.size());
    // After a short read, both the block and the position follow the bytes really delivered.
    bytes.resize(static_cast<unsigned int>(got));
    position_ += static_cast<long>(got);
    return bytes;
}

void TagLibStream::writeBlock(const TagLib::ByteVector&) {}

void TagLibStream::insert(const TagLib::ByteVector&, unsigned long, unsigned long) {}

void TagLibStream::removeBlock(unsigned long, unsigned long) {}

void TagLibStream::seek(long offset, Position p) {
    long base = 0;
    if (p == Current) {
        base = position_;
    } else if (p == End) {
        base = static_cast<long>(file_.size());
    }
    // A target before the start, or one that cannot be formed, leaves the
    // position where it was, as a failed fseek does.
    if ((offset > 0 && base > std::numeric_limits<long>::max() - offset) || base + offset < 0) {
        return;
    }
    position_ = base + offset;
}

long TagLibStream::tell() const {
    return position_;
}

long TagLibStream::length() {
    return file_.valid() ? static_cast<long>(file_.size()) : 0;
}

void TagLibStream::truncate(long) {}

}  // namespace kivo::metadata::detail
