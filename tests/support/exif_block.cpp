/*
 * Builds an EXIF block through libexif and splices such a block into a JPEG's bytes. The two steps
 * are separate, so a block can also be used without a JPEG around it.
 */
#include "tests/support/exif_block.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kivo::test {

namespace {

struct ExifUnref {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};

}  // namespace

std::string MakeExifBlock(const std::string& exifDateTaken, int orientation) {
    std::unique_ptr<ExifData, ExifUnref> data(exif_data_new());
    exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_INTEL);
    exif_data_set_data_type(data.get(), EXIF_DATA_TYPE_COMPRESSED);
    const auto add = [&](ExifIfd ifd, ExifTag tag) {
        ExifEntry* entry = exif_entry_new();
        // The entry joins its directory before it is initialized: libexif takes the byte order
        // from the parent and does nothing without one.
        exif_content_add_entry(data->ifd[ifd], entry);
        exif_entry_initialize(entry, tag);
        exif_entry_unref(entry);  // the directory holds it
        return entry;
    };
    ExifEntry* date = add(EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
    // Made for "now" by libexif; the fixture's own moment instead.
    std::memset(date->data, 0, date->size);
    // At most 19 characters, the length of the date form, are copied; the last zeroed byte stays
    // as terminator.
    std::memcpy(date->data, exifDateTaken.data(), std::min<std::size_t>(exifDateTaken.size(), 19));
    if (orientation > 0) {
        ExifEntry* turn = add(EXIF_IFD_0, EXIF_TAG_ORIENTATION);
        exif_set_short(turn->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(orientation));
    }
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data.get(), &bytes, &size);
    std::string block(reinterpret_cast<const char*>(bytes), size);
    std::free(bytes);
    return block;
}

std::string WithExifSegment(const std::string& jpeg, const std::string& exifBlock) {
    // The length counts its own two bytes but not the marker: a 300-byte block gives 302, written
    // 01 2E. Blocks of up to 65533 bytes fit.
    const std::size_t length = exifBlock.size() + 2;
    std::string out = jpeg.substr(0, 2);
    out += {'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
    out += exifBlock;
    out += jpeg.substr(2);
    return out;
}

}  // namespace kivo::test
