/*
 * Reads tags, stream values and, when asked for, the cover of audio files through TagLib, choosing
 * the TagLib file type by extension. ReadAudioMetadata opens the stream, Read picks the type, and
 * ReadWith runs the common steps: texts first, then a per-format callback that fetches the cover
 * and describes the stream, then the numbers and the DLNA profile built from that description. MP4
 * files take an extra step, in which the decoder configuration is dug out of the sound track's
 * boxes to tell HE-AAC from plain AAC. Values that are unknown are left out of the set, so its
 * readers see their own defaults.
 */
#include "server/metadata/audio_reader.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4atom.h>
#include <taglib/mp4file.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include <array>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "server/metadata/cached_file.h"
#include "server/metadata/dlna_profile.h"
#include "server/metadata/reader_file.h"
#include "server/metadata/tag_texts.h"
#include "server/metadata/taglib_stream.h"
#include "server/metadata/taglib_support.h"

namespace kivo::metadata {

namespace {

enum class Format { kNone, kFlac, kMp4, kOgg, kOpus, kApe, kWavPack, kAiff, kWav, kWma };

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Takes the extension without its dot and in either letter case: "FLAC" is found, ".flac" is not.
Format FormatOf(std::string_view extension) {
    struct Entry {
        std::string_view extension;
        Format format;
    };
    static constexpr std::array kFormats{
        Entry{"flac", Format::kFlac},  Entry{"m4a", Format::kMp4},   Entry{"ogg", Format::kOgg},
        Entry{"oga", Format::kOgg},    Entry{"opus", Format::kOpus}, Entry{"ape", Format::kApe},
        Entry{"wv", Format::kWavPack}, Entry{"aiff", Format::kAiff}, Entry{"aif", Format::kAiff},
        Entry{"wav", Format::kWav},    Entry{"wma", Format::kWma},
    };
    const std::string lower = Lower(extension);
    for (const Entry& entry : kFormats) {
        if (entry.extension == lower) {
            return entry.format;
        }
    }
    return Format::kNone;
}

// ---- HE-AAC: the AudioSpecificConfig in the sound track's esds box ----

class BitReader {
  public:
    // Keeps a reference to the bytes, so they must outlive the reader.
    explicit BitReader(const TagLib::ByteVector& bytes)
        : bytes_(bytes), bits_(std::size_t{bytes.size()} * 8) {}
    // Reading may carry the position past the end; the clamp then makes this 0 instead of letting
    // the unsigned difference wrap round.
    std::size_t Left() const { return bits_ - std::min(position_, bits_); }
    // Takes the highest bit of a byte first. Past the end it delivers zero bits and still
    // advances, so a configuration cut short is read as zeros and never reaches outside the bytes.
    uint32_t Read(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            value <<= 1;
            if (position_ < bits_) {
                const auto byte =
                    static_cast<unsigned char>(bytes_[static_cast<unsigned int>(position_ / 8)]);
                value |= (byte >> (7 - position_ % 8)) & 1u;
            }
            ++position_;
        }
        return value;
    }

