#include "server/metadata/video_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "server/metadata/cached_file.h"
#include "server/metadata/dlna_profile.h"
#include "server/metadata/ffmpeg_calls.h"
#include "server/metadata/reader_file.h"
#include "server/metadata/tag_texts.h"

namespace kivo::metadata {

namespace {

using Clock = std::chrono::steady_clock;
using detail::FfmpegCallTable;

enum class Kind { kNone, kFilm, kSound };

struct Entry {
    std::string_view extension;
    Kind kind;
    MediaContainer container;  // the DLNA container a file of this type can be
};

// The rows of the media type table read here. Only files whose type names
// the DLNA container get a profile: an MPEG-4 film sent as "video/3gpp" or
// "video/quicktime" matches none of the MP4 profiles a player looks for.
constexpr std::array kEntries{
    Entry{"avi", Kind::kFilm, MediaContainer::kOther},
    Entry{"asf", Kind::kFilm, MediaContainer::kOther},
    Entry{"wmv", Kind::kFilm, MediaContainer::kOther},
    Entry{"mpeg2", Kind::kFilm, MediaContainer::kMpegPs},
    Entry{"mp4", Kind::kFilm, MediaContainer::kMp4},
    Entry{"mov", Kind::kFilm, MediaContainer::kOther},
    Entry{"dvr-ms", Kind::kFilm, MediaContainer::kOther},
    Entry{"mkv", Kind::kFilm, MediaContainer::kOther},
    Entry{"webm", Kind::kFilm, MediaContainer::kOther},
    Entry{"m4v", Kind::kFilm, MediaContainer::kMp4},
    Entry{"ts", Kind::kFilm, MediaContainer::kMpegTs},
    Entry{"m2ts", Kind::kFilm, MediaContainer::kMpegTsTimestamped},
    Entry{"mts", Kind::kFilm, MediaContainer::kMpegTsTimestamped},
    Entry{"mpg", Kind::kFilm, MediaContainer::kMpegPs},
    Entry{"mpeg", Kind::kFilm, MediaContainer::kMpegPs},
    Entry{"vob", Kind::kFilm, MediaContainer::kMpegPs},
    Entry{"3gp", Kind::kFilm, MediaContainer::kOther},
    Entry{"ogv", Kind::kFilm, MediaContainer::kOther},
    Entry{"flv", Kind::kFilm, MediaContainer::kOther},
    Entry{"aac", Kind::kSound, MediaContainer::kAdts},
    Entry{"mka", Kind::kSound, MediaContainer::kOther},
    Entry{"dsf", Kind::kSound, MediaContainer::kOther},
};

// The container readers a file may be read with. Others, above all those
// that open further files or addresses named inside the file (playlists,
// concatenation lists, image sequences), are refused even when a file's
// bytes look like theirs.
constexpr const char* kAllowedFormats =
    "mov,matroska,mpegts,mpeg,mpegvideo,m4v,avi,asf,ogg,flv,aac,dsf";

const Entry* EntryOf(std::string_view extension) {
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (const Entry& entry : kEntries) {
        if (entry.extension == lower)
            return &entry;
    }
    return nullptr;
}

// ---- The file as FFmpeg sees it ----

// FFmpeg reads through this, never by a name: it cannot open any other file
// or address, and it gets no byte past the bound nor any after the deadline.
struct Source {
    detail::CachedFile& file;
    uint64_t position = 0;
    uint64_t budget = kMaxVideoProbeBytes;
    Clock::time_point deadline;
};

int ReadPacket(void* opaque, uint8_t* buffer, int size) {
    auto& source = *static_cast<Source*>(opaque);
    if (Clock::now() > source.deadline)
        return AVERROR_EXIT;
    const std::size_t wanted = std::min<uint64_t>(static_cast<uint64_t>(size), source.budget);
    if (wanted == 0)
        return AVERROR_EOF;
    const std::size_t got =
        source.file.ReadAt(source.position, reinterpret_cast<char*>(buffer), wanted);
    if (got == 0)
        return AVERROR_EOF;
    source.position += got;
    source.budget -= got;
    return static_cast<int>(got);
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto& source = *static_cast<Source*>(opaque);
    const auto size = static_cast<int64_t>(source.file.size());
    int64_t to = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            to = offset;
            break;
        case SEEK_CUR:
            to = static_cast<int64_t>(source.position) + offset;
            break;
        case SEEK_END:
            to = size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (to < 0)
        return AVERROR(EINVAL);
    source.position = static_cast<uint64_t>(to);
    return to;
}

int Interrupted(void* opaque) {
    return Clock::now() > static_cast<const Source*>(opaque)->deadline ? 1 : 0;
}

// A reader that asks to open another file (an MP4 data reference, say) is
// refused: only the file named is read.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// The opened container, closed with its I/O context.
class Container {
  public:
    Container(const FfmpegCallTable& av, Source& source) : av_(av) {
        constexpr int kBufferSize = 32 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_.av_malloc(kBufferSize));
        if (buffer == nullptr)
            return;
        io_ = av_.avio_alloc_context(buffer, kBufferSize, 0, &source, ReadPacket, nullptr, Seek);
        if (io_ == nullptr) {
            av_.av_free(buffer);
            return;
        }
        ctx_ = av_.avformat_alloc_context();
        if (ctx_ == nullptr)
            return;
        ctx_->pb = io_;
        ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
        ctx_->io_open = RefuseOpen;
        ctx_->interrupt_callback = {Interrupted, &source};
        // What a stream-info pass may read ahead, for the containers without
        // a header: a few seconds of a transport stream.
        ctx_->probesize = 2 << 20;
        ctx_->max_analyze_duration = 2 * AV_TIME_BASE;
    }
    ~Container() {
        // Also frees a context that was never opened; the I/O context is
        // ours (a custom one is never closed by FFmpeg).
        if (ctx_ != nullptr)
            av_.avformat_close_input(&ctx_);
        if (io_ != nullptr) {
            av_.av_free(io_->buffer);
            av_.avio_context_free(&io_);
        }
    }
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // Reads the container's header; false when no allowed reader takes it.
    bool Open(std::string_view extension) {
        if (ctx_ == nullptr)
            return false;
        AVDictionary* options = nullptr;
        av_.av_dict_set(&options, "format_whitelist", kAllowedFormats, 0);
        // The name only helps FFmpeg tell formats apart by their extension.
        const std::string name = "input." + std::string(extension);
        // On failure FFmpeg frees the context and clears ctx_.
        const int result = av_.avformat_open_input(&ctx_, name.c_str(), nullptr, &options);
        av_.av_dict_free(&options);
        return result >= 0 && ctx_ != nullptr;
    }

