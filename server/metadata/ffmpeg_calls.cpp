/*
 * Loads libavformat and libavutil at run time and collects the addresses of their functions in one
 * table. The table is all or nothing: a library that does not load or a name that does not bind
 * leaves it empty, and callers get null. The outcome, failure included, is kept, so later calls do
 * not try again.
 */
#include "server/metadata/ffmpeg_calls.h"

#include <optional>

#include "server/metadata/shared_library.h"

namespace kivo::metadata::detail {

namespace {

// Adjacent literals join into one file name: "avformat" with major 60 gives "libavformat.so.60".
// Taking the major from the headers keeps struct layouts and library in step.
#define KIVO_SONAME(name, major) "lib" name ".so." AV_STRINGIFY(major)

std::optional<FfmpegCallTable> Load() {
    // Static because the table's addresses are used long after this function has returned.
    static const SharedLibrary format(KIVO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR));
    static const SharedLibrary util(KIVO_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR));
    if (!format.loaded() || !util.loaded())
        return std::nullopt;
    FfmpegCallTable t{};
    // Needed only during loading, so it stays out of the table.
    decltype(&::av_log_set_level) setLogLevel = nullptr;
    const bool bound = format.Bind("avformat_alloc_context", t.avformat_alloc_context) &&
                       format.Bind("avformat_open_input", t.avformat_open_input) &&
                       format.Bind("avformat_find_stream_info", t.avformat_find_stream_info) &&
                       format.Bind("avformat_close_input", t.avformat_close_input) &&
                       format.Bind("avio_alloc_context", t.avio_alloc_context) &&
                       format.Bind("avio_context_free", t.avio_context_free) &&
                       format.Bind("av_stream_get_side_data", t.av_stream_get_side_data) &&
                       util.Bind("av_malloc", t.av_malloc) && util.Bind("av_free", t.av_free) &&
                       util.Bind("av_dict_get", t.av_dict_get) &&
                       util.Bind("av_dict_set", t.av_dict_set) &&
                       util.Bind("av_dict_free", t.av_dict_free) &&
                       util.Bind("av_display_rotation_get", t.av_display_rotation_get) &&
                       util.Bind("av_log_set_level", setLogLevel);
    if (!bound)
        return std::nullopt;
    // A shared folder holds damaged and odd files; FFmpeg would write a line
    // to standard error for each.
    setLogLevel(AV_LOG_QUIET);
    return t;
}

#undef KIVO_SONAME

}  // namespace

const FfmpegCallTable* FfmpegCalls() {
    static const std::optional<FfmpegCallTable> table = Load();
    return table ? &*table : nullptr;
}

}  // namespace kivo::metadata::detail