  private:
    const TagLib::ByteVector& bytes_;
    const std::size_t bits_;
    std::size_t position_ = 0;
};

struct AacConfig {
    bool sbr = false;       // HE-AAC: spectral band replication signalled
    int32_t channels = -1;  // from the channel configuration; -1 when not given there
};

// Reads an AudioSpecificConfig: the object type of HE-AAC (5) or HE-AAC v2
// (29), or plain AAC followed by the backward compatible SBR extension, tell
// of spectral band replication; the channel configuration gives the
// channels (the sample entry states two for every AAC track).
AacConfig ReadAacConfig(const TagLib::ByteVector& config) {
    // Worked through for the bytes 12 10 (hex): the first 5 bits give type 2 (AAC LC), the next 4
    // give frequency index 4 (44.1 kHz), the next 4 give channel configuration 2, stereo, and 3
    // flag bits remain.
    BitReader bits(config);
    const auto objectType = [&] {
        uint32_t type = bits.Read(5);
        // Type 31 is an escape: six more bits follow, counted from 32.
        return type == 31 ? 32 + bits.Read(6) : type;
    };
    AacConfig result;
    const uint32_t type = objectType();
    // Index 15 says that the frequency itself follows in 24 bits; they must be skipped, or the
    // channel configuration would be read from the wrong place.
    if (bits.Read(4) == 15) {
        bits.Read(24);  // an explicit sampling frequency
    }
    const uint32_t channelConfiguration = bits.Read(4);
    // Configurations 1 to 6 equal their channel count, but 7 stands for eight channels. Other
    // values leave -1, and AddStreamValues then falls back on TagLib's count.
    if (channelConfiguration >= 1 && channelConfiguration <= 6) {
        result.channels = static_cast<int32_t>(channelConfiguration);
    } else if (channelConfiguration == 7) {
        result.channels = 8;
    }
    if (type == 5 || type == 29) {
        result.sbr = true;
        return result;
    }
    // The extension search below knows the bit layout of AAC LC with a plain channel configuration
    // only. With configuration 0 a channel description of varying length comes in between, so the
    // position would be lost.
    if (type != 2 || channelConfiguration == 0) {
        return result;  // a program config element: not followed here
    }
    bits.Read(1);  // frame length
    if (bits.Read(1) != 0) {
        bits.Read(14);  // core coder delay
    }
    bits.Read(1);  // extension flag (0 for AAC LC)
    // The extension needs 16 bits: an 11-bit sync word and a 5-bit object type. In 12 10 56 E5 80
    // (hex) the bytes 56 E5 split into 0x2B7 and type 5, and the first bit of 80 is the flag that
    // switches replication on. If the flag's byte is missing it reads as 0, so no replication is
    // reported.
    if (bits.Left() < 16 || bits.Read(11) != 0x2B7) {
        return result;
    }
    result.sbr = objectType() == 5 && bits.Read(1) == 1;
    return result;
}

// Length of an MPEG-4 descriptor: up to four bytes of seven bits each.
bool ReadDescriptorHeader(const TagLib::ByteVector& data, unsigned int& at, unsigned char& tag,
                          unsigned int& length) {
    if (at >= data.size()) {
        return false;
    }
    tag = static_cast<unsigned char>(data[at++]);
    // Each length byte gives seven bits, and its top bit says that another follows: 81 05 (hex)
    // gives 1 x 128 + 5 = 133, and the padded form 80 80 80 22 gives 34. Four bytes make at most
    // 28 bits, so the sum cannot overflow. `at` ends on the first byte of the content.
    length = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= data.size()) {
            return false;
        }
        const auto b = static_cast<unsigned char>(data[at++]);
        length = (length << 7) | (b & 0x7Fu);
        if ((b & 0x80) == 0) {
            return true;
        }
    }
    // The fourth byte ends the length even if its top bit asks for more.
    return true;
}

// The decoder-specific info inside an esds payload (after version and flags).
std::optional<TagLib::ByteVector> AudioSpecificConfig(const TagLib::ByteVector& esds) {
    unsigned int at = 0;
    unsigned char tag = 0;
    unsigned int length = 0;
    // The outer ES descriptor (tag 3) starts with a two-byte id and a flags byte, which must be
    // there before the flags are read.
    if (!ReadDescriptorHeader(esds, at, tag, length) || tag != 0x03 || at + 3 > esds.size()) {
        return std::nullopt;
    }
    const auto flags = static_cast<unsigned char>(esds[at + 2]);
    at += 3;
    // The flags announce optional fields, skipped in the order they are stored: two bytes for a
    // stream this one depends on, a URL led by its length byte, and two bytes for a clock
    // reference stream.
    if (flags & 0x80) {
        at += 2;
    }
    if ((flags & 0x40) && at < esds.size()) {
        at += 1 + static_cast<unsigned char>(esds[at]);
    }
    if (flags & 0x20) {
        at += 2;
    }
    if (!ReadDescriptorHeader(esds, at, tag, length) || tag != 0x04) {
        return std::nullopt;
    }
    // Skips the fixed part of the decoder configuration (tag 4): object type 1 byte, stream type
    // 1, buffer size 3, maximum and average bit rate 4 each, 13 in all. If that leads past the
    // end, the next header read refuses it.
    at += 13;
    if (!ReadDescriptorHeader(esds, at, tag, length) || tag != 0x05 || at >= esds.size()) {
        return std::nullopt;
    }
    // The stated length may exceed what is there; mid() cuts it to the bytes available.
    return esds.mid(at, length);
}

