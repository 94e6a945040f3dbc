/*
 * Lets libheif pull the boxes of a photo out of a cached file and turns what it finds into
 * properties. Four callbacks serve libheif's reads and seeks, sharing one Source that carries
 * position and remaining budget from call to call. Once the context is parsed, the primary
 * picture's handle yields the size first and then the EXIF block, which is reshaped for the EXIF
 * reader. A failed step ends the reading without a report, and values added before it stay.
 */
#include "server/metadata/heif_reader.h"

#include <memory>
#include <optional>
#include <string>

#include "server/metadata/cached_file.h"
#include "server/metadata/exif_reader.h"
#include "server/metadata/heif_calls.h"
#include "server/metadata/reader_file.h"

namespace kivo::metadata {

namespace {

using detail::HeifCalls;
using detail::HeifCallTable;

// libheif reads through this: the named file only, and no more than the
// bound of it.
struct Source {
    detail::CachedFile& file;
    uint64_t position = 0;
    // Counts bytes handed over, not distance into the file: seeking back and reading a range again
    // is charged again.
    uint64_t budget = kMaxHeifBytes;
};

int64_t Position(void* userdata) {
    return static_cast<int64_t>(static_cast<Source*>(userdata)->position);
}

int Read(void* data, size_t size, void* userdata) {
    auto& source = *static_cast<Source*>(userdata);
    if (size > source.budget)
        return 1;
    // A short read counts as failure and leaves position and budget as they were.
    if (source.file.ReadAt(source.position, static_cast<char*>(data), size) != size)
        return 1;
    source.position += size;
    source.budget -= size;
    return 0;
}

int Seek(int64_t position, void* userdata) {
    auto& source = *static_cast<Source*>(userdata);
    // The end of the file itself is a valid target; only offsets beyond it are refused.
    if (position < 0 || static_cast<uint64_t>(position) > source.file.size())
        return 1;
    source.position = static_cast<uint64_t>(position);
    return 0;
}

heif_reader_grow_status WaitForFileSize(int64_t targetSize, void* userdata) {
    const auto& source = *static_cast<Source*>(userdata);
    // The file is taken as complete, so the answer comes at once: a size is either there already
    // or beyond the end.
    return targetSize >= 0 && static_cast<uint64_t>(targetSize) <= source.file.size()
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
}

// The EXIF block of a HEIF picture starts with the offset of its TIFF
// structure; the EXIF reader takes the form a JPEG segment has.
void AddExif(const HeifCallTable& heif, const heif_image_handle* handle, MediaPropertySet& set) {
    heif_item_id id = 0;
    if (heif.heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1)
        return;
    const std::size_t size = heif.heif_image_handle_get_metadata_size(handle, id);
    // Four bytes are needed for the offset field; the 1 MiB cap bounds the allocation below.
    if (size < 4 || size > (1u << 20))
        return;
    std::string block(size, '\0');
    if (heif.heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok)
        return;
    const uint32_t offset = (uint32_t{static_cast<unsigned char>(block[0])} << 24) |
                            (uint32_t{static_cast<unsigned char>(block[1])} << 16) |
                            (uint32_t{static_cast<unsigned char>(block[2])} << 8) |
                            static_cast<unsigned char>(block[3]);
    // Keeps substr in range. With size 20, offset 6 puts the TIFF structure at byte 10, while 17
    // is refused because only 16 bytes follow the field.
    if (offset > size - 4)
        return;
    // The explicit length 6 keeps the two zero bytes, at which a plain C string would end.
    const std::string exif = std::string("Exif\0\0", 6) + block.substr(4 + offset);
    AddExifValues(set, exif, false);
}

void ReadHeif(detail::CachedFile& file, MediaPropertySet& set) {
    if (file.size() == 0)
        return;
    const HeifCallTable* heif = HeifCalls();
    if (heif == nullptr)
        return;
    const std::unique_ptr<heif_context, decltype(heif->heif_context_free)> context(
        heif->heif_context_alloc(), heif->heif_context_free);
    if (!context)
        return;
    Source source{file, 0, kMaxHeifBytes};
    static constexpr heif_reader kReader{1, Position, Read, Seek, WaitForFileSize};
    if (heif->heif_context_read_from_reader(context.get(), &kReader, &source, nullptr).code !=
        heif_error_Ok)
        return;
    heif_image_handle* primary = nullptr;
    if (heif->heif_context_get_primary_image_handle(context.get(), &primary).code != heif_error_Ok)
        return;
    // Declared after the context, so the handle is released before the context is freed.
    const std::unique_ptr<heif_image_handle, decltype(heif->heif_image_handle_release)> handle(
        primary, heif->heif_image_handle_release);
    const int width = heif->heif_image_handle_get_width(handle.get());
    const int height = heif->heif_image_handle_get_height(handle.get());
    if (width > 0 && height > 0) {
        set.AddNumber(keys::kWidth, width);
        set.AddNumber(keys::kHeight, height);
    }
    AddExif(*heif, handle.get(), set);
}

}  // namespace

void ReadHeifMetadata(MediaPropertySet& set, std::string_view catalogPath) {
    detail::ReadRegularFile(
        catalogPath, [&](detail::CachedFile& file, const std::string&) { ReadHeif(file, set); });
}

}  // namespace kivo::metadata