    AVFormatContext* get() const { return ctx_; }

  private:
    const FfmpegCallTable& av_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* ctx_ = nullptr;
};

// ---- What the streams say ----

// The stream of a type a player plays: the one marked default, else the
// first; cover pictures stored as a video stream do not count.
const AVStream* MainStream(const AVFormatContext& ctx, AVMediaType type) {
    const AVStream* first = nullptr;
    for (unsigned i = 0; i < ctx.nb_streams; ++i) {
        const AVStream* stream = ctx.streams[i];
        if (stream->codecpar->codec_type != type ||
            (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0)
            continue;
        if ((stream->disposition & AV_DISPOSITION_DEFAULT) != 0)
            return stream;
        if (first == nullptr)
            first = stream;
    }
    return first;
}

// Play time in microseconds; 0 when neither the container nor a stream
// states one.
int64_t DurationMicroseconds(const AVFormatContext& ctx) {
    if (ctx.duration > 0)
        return ctx.duration;
    int64_t longest = 0;
    for (unsigned i = 0; i < ctx.nb_streams; ++i) {
        const AVStream* stream = ctx.streams[i];
        if (stream->duration <= 0 || stream->time_base.num <= 0 || stream->time_base.den <= 0)
            continue;
        const double seconds =
            static_cast<double>(stream->duration) * stream->time_base.num / stream->time_base.den;
        if (seconds > 0 && seconds < 1e9)
            longest = std::max(longest, static_cast<int64_t>(seconds * 1e6));
    }
    return longest;
}

// The header leaves something a player shows unknown: the container has no
// header (transport and program streams), or a stream's size or sound is
// missing, or the play time is.
bool NeedsStreamInfo(const AVFormatContext& ctx) {
    if ((ctx.ctx_flags & AVFMTCTX_NOHEADER) != 0 || ctx.nb_streams == 0 ||
        DurationMicroseconds(ctx) <= 0)
        return true;
    const AVStream* video = MainStream(ctx, AVMEDIA_TYPE_VIDEO);
    if (video != nullptr && (video->codecpar->width <= 0 || video->codecpar->height <= 0))
        return true;
    const AVStream* audio = MainStream(ctx, AVMEDIA_TYPE_AUDIO);
    return audio != nullptr &&
           (audio->codecpar->ch_layout.nb_channels <= 0 || audio->codecpar->sample_rate <= 0);
}

// The clockwise turn, in quarters, that shows the picture upright.
int QuarterTurns(const FfmpegCallTable& av, const AVStream& video) {
    std::size_t size = 0;
    const uint8_t* matrix = av.av_stream_get_side_data(&video, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix == nullptr || size < 9 * sizeof(int32_t))
        return 0;
    int32_t values[9];
    std::memcpy(values, matrix, sizeof values);
    // FFmpeg gives the turn counterclockwise.
    const double degrees = -av.av_display_rotation_get(values);
    if (!std::isfinite(degrees))
        return 0;
    const long quarters = std::lround(degrees / 90.0);
    return static_cast<int>(((quarters % 4) + 4) % 4);
}

// EXIF orientation of a picture that must be turned clockwise by quarters.
int32_t OrientationOf(int quarters) {
    constexpr int32_t kOrientations[] = {1, 6, 3, 8};
    return kOrientations[quarters];
}

VideoProfile H264Profile(const AVCodecParameters& p) {
    int profile = p.profile;
    // An MP4 or Matroska header keeps it in the decoder configuration
    // record: version 1, then the profile.
    if (profile == FF_PROFILE_UNKNOWN && p.extradata_size >= 4 && p.extradata[0] == 1)
        profile = p.extradata[1];
    if (profile == FF_PROFILE_UNKNOWN)
        return VideoProfile::kUnknown;
    switch (profile & 0xFF) {
        case FF_PROFILE_H264_BASELINE:
            return VideoProfile::kBaseline;
        case FF_PROFILE_H264_MAIN:
            return VideoProfile::kMain;
        case FF_PROFILE_H264_EXTENDED:
            return VideoProfile::kUnknown;
        default:
            return (profile & 0xFF) >= FF_PROFILE_H264_HIGH ? VideoProfile::kHigh
                                                            : VideoProfile::kUnknown;
    }
}

VideoProfile Mpeg4Part2Profile(const AVCodecParameters& p) {
    int profile = p.profile;
    if (profile == FF_PROFILE_UNKNOWN) {
        // The visual object sequence header (00 00 01 B0) names profile and
        // level in one byte: 0x01-0x08 simple, 0xF0-0xF7 advanced simple.
        for (int i = 0; i + 4 < p.extradata_size; ++i) {
            if (p.extradata[i] == 0 && p.extradata[i + 1] == 0 && p.extradata[i + 2] == 1 &&
                p.extradata[i + 3] == 0xB0) {
                const uint8_t level = p.extradata[i + 4];
                if (level >= 0x01 && level <= 0x08)
                    profile = FF_PROFILE_MPEG4_SIMPLE;
                else if (level >= 0xF0 && level <= 0xF7)
                    profile = FF_PROFILE_MPEG4_ADVANCED_SIMPLE;
                break;
            }
        }
    }
    if (profile == FF_PROFILE_MPEG4_SIMPLE)
        return VideoProfile::kSimple;
    if (profile == FF_PROFILE_MPEG4_ADVANCED_SIMPLE)
        return VideoProfile::kAdvancedSimple;
    return VideoProfile::kUnknown;
}

void DescribeVideo(const AVCodecParameters& p, DlnaStreamValues& dlna) {
    switch (p.codec_id) {
        case AV_CODEC_ID_H264:
            dlna.video = VideoCodec::kH264;
            dlna.videoProfile = H264Profile(p);
            break;
        case AV_CODEC_ID_MPEG2VIDEO:
            dlna.video = VideoCodec::kMpeg2;
            break;
        case AV_CODEC_ID_MPEG1VIDEO:
            dlna.video = VideoCodec::kMpeg1;
            break;
        case AV_CODEC_ID_MPEG4:
            dlna.video = VideoCodec::kMpeg4Part2;
            dlna.videoProfile = Mpeg4Part2Profile(p);
            break;
        default:
            dlna.video = VideoCodec::kOther;
            break;
    }
    // The profiles bound the coded size, whatever turn the film is shown in.
    dlna.width = p.width > 0 ? p.width : -1;
    dlna.height = p.height > 0 ? p.height : -1;
}

void DescribeAudio(const AVCodecParameters& p, DlnaStreamValues& dlna) {
    switch (p.codec_id) {
        case AV_CODEC_ID_AAC:
            dlna.audio = p.profile == FF_PROFILE_AAC_HE || p.profile == FF_PROFILE_AAC_HE_V2
                             ? AudioCodec::kHeAac
                             : AudioCodec::kAac;
            break;
        case AV_CODEC_ID_AC3:
            dlna.audio = AudioCodec::kAc3;
            break;
        case AV_CODEC_ID_MP3:
            dlna.audio = AudioCodec::kMp3;
            break;
        case AV_CODEC_ID_MP2:
            dlna.audio = AudioCodec::kMp2;
            break;
        default:
            dlna.audio = AudioCodec::kOther;
            break;
    }
    dlna.sampleRate = p.sample_rate > 0 ? p.sample_rate : -1;
    dlna.channels = p.ch_layout.nb_channels > 0 ? p.ch_layout.nb_channels : -1;
    dlna.audioBitrate = p.bit_rate > 0 && p.bit_rate <= std::numeric_limits<int32_t>::max()
                            ? static_cast<int32_t>(p.bit_rate)
                            : -1;
}

// A transport stream's packets are 188 bytes, or 192 with a time stamp in
// front; a file whose packet size differs from what its type promises gets
// no transport profile.
MediaContainer TransportContainer(detail::CachedFile& file) {
    std::array<char, 3 * 192 + 8> head{};
    const std::size_t got = file.ReadAt(0, head.data(), head.size());
    const auto syncAt = [&](std::size_t first, std::size_t step) {
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t at = first + i * step;
            if (at >= got || head[at] != 0x47)
                return false;
        }
        return true;
    };
    if (syncAt(0, 188))
        return MediaContainer::kMpegTs;
    if (syncAt(4, 192))
        return MediaContainer::kMpegTsTimestamped;
    return MediaContainer::kOther;
}

MediaContainer DlnaContainer(const Entry& entry, const AVFormatContext& ctx,
                             detail::CachedFile& file) {
    const std::string_view format = ctx.iformat->name;
    switch (entry.container) {
        case MediaContainer::kMp4:
            return format.starts_with("mov") ? MediaContainer::kMp4 : MediaContainer::kOther;
        case MediaContainer::kMpegPs:
            return format == "mpeg" ? MediaContainer::kMpegPs : MediaContainer::kOther;
        case MediaContainer::kMpegTs:
        case MediaContainer::kMpegTsTimestamped:
            return format == "mpegts" && TransportContainer(file) == entry.container
                       ? entry.container
                       : MediaContainer::kOther;
        case MediaContainer::kAdts:
            return format == "aac" ? MediaContainer::kAdts : MediaContainer::kOther;
        default:
            return MediaContainer::kOther;
    }
}

// FFmpeg counts one-bit DSD sound in bytes, eight samples each; a player
// names DSD64 by its 2,822,400 samples a second.
int32_t SamplesPerSecond(const AVCodecParameters& p) {
    switch (p.codec_id) {
        case AV_CODEC_ID_DSD_LSBF:
        case AV_CODEC_ID_DSD_MSBF:
        case AV_CODEC_ID_DSD_LSBF_PLANAR:
        case AV_CODEC_ID_DSD_MSBF_PLANAR:
            return p.sample_rate <= std::numeric_limits<int32_t>::max() / 8 ? p.sample_rate * 8
                                                                            : p.sample_rate;
        default:
            return p.sample_rate;
    }
}

// ---- Tags of the audio formats ----

void AddTags(const FfmpegCallTable& av, const AVDictionary* tags, MediaPropertySet& set) {
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const AVDictionaryEntry* entry = av.av_dict_get(tags, key, nullptr, 0);
        if (entry == nullptr || entry->value == nullptr)
            return std::nullopt;
        return std::string(entry->value);
    };
    const auto add = [&](const char* property, const char* key) {
        if (const auto value = text(key))
            set.AddText(property, TagText(*value));
    };
    add(keys::kSongTitle, "title");
    add(keys::kArtist, "artist");
    add(keys::kAlbum, "album");
    add(keys::kGenre, "genre");
    add(keys::kAlbumArtist, "album_artist");
    add(keys::kComposer, "composer");
    if (const auto track = text("track"); track && TrackNumber(*track) > 0)
        set.AddNumber(keys::kTrack, TrackNumber(*track));
    if (const auto date = text("date"); date && !TagDate(*date).empty())
        set.AddText(keys::kDate, TagDate(*date));
}