// The AudioSpecificConfig of the first sound track; none when the file
// holds no readable one.
std::optional<AacConfig> SoundTrackAacConfig(TagLib::MP4::File& file) {
    TagLib::MP4::Atoms atoms(&file);
    TagLib::MP4::Atom* moov = atoms.find("moov");
    if (moov == nullptr) {
        return std::nullopt;
    }
    for (TagLib::MP4::Atom* trak : moov->findall("trak")) {
        TagLib::MP4::Atom* hdlr = trak->find("mdia", "hdlr");
        TagLib::MP4::Atom* stsd = trak->find("mdia", "minf", "stbl", "stsd");
        if (hdlr == nullptr || stsd == nullptr) {
            continue;
        }
        // The handler type stands 16 bytes into the box: 8 of box header, 4 of version and flags
        // and 4 reserved. The read is capped at 64 bytes, so a box that claims a huge length costs
        // no more.
        file.seek(hdlr->offset);
        if (!file.readBlock(static_cast<unsigned long>(std::min(hdlr->length, 64L)))
                 .containsAt("soun", 16)) {
            continue;
        }
        file.seek(stsd->offset);
        const TagLib::ByteVector box =
            file.readBlock(static_cast<unsigned long>(std::min(stsd->length, 4096L)));
        // The box is found by its name among the bytes instead of by walking the sample entry,
        // whose header differs in length between variants. The first sound track decides: without
        // a usable esds box there, later tracks are not tried.
        const int esds = box.find("esds");
        if (esds < 0) {
            return std::nullopt;
        }
        // Skips the four-byte name just found and the four bytes of version and flags; what
        // follows is the first descriptor.
        const auto config = AudioSpecificConfig(box.mid(static_cast<unsigned int>(esds) + 8));
        if (!config) {
            return std::nullopt;
        }
        return ReadAacConfig(*config);
    }
    return std::nullopt;
}

// ---- Texts ----

std::optional<std::string> First(const TagLib::PropertyMap& properties, const char* key) {
    const auto it = properties.find(key);
    if (it == properties.end()) {
        return std::nullopt;
    }
    // A key that is present without values gives an empty text, not nullopt, so FirstOf stops at
    // it and does not go on to the next key.
    return it->second.isEmpty() ? std::string() : detail::Utf8(it->second.front());
}

// The first of the keys the tag holds.
std::optional<std::string> FirstOf(const TagLib::PropertyMap& properties,
                                   std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (auto text = First(properties, key)) {
            return text;
        }
    }
    return std::nullopt;
}

void AddTexts(MediaPropertySet& set, const TagLib::PropertyMap& properties) {
    // An absent tag leaves its key out of the set, while a tag that is there but empty is still
    // handed on.
    const auto add = [&](const char* key, const std::optional<std::string>& text) {
        if (text) {
            set.AddText(key, TagText(*text));
        }
    };
    // The original album and artist serve only when the plain key is missing.
    add(keys::kAlbum, FirstOf(properties, {"ALBUM", "ORIGINALALBUM"}));
    add(keys::kSongTitle, First(properties, "TITLE"));
    add(keys::kArtist, FirstOf(properties, {"ARTIST", "ORIGINALARTIST"}));
    add(keys::kGenre, First(properties, "GENRE"));
    // APE tags written by some tools name it with a blank or an underscore.
    add(keys::kAlbumArtist, FirstOf(properties, {"ALBUMARTIST", "ALBUM ARTIST", "ALBUM_ARTIST"}));
    add(keys::kComposer, First(properties, "COMPOSER"));
    if (const auto track = First(properties, "TRACKNUMBER"); track && TrackNumber(*track) > 0) {
        set.AddNumber(keys::kTrack, TrackNumber(*track));
    }
    if (const auto date = First(properties, "DATE"); date && !TagDate(*date).empty()) {
        set.AddText(keys::kDate, TagDate(*date));
    }
}

// ---- Stream values ----

struct Streams {
    // What a format's callback knows about its stream. The callback sets container and codec;
    // AddStreamValues fills in the rate and channel values before the profile is looked up.
    DlnaStreamValues dlna;
    int32_t bitsPerSample = -1;
    int32_t channels = -1;  // when the format states them better than TagLib finds them
};

// TagLib gives the header's bit rate in kbit/s as the file states it; a rate
// whose bits per second do not fit the stored 32-bit number is no real
// stream's (a broken or forged header) and counts as not given: -1.
int32_t BitsPerSecond(int kilobits) {
    // Tested before multiplying, as signed overflow is undefined: 2,147,483 kbit/s still fits as
    // 2,147,483,000, while 2,147,484 gives -1.
    return kilobits > 0 && kilobits <= std::numeric_limits<int32_t>::max() / 1000 ? kilobits * 1000
                                                                                  : -1;
}

