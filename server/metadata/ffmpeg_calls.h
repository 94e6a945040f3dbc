#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

// Internal to the video reader: the functions of FFmpeg's libavformat and
// libavutil it calls, bound at the first film a process reads (see
// shared_library.h for why they are not linked).
//
// Thread safety: FfmpegCalls() may be called from any thread; the table it
// returns is read-only.
namespace kivo::metadata::detail {

struct FfmpegCallTable {
    decltype(&::avformat_alloc_context) avformat_alloc_context;
    decltype(&::avformat_open_input) avformat_open_input;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info;
    decltype(&::avformat_close_input) avformat_close_input;
    decltype(&::avio_alloc_context) avio_alloc_context;
    decltype(&::avio_context_free) avio_context_free;
    decltype(&::av_stream_get_side_data) av_stream_get_side_data;
    decltype(&::av_malloc) av_malloc;
    decltype(&::av_free) av_free;
    decltype(&::av_dict_get) av_dict_get;
    decltype(&::av_dict_set) av_dict_set;
    decltype(&::av_dict_free) av_dict_free;
    decltype(&::av_display_rotation_get) av_display_rotation_get;
};

// The bound functions, or null when the libraries of the compiled-in
// versions are not installed or lack one of them. The first call loads them
// and silences FFmpeg's own messages about damaged files.
const FfmpegCallTable* FfmpegCalls();

}  // namespace kivo::metadata::detail
