/*
 * Binds the libheif functions at run time into one table, which is handed out only when every name
 * was found. Loading happens on the first request, and its result serves all later ones, a failure
 * as well.
 */
#include "server/metadata/heif_calls.h"

#include <optional>
#include <string>

#include "server/metadata/shared_library.h"

namespace kivo::metadata::detail {

namespace {

std::optional<HeifCallTable> Load() {
    // The top byte of the numeric version is the major: 0x01100000 >> 24 is 1, which gives
    // "libheif.so.1".
    static const SharedLibrary library("libheif.so." +
                                       std::to_string(LIBHEIF_NUMERIC_VERSION >> 24));
    if (!library.loaded())
        return std::nullopt;
    HeifCallTable t{};
// One token serves as both the symbol's name and the table's member, so a member must be spelled
// exactly like its function.
#define KIVO_BIND(name) library.Bind(#name, t.name)
    const bool bound =
        KIVO_BIND(heif_context_alloc) && KIVO_BIND(heif_context_free) &&
        KIVO_BIND(heif_context_read_from_reader) &&
        KIVO_BIND(heif_context_read_from_memory_without_copy) &&
        KIVO_BIND(heif_context_get_primary_image_handle) &&
        KIVO_BIND(heif_context_set_maximum_image_size_limit) &&
        KIVO_BIND(heif_image_handle_release) && KIVO_BIND(heif_image_handle_get_width) &&
        KIVO_BIND(heif_image_handle_get_height) && KIVO_BIND(heif_image_handle_has_alpha_channel) &&
        KIVO_BIND(heif_image_handle_get_luma_bits_per_pixel) &&
        KIVO_BIND(heif_image_handle_get_list_of_metadata_block_IDs) &&
        KIVO_BIND(heif_image_handle_get_metadata_size) &&
        KIVO_BIND(heif_image_handle_get_metadata) &&
        KIVO_BIND(heif_image_handle_get_list_of_thumbnail_IDs) &&
        KIVO_BIND(heif_image_handle_get_thumbnail) && KIVO_BIND(heif_decoding_options_alloc) &&
        KIVO_BIND(heif_decoding_options_free) && KIVO_BIND(heif_decode_image) &&
        KIVO_BIND(heif_image_release) && KIVO_BIND(heif_image_get_width) &&
        KIVO_BIND(heif_image_get_height) && KIVO_BIND(heif_image_get_plane_readonly) &&
        KIVO_BIND(heif_image_get_bits_per_pixel_range);
#undef KIVO_BIND
    if (!bound)
        return std::nullopt;
    return t;
}

}  // namespace

const HeifCallTable* HeifCalls() {
    // Initialised once even when several threads arrive together; the others wait for it. The
    // pointer returned refers to this object, so callers share it and must not free it.
    static const std::optional<HeifCallTable> table = Load();
    return table ? &*table : nullptr;
}

}  // namespace kivo::metadata::detail