void AddStreamValues(MediaPropertySet& set, const TagLib::AudioProperties* audio, Streams streams) {
    if (audio == nullptr) {
        return;
    }
    const int milliseconds = audio->lengthInMilliseconds();
    if (milliseconds > 0) {
        // Rounds to the nearest second: 2499 ms gives 2 and 2500 ms gives 3. The sum is taken in
        // 64 bits, so a length near the largest int does not overflow when 500 is added.
        set.AddNumber(keys::kDuration, static_cast<int32_t>((int64_t{milliseconds} + 500) / 1000));
    }
    const int32_t bitsPerSecond = BitsPerSecond(audio->bitrate());
    if (bitsPerSecond > 0) {
        set.AddNumber(keys::kBitRate, bitsPerSecond);
    }
    if (audio->sampleRate() > 0) {
        set.AddNumber(keys::kSampleFreq, audio->sampleRate());
    }
    // The count from the AAC configuration goes before TagLib's, and the profile below is chosen
    // with the same number that is stored.
    const int32_t channels = streams.channels > 0 ? streams.channels : audio->channels();
    if (channels > 0) {
        set.AddNumber(keys::kAudioChannels, channels);
    }
    if (streams.bitsPerSample > 0) {
        set.AddNumber(keys::kBitsPerSample, streams.bitsPerSample);
    }
    streams.dlna.sampleRate = audio->sampleRate() > 0 ? audio->sampleRate() : -1;
    streams.dlna.channels = channels > 0 ? channels : -1;
    streams.dlna.audioBitrate = bitsPerSecond;
    streams.dlna.bitsPerSample = streams.bitsPerSample;
    // An empty name means that no profile fits, and the key is then left out.
    if (std::string profile = DlnaProfileName(streams.dlna); !profile.empty()) {
        set.AddText(keys::kDlnaProfile, profile);
    }
}

// For formats described to the profile lookup merely as "other"; the bit depth is still stored
// when known.
Streams OtherContainer(int32_t bitsPerSample = -1) {
    Streams streams;
    streams.dlna.container = MediaContainer::kOther;
    streams.dlna.audio = AudioCodec::kOther;
    streams.bitsPerSample = bitsPerSample;
    return streams;
}

// The bit depth in a file's audio properties; -1 when it has none.
template <typename FileType>
int32_t BitsPerSample(FileType& file) {
    const auto* p = file.audioProperties();
    return p != nullptr ? p->bitsPerSample() : -1;
}

// Reads a file of one TagLib type; `extra` adds what only that type knows
// (bit depth, codec, pictures) and returns the stream description.
template <typename FileType, typename Extra>
bool ReadWith(FileType& file, MediaPropertySet& set, Extra extra) {
    // Returns before touching the set, which ReadOgg needs: a refused attempt must leave nothing
    // behind for the next one to mix with.
    if (!file.isValid()) {
        return false;
    }
    AddTexts(set, file.properties());
    const Streams streams = extra(file);
    AddStreamValues(set, file.audioProperties(), streams);
    return true;
}

bool ReadOgg(TagLib::IOStream& stream, MediaPropertySet& set, EmbeddedPicture* cover) {
    // An Ogg file is told apart by its first packet; each kind's reader
    // refuses the others.
    const auto withPictures = [cover](auto& file) {
        if (cover != nullptr) {
            detail::PictureOf(file.tag(), *cover);
        }
        return OtherContainer();
    };
    {
        // Each attempt has its own block, so one file object is gone before the next is made on
        // the same stream.
        TagLib::Ogg::Vorbis::File file(&stream);
        if (ReadWith(file, set, withPictures)) {
            return true;
        }
    }
    {
        TagLib::Ogg::Opus::File file(&stream);
        if (ReadWith(file, set, withPictures)) {
            return true;
        }
    }
    {
        TagLib::Ogg::FLAC::File file(&stream);
        if (ReadWith(file, set, [cover](TagLib::Ogg::FLAC::File& f) {
                if (cover != nullptr) {
                    detail::PictureOf(f.tag(), *cover);
                }
                return OtherContainer(BitsPerSample(f));
            })) {
            return true;
        }
    }
    TagLib::Ogg::Speex::File file(&stream);
    // Speex is the last kind tried, so its result is the answer for the whole file.
    return ReadWith(file, set, withPictures);
}

