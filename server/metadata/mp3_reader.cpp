#include "server/metadata/mp3_reader.h"

#include <taglib/apefooter.h>
#include <taglib/apetag.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegheader.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xingheader.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "server/metadata/cached_file.h"
#include "server/metadata/dlna_profile.h"
#include "server/metadata/reader_file.h"
#include "server/metadata/taglib_stream.h"
#include "server/metadata/taglib_support.h"

namespace kivo::metadata {

namespace {

// How far behind the leading tags the first byte 0xFF is looked for. Real
// files have it at once; the bound keeps a large file that only carries an
// ".mp3" name (a film, a disk image) from being read through.
constexpr uint64_t kMaxFrameSearchBytes = 16 * 1024 * 1024;

// Leading ID3v2 tags followed one another at most this often; a file of
// nothing but tag headers ends the walk here.
constexpr int kMaxLeadingTags = 64;

// TagLib keeps a frame's header (its flags) protected; a pointer to that
// member taken through a derived class may be used on any frame.
struct FrameHeaderAccess : TagLib::ID3v2::Frame {
    static const TagLib::ID3v2::Frame::Header* Of(const TagLib::ID3v2::Frame& frame) {
        return (frame.*(&FrameHeaderAccess::header))();
    }
};

// The first frame with the id that TagLib could read. A frame it cannot
// read counts as absent: encrypted, compressed over data that does not
// inflate, or carrying a grouping identity (TagLib 1.13 takes the group byte
// for text, so its text would be garbage).
const TagLib::ID3v2::TextIdentificationFrame* ReadableFrame(const TagLib::ID3v2::Tag* tag,
                                                            const char* id) {
    if (tag == nullptr) {
        return nullptr;
    }
    const auto& frames = tag->frameListMap();
    const auto it = frames.find(id);
    if (it == frames.end()) {
        return nullptr;
    }
    for (const TagLib::ID3v2::Frame* frame : it->second) {
        const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame);
        const auto* header = text == nullptr ? nullptr : FrameHeaderAccess::Of(*text);
        if (header == nullptr || header->groupingIdentity()) {
            continue;
        }
        if ((header->compression() || header->encryption()) && text->fieldList().isEmpty()) {
            continue;
        }
        return text;
    }
    return nullptr;
}

// The text of the first readable frame with the id, as found (an empty text
// counts); nullopt when the tag holds no such frame. A frame holding several
// strings gives its first one.
std::optional<std::string> FrameText(const TagLib::ID3v2::Tag* tag, const char* id) {
    const auto* text = ReadableFrame(tag, id);
    if (text == nullptr) {
        return std::nullopt;
    }
    if (text->fieldList().isEmpty()) {
        return std::string();
    }
    return detail::Utf8(text->fieldList().front());
}

// An ID3v1 field stands in only when it holds something.
std::optional<std::string> V1Text(const TagLib::String& field) {
    if (field.isEmpty()) {
        return std::nullopt;
    }
    return detail::Utf8(field);
}

// The first choice of ID3v2, else ID3v1's field, else the second choice.
std::optional<std::string> Choose(const TagLib::ID3v2::Tag* v2, const char* first,
                                  const std::optional<std::string>& v1, const char* second) {
    if (auto text = FrameText(v2, first)) {
        return text;
    }
    if (v1) {
        return v1;
    }
    return second == nullptr ? std::nullopt : FrameText(v2, second);
}

// TCON may name a genre by its ID3v1 number ("17" for Rock).
std::optional<std::string> Genre(const TagLib::ID3v2::Tag* v2, const TagLib::ID3v1::Tag* v1) {
    if (const auto* text = ReadableFrame(v2, "TCON")) {
        for (const TagLib::String& field : text->fieldList()) {
            if (field.isEmpty()) {
                continue;
            }
            bool number = false;
            const int index = field.toInt(&number);
            if (number && index >= 0 && index <= 255) {
                return detail::Utf8(TagLib::ID3v1::genre(index));
            }
            return detail::Utf8(field);
        }
        return std::string();
    }
    return v1 == nullptr ? std::nullopt : V1Text(v1->genre());
}

void AddText(MediaPropertySet& set, const char* key, const std::optional<std::string>& text) {
    if (text) {
        set.AddText(key, TagText(*text));
    }
}

// Where the audio starts: behind every ID3v2 tag that opens the file, each
// directly after the one before.
uint64_t LeadingTagsEnd(detail::CachedFile& file) {
    uint64_t at = 0;
    for (int tags = 0; tags < kMaxLeadingTags; ++tags) {
        unsigned char h[10];
        if (file.ReadAt(at, reinterpret_cast<char*>(h), sizeof h) != sizeof h ||
            std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF ||
            ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0) {
            break;
        }
        const uint64_t size = (uint64_t{h[6]} << 21) | (uint64_t{h[7]} << 14) |
                              (uint64_t{h[8]} << 7) | uint64_t{h[9]};
        const bool footer = h[3] == 4 && (h[5] & 0x10) != 0;
        at += 10 + size + (footer ? 10 : 0);
    }
    return at;
}

// The first byte 0xFF at or after `from`, passing over whatever stands
// before it; nullopt when there is none within the search bound.
std::optional<uint64_t> FirstSyncByte(detail::CachedFile& file, uint64_t from) {
    const uint64_t end = std::min(file.size(), from + kMaxFrameSearchBytes);
    for (uint64_t at = from; at < end;) {
        const std::span<char> bytes = file.BytesAt(at);
        if (bytes.empty()) {
            return std::nullopt;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), end - at));
        if (const void* hit = std::memchr(bytes.data(), 0xFF, n)) {
            return at + static_cast<uint64_t>(static_cast<const char*>(hit) - bytes.data());
        }
        at += n;
    }
    return std::nullopt;
}