void AddValues(const FfmpegCallTable& av, const Entry& entry, const AVFormatContext& ctx,
               detail::CachedFile& file, MediaPropertySet& set) {
    const int64_t microseconds = DurationMicroseconds(ctx);
    if (microseconds > 0 && microseconds / 1000000 < std::numeric_limits<int32_t>::max())
        set.AddNumber(keys::kDuration, static_cast<int32_t>((microseconds + 500000) / 1000000));
    // The rate of the whole file, as a player needs it to fill its buffer.
    int64_t bitRate = ctx.bit_rate;
    if (bitRate <= 0 && microseconds > 0)
        bitRate = static_cast<int64_t>(static_cast<double>(file.size()) * 8e6 /
                                       static_cast<double>(microseconds));
    if (bitRate > 0 && bitRate <= std::numeric_limits<int32_t>::max())
        set.AddNumber(keys::kBitRate, static_cast<int32_t>(bitRate));

    DlnaStreamValues dlna;
    dlna.container = DlnaContainer(entry, ctx, file);
    if (const AVStream* video = MainStream(ctx, AVMEDIA_TYPE_VIDEO)) {
        const AVCodecParameters& p = *video->codecpar;
        const int quarters = QuarterTurns(av, *video);
        if (p.width > 0 && p.height > 0) {
            const bool sideways = quarters % 2 == 1;
            set.AddNumber(keys::kWidth, sideways ? p.height : p.width);
            set.AddNumber(keys::kHeight, sideways ? p.width : p.height);
        }
        set.AddNumber(keys::kOrientation, OrientationOf(quarters));
        DescribeVideo(p, dlna);
        const AVRational rate = video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0
                                    ? video->avg_frame_rate
                                    : video->r_frame_rate;
        if (rate.num > 0 && rate.den > 0 && rate.num / rate.den < 1000)
            dlna.frameRateMilli =
                static_cast<int32_t>(static_cast<int64_t>(rate.num) * 1000 / rate.den);
    }
    if (const AVStream* audio = MainStream(ctx, AVMEDIA_TYPE_AUDIO)) {
        const AVCodecParameters& p = *audio->codecpar;
        if (p.ch_layout.nb_channels > 0)
            set.AddNumber(keys::kAudioChannels, p.ch_layout.nb_channels);
        if (p.sample_rate > 0)
            set.AddNumber(keys::kSampleFreq, SamplesPerSecond(p));
        DescribeAudio(p, dlna);
    }
    if (entry.kind == Kind::kSound)
        AddTags(av, ctx.metadata, set);
    if (std::string profile = DlnaProfileName(dlna); !profile.empty())
        set.AddText(keys::kDlnaProfile, profile);
}