bool Read(Format format, TagLib::IOStream& stream, MediaPropertySet& set, EmbeddedPicture* cover) {
    // Without a cover to fill, the search for pictures is skipped; callers that want the values
    // alone pass null.
    const auto picture = [cover](auto* tag) {
        if (cover != nullptr) {
            detail::PictureOf(tag, *cover);
        }
    };
    switch (format) {
        case Format::kFlac: {
            TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance());
            return ReadWith(file, set, [&](TagLib::FLAC::File& f) {
                // FLAC's own picture blocks come first; an ID3v2 tag in the file is consulted just
                // when they give no cover.
                if (cover != nullptr && !detail::PictureOf(f, *cover)) {
                    detail::PictureOf(f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr, *cover);
                }
                return OtherContainer(BitsPerSample(f));
            });
        }
        case Format::kMp4: {
            TagLib::MP4::File file(&stream);
            return ReadWith(file, set, [&](TagLib::MP4::File& f) {
                picture(f.tag());
                Streams streams;
                streams.dlna.container = MediaContainer::kMp4;
                const auto* p = f.audioProperties();
                if (p != nullptr && p->codec() == TagLib::MP4::Properties::AAC) {
                    // Reads the file again through the same object, since the sample entry alone
                    // does not show replication. If the configuration cannot be read, the stream
                    // counts as plain AAC and TagLib's channel count is used. The bit depth stays
                    // -1 for AAC and is taken for the other codecs only.
                    const auto config = SoundTrackAacConfig(f);
                    streams.dlna.audio =
                        config && config->sbr ? AudioCodec::kHeAac : AudioCodec::kAac;
                    streams.channels = config ? config->channels : -1;
                } else {
                    streams.dlna.audio = AudioCodec::kOther;  // ALAC
                    streams.bitsPerSample = p != nullptr ? p->bitsPerSample() : -1;
                }
                return streams;
            });
        }
        case Format::kOgg:
            // The extension does not tell which codec an Ogg file holds, so ReadOgg tries them in
            // turn; "opus" below names its codec and is opened directly.
            return ReadOgg(stream, set, cover);
        case Format::kOpus: {
            TagLib::Ogg::Opus::File file(&stream);
            return ReadWith(file, set, [&](TagLib::Ogg::Opus::File& f) {
                picture(f.tag());
                return OtherContainer();
            });
        }
        case Format::kApe: {
            TagLib::APE::File file(&stream);
            return ReadWith(file, set, [&](TagLib::APE::File& f) {
                picture(f.hasAPETag() ? f.APETag() : nullptr);
                return OtherContainer(BitsPerSample(f));
            });
        }
        case Format::kWavPack: {
            TagLib::WavPack::File file(&stream);
            return ReadWith(file, set, [&](TagLib::WavPack::File& f) {
                picture(f.hasAPETag() ? f.APETag() : nullptr);
                return OtherContainer(BitsPerSample(f));
            });
        }
        case Format::kAiff: {
            TagLib::RIFF::AIFF::File file(&stream);
            return ReadWith(file, set, [&](TagLib::RIFF::AIFF::File& f) {
                picture(f.hasID3v2Tag() ? f.tag() : nullptr);
                return OtherContainer(BitsPerSample(f));
            });
        }
        case Format::kWav: {
            TagLib::RIFF::WAV::File file(&stream);
            return ReadWith(file, set, [&](TagLib::RIFF::WAV::File& f) {
                // Only a tag really in the file is searched, so a cover is not looked for in the
                // empty tag object TagLib keeps for files without one.
                picture(f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr);
                return OtherContainer(BitsPerSample(f));
            });
        }
        case Format::kWma: {
            TagLib::ASF::File file(&stream);
            return ReadWith(file, set, [&](TagLib::ASF::File& f) {
                picture(f.tag());
                Streams streams;
                streams.dlna.container = MediaContainer::kAsf;
                const auto* p = f.audioProperties();
                // Without audio properties the codec counts as unknown and ends up as kOther
                // below.
                const auto codec = p != nullptr ? p->codec() : TagLib::ASF::Properties::Unknown;
                streams.dlna.audio =
                    codec == TagLib::ASF::Properties::WMA1 || codec == TagLib::ASF::Properties::WMA2
                        ? AudioCodec::kWma
                    : codec == TagLib::ASF::Properties::WMA9Pro ? AudioCodec::kWmaPro
                                                                : AudioCodec::kOther;
                streams.bitsPerSample = p != nullptr ? p->bitsPerSample() : -1;
                return streams;
            });
        }
        case Format::kNone:
            return false;
    }
    return false;
}

}  // namespace

bool IsTagLibAudioExtension(std::string_view extension) {
    // False for "mp3", which the table does not list; MakeThumbnailOf tests for that type
    // separately.
    return FormatOf(extension) != Format::kNone;
}

void ReadAudioMetadata(MediaPropertySet& set, std::string_view catalogPath,
                       std::string_view extension, EmbeddedPicture* cover) {
    const Format format = FormatOf(extension);
    // An extension the table lacks returns here, before the file is opened.
    if (format == Format::kNone) {
        return;
    }
    // The result of Read is not passed on: a file that TagLib refuses leaves the set and the cover
    // as they were.
    detail::ReadThroughTagLib(catalogPath, [&](detail::TagLibStream& stream, detail::CachedFile&) {
        Read(format, stream, set, cover);
    });
}

}  // namespace kivo::metadata
