#pragma once

#include <libheif/heif.h>

// Internal to the readers: the functions of libheif they call, bound at the
// first HEIF photo a process reads (see shared_library.h for why libheif is
// not linked). The HEIF reader looks at the boxes only; the thumbnail maker
// decodes pictures too.
//
// Thread safety: HeifCalls() may be called from any thread; the table it
// returns is read-only.
namespace kivo::metadata::detail {

struct HeifCallTable {
    decltype(&::heif_context_alloc) heif_context_alloc;
    decltype(&::heif_context_free) heif_context_free;
    decltype(&::heif_context_read_from_reader) heif_context_read_from_reader;
    decltype(&::heif_context_read_from_memory_without_copy)
        heif_context_read_from_memory_without_copy;
    decltype(&::heif_context_get_primary_image_handle) heif_context_get_primary_image_handle;
    decltype(&::heif_context_set_maximum_image_size_limit)
        heif_context_set_maximum_image_size_limit;
    decltype(&::heif_image_handle_release) heif_image_handle_release;
    decltype(&::heif_image_handle_get_width) heif_image_handle_get_width;
    decltype(&::heif_image_handle_get_height) heif_image_handle_get_height;
    decltype(&::heif_image_handle_has_alpha_channel) heif_image_handle_has_alpha_channel;
    decltype(&::heif_image_handle_get_luma_bits_per_pixel)
        heif_image_handle_get_luma_bits_per_pixel;
    decltype(&::heif_image_handle_get_list_of_metadata_block_IDs)
        heif_image_handle_get_list_of_metadata_block_IDs;
    decltype(&::heif_image_handle_get_metadata_size) heif_image_handle_get_metadata_size;
    decltype(&::heif_image_handle_get_metadata) heif_image_handle_get_metadata;
    decltype(&::heif_image_handle_get_list_of_thumbnail_IDs)
        heif_image_handle_get_list_of_thumbnail_IDs;
    decltype(&::heif_image_handle_get_thumbnail) heif_image_handle_get_thumbnail;
    decltype(&::heif_decoding_options_alloc) heif_decoding_options_alloc;
    decltype(&::heif_decoding_options_free) heif_decoding_options_free;
    decltype(&::heif_decode_image) heif_decode_image;
    decltype(&::heif_image_release) heif_image_release;
    decltype(&::heif_image_get_width) heif_image_get_width;
    decltype(&::heif_image_get_height) heif_image_get_height;
    decltype(&::heif_image_get_plane_readonly) heif_image_get_plane_readonly;
    decltype(&::heif_image_get_bits_per_pixel_range) heif_image_get_bits_per_pixel_range;
};

// The bound functions, or null when the libheif of the compiled-in version
// is not installed or lacks one of them.
const HeifCallTable* HeifCalls();

}  // namespace kivo::metadata::detail