void ReadVideo(const Entry& entry, detail::CachedFile& file, MediaPropertySet& set) {
    if (file.size() == 0)
        return;
    const FfmpegCallTable* av = detail::FfmpegCalls();
    if (av == nullptr)
        return;
    Source source{file, 0, kMaxVideoProbeBytes,
                  Clock::now() + std::chrono::milliseconds(kMaxVideoProbeMilliseconds)};
    Container container(*av, source);
    if (!container.Open(entry.extension))
        return;
    AVFormatContext& ctx = *container.get();
    if (NeedsStreamInfo(ctx)) {
        // Headerless or incomplete: FFmpeg reads the first packets (within
        // probesize and max_analyze_duration) and decodes a frame only of a
        // stream whose packets did not tell its size. A failure still leaves
        // what was found.
        av->avformat_find_stream_info(&ctx, nullptr);
    }
    AddValues(*av, entry, ctx, file, set);
}

}  // namespace

bool IsVideoReaderExtension(std::string_view extension) {
    return EntryOf(extension) != nullptr;
}

void ReadVideoMetadata(MediaPropertySet& set, std::string_view catalogPath,
                       std::string_view extension) {
    const Entry* entry = EntryOf(extension);
    if (entry == nullptr)
        return;
    detail::ReadRegularFile(catalogPath, [&](detail::CachedFile& file, const std::string&) {
        ReadVideo(*entry, file, set);
    });
}

}  // namespace kivo::metadata