struct StreamSummary {
    int32_t bitrate = 0;  // of the first frame, bits per second
    int32_t duration = 0;
    int32_t sampleRate = 0;
    int32_t channels = -1;  // -1: a channel mode that is none of the four
};

// The Xing header's average, as whole kilobits per second: the average
// frame size in whole bytes over the frame time. 0 when there is none.
int64_t XingKilobits(TagLib::MPEG::File& mpeg, const TagLib::MPEG::Header& header,
                     uint64_t offset) {
    mpeg.seek(static_cast<long>(offset));
    const TagLib::MPEG::XingHeader xing(mpeg.readBlock(
        static_cast<unsigned long>(header.frameLength() > 0 ? header.frameLength() : 0)));
    if (!xing.isValid() || xing.totalFrames() == 0 || header.samplesPerFrame() <= 0) {
        return 0;
    }
    const uint64_t bytesPerFrame = xing.totalSize() / xing.totalFrames();
    return static_cast<int64_t>(static_cast<double>(bytesPerFrame) * 8.0 * header.sampleRate() /
                                header.samplesPerFrame() / 1000.0);
}

std::optional<StreamSummary> Summarise(TagLib::MPEG::File& mpeg, detail::CachedFile& file) {
    const uint64_t audioStart = LeadingTagsEnd(file);
    const auto offset = FirstSyncByte(file, audioStart);
    if (!offset) {
        return std::nullopt;
    }
    const TagLib::MPEG::Header header(&mpeg, static_cast<long>(*offset), false);
    if (!header.isValid() || header.bitrate() <= 0 || header.sampleRate() <= 0) {
        return std::nullopt;
    }
    StreamSummary summary;
    summary.bitrate = header.bitrate() * 1000;
    summary.sampleRate = header.sampleRate();
    switch (header.channelMode()) {
        case TagLib::MPEG::Header::Stereo:
        case TagLib::MPEG::Header::JointStereo:
        case TagLib::MPEG::Header::DualChannel:
            summary.channels = 2;
            break;
        case TagLib::MPEG::Header::SingleChannel:
            summary.channels = 1;
            break;
    }

    // The audio is the file without its leading and trailing tags.
    uint64_t trailing = 0;
    if (mpeg.hasID3v1Tag()) {
        trailing += 128;
    }
    if (mpeg.hasAPETag() && mpeg.APETag() != nullptr && mpeg.APETag()->footer() != nullptr) {
        trailing += mpeg.APETag()->footer()->completeTagSize();
    }
    const uint64_t size = file.size();
    const uint64_t audioBytes =
        size > audioStart + trailing ? size - audioStart - trailing : uint64_t{0};
    if (audioBytes < static_cast<uint64_t>(std::max(header.frameLength(), 1))) {
        return summary;  // shorter than one frame: no play time
    }
    int64_t bitsPerSecond = summary.bitrate;
    if (const int64_t kilobits = XingKilobits(mpeg, header, *offset); kilobits > 0) {
        bitsPerSecond = kilobits * 1000;
    }
    summary.duration = static_cast<int32_t>(std::floor(
        static_cast<double>(audioBytes) * 8.0 / static_cast<double>(bitsPerSecond) + 0.5));
    return summary;
}

