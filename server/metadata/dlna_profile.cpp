/*
 * Maps the stream values of a file to a profile name without keeping any state. DlnaProfileName
 * picks a helper by container, and the helper tests its profiles in a fixed order and returns the
 * first that fits. Since limits widen from test to test, the order decides the name. An empty
 * string means that no profile fits, and a helper for part of a name, such as AvcAudioName, uses
 * it in the same way.
 */
#include "server/metadata/dlna_profile.h"

#include <cstdlib>

namespace kivo::metadata {

namespace {

bool Known(int32_t value) {
    return value >= 0;
}

// The tests for above zero turn away unknown sizes, as -1 would pass the upper limits. Width and
// height are not interchangeable: a 480x640 picture misses the 640x480 limit and fits 1024x768.
bool FitsIn(const DlnaStreamValues& v, int32_t maxWidth, int32_t maxHeight) {
    return v.width > 0 && v.height > 0 && v.width <= maxWidth && v.height <= maxHeight;
}

// Frame rates are compared within 0.1 frame per second: 29.97 and 30 are
// different rates, 29.970 and 29.97003 the same.
bool RateIs(const DlnaStreamValues& v, int32_t frameRateMilli) {
    return Known(v.frameRateMilli) && std::abs(v.frameRateMilli - frameRateMilli) <= 100;
}

// Accepts 24900 to 25100, so film at 24000 is not taken for PAL.
bool IsPalRate(const DlnaStreamValues& v) {
    return RateIs(v, 25000);
}

bool IsNtscRate(const DlnaStreamValues& v) {
    return RateIs(v, 29970) || RateIs(v, 30000);
}

std::string JpegProfile(const DlnaStreamValues& v) {
    // Goes from the smallest limit up, because a thumbnail fits all the larger ones too. A picture
    // of 800x600 fails the first two and becomes JPEG_MED.
    if (FitsIn(v, 160, 160))
        return "JPEG_TN";
    if (FitsIn(v, 640, 480))
        return "JPEG_SM";
    if (FitsIn(v, 1024, 768))
        return "JPEG_MED";
    if (FitsIn(v, 4096, 4096))
        return "JPEG_LRG";
    return {};
}

std::string PngProfile(const DlnaStreamValues& v) {
    if (FitsIn(v, 160, 160))
        return "PNG_TN";
    if (FitsIn(v, 4096, 4096))
        return "PNG_LRG";
    return {};
}

std::string Mp3Profile(const DlnaStreamValues& v) {
    if (v.audio != AudioCodec::kMp3 || v.channels < 1 || v.channels > 2)
        return {};
    // Only a known bit rate can rule the file out here; an unknown one passes, unlike in
    // AacProfile, where the name depends on it.
    if (Known(v.audioBitrate) && v.audioBitrate > 320000)
        return {};
    switch (v.sampleRate) {
        case 32000:
        case 44100:
        case 48000:
            return "MP3";
        case 16000:
        case 22050:
        case 24000:
            return "MP3X";  // MPEG-2 layer III
        default:
            return {};
    }
}

// AAC in MP4 or ADTS: the profile grows with the channels and the bit rate.
std::string AacProfile(const DlnaStreamValues& v, const char* suffix) {
    if (v.channels < 1 || !Known(v.audioBitrate) || v.sampleRate < 1 || v.sampleRate > 48000)
        return {};
    const bool he = v.audio == AudioCodec::kHeAac;
    const std::string base = he ? "HEAAC_" : "AAC_";
    if (v.channels <= 2) {
        // The suffix names the packing, "ISO" or "ADTS". Stereo HE-AAC in MP4 at 64000 bits per
        // second becomes HEAAC_L2_ISO_320, and plain AAC becomes AAC_ISO_320.
        const std::string stereo = he ? base + "L2_" + suffix : base + suffix;
        if (v.audioBitrate <= 320000)
            return stereo + "_320";
        if (v.audioBitrate <= 576000)
            return stereo;
    }
    // Mono and stereo above 576000 bits per second also arrive here: two channels of AAC at 600000
    // in MP4 give AAC_MULT5_ISO.
    if (v.channels <= 6 && v.audioBitrate <= 1440000)
        return base + "MULT5_" + suffix;
    return {};
}

std::string WmaProfile(const DlnaStreamValues& v) {
    // Must precede the checks below, since this codec gets its name even when channels, bit rate
    // or sample rate are unknown.
    if (v.audio == AudioCodec::kWmaPro)
        return "WMAPRO";
    if (v.audio != AudioCodec::kWma || v.channels < 1 || !Known(v.audioBitrate) || v.sampleRate < 1)
        return {};
    // More than two channels or a rate above 48000 Hz exceeds both smaller profiles, so the bit
    // rate no longer matters.
    if (v.channels > 2 || v.sampleRate > 48000)
        return "WMAPRO";
    if (v.audioBitrate <= 193000)
        return "WMABASE";
    if (v.audioBitrate <= 385000)
        return "WMAFULL";
    return "WMAPRO";
}

std::string LpcmProfile(const DlnaStreamValues& v) {
    const bool rate = v.sampleRate == 44100 || v.sampleRate == 48000;
    if (v.audio == AudioCodec::kLpcm && v.bitsPerSample == 16 && rate && v.channels >= 1 &&
        v.channels <= 2)
        return "LPCM";
    return {};
}

std::string MpegPsProfile(const DlnaStreamValues& v) {
    // Heights must match exactly, while any width up to 720 will do: 704x576 at 25 frames per
    // second is MPEG_PS_PAL, but 704x570 is nothing.
    if (v.video == VideoCodec::kMpeg2 && v.width > 0 && v.width <= 720) {
        if (IsPalRate(v) && (v.height == 576 || v.height == 288))
            return "MPEG_PS_PAL";
        if (IsNtscRate(v) && (v.height == 480 || v.height == 240))
            return "MPEG_PS_NTSC";
    }
    if (v.video == VideoCodec::kMpeg1 && v.width == 352) {
        if ((IsPalRate(v) && v.height == 288) || (IsNtscRate(v) && v.height == 240))
            return "MPEG1";
    }
    return {};
}

// The audio part of an AVC profile name, "" when the audio fits none.
std::string AvcAudioName(const DlnaStreamValues& v) {
    switch (v.audio) {
        case AudioCodec::kAac:
            // An unknown channel count is -1 and gives "", which the callers take as no profile at
            // all.
            return v.channels >= 1 && v.channels <= 6 ? "AAC_MULT5" : "";
        case AudioCodec::kAc3:
            return "AC3";
        case AudioCodec::kMp3:
            return "MPEG1_L3";
        default:
            return {};
    }
}

std::string MpegTsProfile(const DlnaStreamValues& v) {
    const std::string suffix = v.container == MediaContainer::kMpegTsTimestamped ? "_T" : "_ISO";
    // Whatever fits sd fits hd as well, so sd has to be asked first wherever the two lead to
    // different names.
    const bool sd = FitsIn(v, 720, 576);
    const bool hd = FitsIn(v, 1920, 1080);
    if (v.video == VideoCodec::kMpeg2) {
        if (sd && IsPalRate(v))
            return "MPEG_TS_SD_EU" + suffix;
        if (sd && IsNtscRate(v))
            return "MPEG_TS_SD_NA" + suffix;
        if (hd && (IsNtscRate(v) || RateIs(v, 59940) || RateIs(v, 60000) || RateIs(v, 23976)))
            return "MPEG_TS_HD_NA" + suffix;
        return {};
    }
    if (v.video == VideoCodec::kH264 && hd) {
        const std::string audio = AvcAudioName(v);
        if (audio.empty())
            return {};
        // The name is put together from size, audio and packet kind: 1280x720 with AC-3 in
        // 188-byte packets gives AVC_TS_MP_HD_AC3_ISO. Neither the frame rate nor the H.264
        // profile is looked at.
        return std::string(sd ? "AVC_TS_MP_SD_" : "AVC_TS_MP_HD_") + audio + suffix;
    }
    return {};
}

std::string Mp4VideoProfile(const DlnaStreamValues& v) {
    if (v.video == VideoCodec::kMpeg4Part2 && v.audio == AudioCodec::kAac) {
        if (v.videoProfile == VideoProfile::kSimple && FitsIn(v, 352, 288))
            return "MPEG4_P2_MP4_SP_AAC";
        // Simple profile video too large for the first test is still accepted here: at 640x480 it
        // gets the ASP name.
        if ((v.videoProfile == VideoProfile::kSimple ||
             v.videoProfile == VideoProfile::kAdvancedSimple) &&
            FitsIn(v, 720, 576))
            return "MPEG4_P2_MP4_ASP_AAC";
        return {};
    }
    if (v.video != VideoCodec::kH264 || v.videoProfile == VideoProfile::kUnknown)
        return {};
    // The narrowest AVC profiles come first. At 15000 and 600000 bits per second the stream is
    // over the first bit rate limit but within the second, so it becomes CIF30. A stream over both
    // falls through to the general names below.
    if (v.videoProfile == VideoProfile::kBaseline && FitsIn(v, 352, 288) &&
        v.audio == AudioCodec::kAac && v.channels >= 1 && v.channels <= 2 &&
        Known(v.audioBitrate) && Known(v.frameRateMilli)) {
        if (v.frameRateMilli <= 15100 && v.audioBitrate <= 520000)
            return "AVC_MP4_BL_CIF15_AAC_520";
        if (v.frameRateMilli <= 30100 && v.audioBitrate <= 940000)
            return "AVC_MP4_BL_CIF30_AAC_940";
    }
    const std::string audio = AvcAudioName(v);
    if (audio.empty())
        return {};
    // High profile is kept from the SD names at any size, and the tests below give it a name only
    // with AAC.
    if (FitsIn(v, 720, 576) && v.videoProfile != VideoProfile::kHigh)
        return "AVC_MP4_MP_SD_" + audio;
    if (v.audio != AudioCodec::kAac || !FitsIn(v, 1920, 1080))
        return {};
    if (v.videoProfile == VideoProfile::kHigh)
        return "AVC_MP4_HP_HD_AAC";
    // Apart from High, HD names need these exact picture sizes; 1440x1080 gets none.
    if (v.width == 1280 && v.height == 720)
        return "AVC_MP4_MP_HD_720p_AAC";
    if (v.width == 1920 && v.height == 1080)
        return "AVC_MP4_MP_HD_1080i_AAC";
    return {};
}

}  // namespace

std::string DlnaProfileName(const DlnaStreamValues& v) {
    switch (v.container) {
        case MediaContainer::kJpeg:
            return JpegProfile(v);
        case MediaContainer::kPng:
            return PngProfile(v);
        case MediaContainer::kGif:
            return FitsIn(v, 1600, 1200) ? "GIF_LRG" : "";
        case MediaContainer::kMp3:
            return Mp3Profile(v);
        case MediaContainer::kAdts:
            return v.audio == AudioCodec::kAac || v.audio == AudioCodec::kHeAac
                       ? AacProfile(v, "ADTS")
                       : "";
        case MediaContainer::kMp4:
            // Any video stream, even one of an unrecognised codec, bars the audio-only names, so a
            // film is not offered as a piece of music.
            if (v.video != VideoCodec::kNone)
                return Mp4VideoProfile(v);
            return v.audio == AudioCodec::kAac || v.audio == AudioCodec::kHeAac
                       ? AacProfile(v, "ISO")
                       : "";
        case MediaContainer::kAsf:
            return v.video == VideoCodec::kNone ? WmaProfile(v) : "";
        case MediaContainer::kLpcm:
            return LpcmProfile(v);
        case MediaContainer::kMpegPs:
            return MpegPsProfile(v);
        case MediaContainer::kMpegTs:
        case MediaContainer::kMpegTsTimestamped:
            return MpegTsProfile(v);
        case MediaContainer::kUnknown:
        case MediaContainer::kOther:
            return {};
    }
    // Reached only by a value that has no case above; a new container without one would end up
    // here with no profile.
    return {};
}

}  // namespace kivo::metadata