void ReadMp3Stream(detail::TagLibStream& stream, detail::CachedFile& file, MediaPropertySet& set,
                   EmbeddedPicture* cover) {
    // The reader's own frame search and arithmetic below stand in for
    // TagLib's audio properties, which would scan the whole file from its end.
    TagLib::MPEG::File mpeg(&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (!mpeg.isValid()) {
        return;
    }
    const TagLib::ID3v2::Tag* v2 = mpeg.hasID3v2Tag() ? mpeg.ID3v2Tag() : nullptr;
    const TagLib::ID3v1::Tag* v1 = mpeg.hasID3v1Tag() ? mpeg.ID3v1Tag() : nullptr;
    const auto v1Field = [&](TagLib::String (TagLib::ID3v1::Tag::*field)() const) {
        return v1 == nullptr ? std::nullopt : V1Text((v1->*field)());
    };

    AddText(set, keys::kAlbum, Choose(v2, "TALB", v1Field(&TagLib::ID3v1::Tag::album), "TOAL"));
    AddText(set, keys::kSongTitle,
            Choose(v2, "TIT2", v1Field(&TagLib::ID3v1::Tag::title), nullptr));
    AddText(set, keys::kArtist, Choose(v2, "TPE1", v1Field(&TagLib::ID3v1::Tag::artist), "TOPE"));
    AddText(set, keys::kGenre, Genre(v2, v1));
    AddText(set, keys::kAlbumArtist, FrameText(v2, "TPE2"));
    AddText(set, keys::kComposer, FrameText(v2, "TCOM"));
    if (const auto track = FrameText(v2, "TRCK"); track && TrackNumber(*track) > 0) {
        set.AddNumber(keys::kTrack, TrackNumber(*track));
    } else if (v1 != nullptr && v1->track() > 0) {
        set.AddNumber(keys::kTrack, static_cast<int32_t>(v1->track()));
    }
    if (const auto date = FrameText(v2, "TDRC"); date && !TagDate(*date).empty()) {
        set.AddText(keys::kDate, TagDate(*date));
    } else if (v1 != nullptr && v1->year() > 0) {
        set.AddText(keys::kDate, TagDate(std::to_string(v1->year())));
    }
    if (cover != nullptr && !detail::PictureOf(v2, *cover)) {
        detail::PictureOf(mpeg.hasAPETag() ? mpeg.APETag() : nullptr, *cover);
    }

    const auto summary = Summarise(mpeg, file);
    if (!summary) {
        return;
    }
    set.AddNumber(keys::kBitRate, summary->bitrate);
    set.AddNumber(keys::kDuration, summary->duration);
    set.AddNumber(keys::kSampleFreq, summary->sampleRate);
    if (summary->channels > 0) {
        set.AddNumber(keys::kAudioChannels, summary->channels);
    }
    DlnaStreamValues values;
    values.container = MediaContainer::kMp3;
    values.audio = AudioCodec::kMp3;
    values.sampleRate = summary->sampleRate;
    values.channels = summary->channels;
    values.audioBitrate = summary->bitrate;
    if (std::string profile = DlnaProfileName(values); !profile.empty()) {
        set.AddText(keys::kDlnaProfile, profile);
    }
}

}  // namespace

void ReadMp3Metadata(MediaPropertySet& set, std::string_view catalogPath, EmbeddedPicture* cover) {
    detail::ReadThroughTagLib(catalogPath,
                              [&](detail::TagLibStream& stream, detail::CachedFile& file) {
                                  ReadMp3Stream(stream, file, set, cover);
                              });
}

}  // namespace kivo::metadata
