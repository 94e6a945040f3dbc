/*
 * Checks the mapping from stream values to a DLNA profile name with tables of cases. Three small
 * builders fill a DlnaStreamValues for a picture, for sound or for a film, and leave what they are
 * not given at its default. One parameterized test passes each to DlnaProfileName and compares the
 * name. The tables lean on the limits: the last value that still fits, the first that does not,
 * and unknown values, which must give an empty name and not a near guess.
 */
#include "server/metadata/dlna_profile.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include "tests/support/param_name.h"

namespace kivo::metadata {
namespace {

using C = MediaContainer;
using A = AudioCodec;
using V = VideoCodec;
using P = VideoProfile;

struct ProfileCase {
    // Labels the case in the test output; it plays no part in the lookup.
    const char* name;
    DlnaStreamValues values;
    const char* profile;  // "" when no profile fits
};

// GoogleTest calls this to print a case, so a failure shows its label and not the bytes of the
// struct.
void PrintTo(const ProfileCase& c, std::ostream* os) {
    *os << c.name;
}

// Sets nothing about sound or codecs, so the profile can follow only from the container and the
// two sides. Either side may be -1 for unknown.
DlnaStreamValues Picture(C container, int32_t width, int32_t height) {
    DlnaStreamValues v;
    v.container = container;
    v.width = width;
    v.height = height;
    return v;
}

// The bit rate is in bits per second. The sample size comes last and stays -1, meaning unknown,
// unless a case is about LPCM, the only sound here that states it.
DlnaStreamValues Audio(C container, A codec, int32_t rate, int32_t channels, int32_t bitrate,
                       int32_t bits = -1) {
    DlnaStreamValues v;
    v.container = container;
    v.audio = codec;
    v.sampleRate = rate;
    v.channels = channels;
    v.audioBitrate = bitrate;
    v.bitsPerSample = bits;
    return v;
}

DlnaStreamValues Video(C container, V codec, P profile, int32_t width, int32_t height,
                       int32_t frameRateMilli, A audio = A::kAac, int32_t channels = 2,
                       int32_t audioBitrate = 128000) {
    // Starts from the sound values, with the sample rate fixed at 48000, and adds the picture on
    // top; no film case varies that rate.
    DlnaStreamValues v = Audio(container, audio, 48000, channels, audioBitrate);
    v.video = codec;
    v.videoProfile = profile;
    v.width = width;
    v.height = height;
    v.frameRateMilli = frameRateMilli;
    return v;
}

class DlnaProfileTest : public ::testing::TestWithParam<ProfileCase> {};

// One body serves all three tables below. An empty expected name is compared like any other, so a
// profile given where none fits also fails.
TEST_P(DlnaProfileTest, NamesTheProfile) {
    EXPECT_EQ(DlnaProfileName(GetParam().values), GetParam().profile);
}

// Both sides must fit, each against its own limit: 640x480 is JPEG_SM, but 480x640 goes up to
// JPEG_MED because its height of 640 exceeds 480. For PNG, 160x160 is still PNG_TN, a width of 161
// moves to PNG_LRG and 4097 fits nothing; GIF ends at 1600 in the same way. A negative size must
// be refused outright, or it would pass as smaller than the smallest limit.
INSTANTIATE_TEST_SUITE_P(
    Pictures, DlnaProfileTest,
    ::testing::Values(ProfileCase{"jpeg_tn", Picture(C::kJpeg, 160, 120), "JPEG_TN"},
                      ProfileCase{"jpeg_sm", Picture(C::kJpeg, 640, 480), "JPEG_SM"},
                      // Upright 480x640 is taller than SM allows.
                      ProfileCase{"jpeg_portrait_med", Picture(C::kJpeg, 480, 640), "JPEG_MED"},
                      ProfileCase{"jpeg_med", Picture(C::kJpeg, 1024, 768), "JPEG_MED"},
                      ProfileCase{"jpeg_lrg", Picture(C::kJpeg, 4000, 3000), "JPEG_LRG"},
                      ProfileCase{"jpeg_too_large", Picture(C::kJpeg, 6000, 4000), ""},
                      ProfileCase{"jpeg_size_unknown", Picture(C::kJpeg, -1, -1), ""},
                      ProfileCase{"jpeg_negative", Picture(C::kJpeg, -25536, 10), ""},
                      ProfileCase{"png_tn", Picture(C::kPng, 160, 160), "PNG_TN"},
                      ProfileCase{"png_lrg", Picture(C::kPng, 161, 100), "PNG_LRG"},
                      ProfileCase{"png_too_large", Picture(C::kPng, 4097, 100), ""},
                      ProfileCase{"gif_lrg", Picture(C::kGif, 1600, 1200), "GIF_LRG"},
                      ProfileCase{"gif_too_large", Picture(C::kGif, 1601, 1200), ""}),
    kivo::test::PrintedName());

// The container narrows the choice, then codec, sample rate, channels and bit rate decide. AAC in
// MP4 at 256000 bit/s is AAC_ISO_320, at 400000 it becomes AAC_ISO, and six channels lead to
// AAC_MULT5_ISO. WMA climbs likewise from WMABASE to WMAFULL, and to WMAPRO for six channels. An
// unknown channel count or bit rate gives no name, even when the rest fits. A known container is
// not enough either: ALAC in MP4 and 24-bit LPCM both stay without a profile.
INSTANTIATE_TEST_SUITE_P(
    Sound, DlnaProfileTest,
    ::testing::Values(
        ProfileCase{"mp3", Audio(C::kMp3, A::kMp3, 44100, 2, 192000), "MP3"},
        ProfileCase{"mp3_mono_32k", Audio(C::kMp3, A::kMp3, 32000, 1, 64000), "MP3"},
        ProfileCase{"mp3_mpeg2_rate", Audio(C::kMp3, A::kMp3, 22050, 2, 64000), "MP3X"},
        ProfileCase{"mp3_mpeg25_rate", Audio(C::kMp3, A::kMp3, 11025, 1, 32000), ""},
        ProfileCase{"mp3_channels_unknown", Audio(C::kMp3, A::kMp3, 44100, -1, 128000), ""},
        ProfileCase{"aac_320", Audio(C::kMp4, A::kAac, 44100, 2, 256000), "AAC_ISO_320"},
        ProfileCase{"aac_iso", Audio(C::kMp4, A::kAac, 48000, 2, 400000), "AAC_ISO"},
        ProfileCase{"aac_mult5", Audio(C::kMp4, A::kAac, 48000, 6, 640000), "AAC_MULT5_ISO"},
        ProfileCase{"aac_rate_too_high", Audio(C::kMp4, A::kAac, 96000, 2, 256000), ""},
        ProfileCase{"aac_bitrate_unknown", Audio(C::kMp4, A::kAac, 44100, 2, -1), ""},
        ProfileCase{"heaac_320", Audio(C::kMp4, A::kHeAac, 44100, 2, 64000), "HEAAC_L2_ISO_320"},
        ProfileCase{"heaac_mult5", Audio(C::kMp4, A::kHeAac, 48000, 6, 160000), "HEAAC_MULT5_ISO"},
        ProfileCase{"aac_adts", Audio(C::kAdts, A::kAac, 44100, 2, 128000), "AAC_ADTS_320"},
        ProfileCase{"alac_in_mp4", Audio(C::kMp4, A::kOther, 44100, 2, 900000), ""},
        ProfileCase{"wma_base", Audio(C::kAsf, A::kWma, 44100, 2, 128000), "WMABASE"},
        ProfileCase{"wma_full", Audio(C::kAsf, A::kWma, 48000, 2, 320000), "WMAFULL"},
        ProfileCase{"wma_surround", Audio(C::kAsf, A::kWma, 48000, 6, 320000), "WMAPRO"},
        ProfileCase{"wma_pro", Audio(C::kAsf, A::kWmaPro, 96000, 2, 768000), "WMAPRO"},
        ProfileCase{"lpcm", Audio(C::kLpcm, A::kLpcm, 48000, 2, 1536000, 16), "LPCM"},
        ProfileCase{"lpcm_24_bit", Audio(C::kLpcm, A::kLpcm, 48000, 2, 2304000, 24), ""},
        ProfileCase{"flac", Audio(C::kOther, A::kOther, 44100, 2, 900000), ""},
        ProfileCase{"nothing_known", DlnaStreamValues{}, ""}),
    kivo::test::PrintedName());

// Picture size and frame rate select the variant: MPEG-2 in a program stream is PAL at 720x576 and
// 25 frames, NTSC at 720x480 and 29.97, and nothing at 1920x1080. In transport streams, plain
// packets end the name in _ISO and timestamped ones in _T. For H.264 in MP4 the codec profile
// counts too: 1920x1080 gives an MP name for Main and an HP name for High, while an unknown
// profile gives none. The sound must fit as well: the 720x576 film that is named with AAC loses
// its name with an unlisted codec.
INSTANTIATE_TEST_SUITE_P(
    Films, DlnaProfileTest,
    ::testing::Values(
        ProfileCase{"ps_pal", Video(C::kMpegPs, V::kMpeg2, P::kMain, 720, 576, 25000, A::kMp2),
                    "MPEG_PS_PAL"},
        ProfileCase{"ps_ntsc", Video(C::kMpegPs, V::kMpeg2, P::kMain, 720, 480, 29970, A::kAc3),
                    "MPEG_PS_NTSC"},
        ProfileCase{"ps_hd_fits_none",
                    Video(C::kMpegPs, V::kMpeg2, P::kMain, 1920, 1080, 25000, A::kMp2), ""},
        ProfileCase{"mpeg1", Video(C::kMpegPs, V::kMpeg1, P::kUnknown, 352, 288, 25000, A::kMp2),
                    "MPEG1"},
        ProfileCase{"ts_sd_eu", Video(C::kMpegTs, V::kMpeg2, P::kMain, 720, 576, 25000, A::kMp2),
                    "MPEG_TS_SD_EU_ISO"},
        ProfileCase{"ts_hd_na_timestamped",
                    Video(C::kMpegTsTimestamped, V::kMpeg2, P::kMain, 1920, 1080, 29970, A::kAc3),
                    "MPEG_TS_HD_NA_T"},
        ProfileCase{"ts_avc_hd_ac3",
                    Video(C::kMpegTsTimestamped, V::kH264, P::kHigh, 1920, 1080, 50000, A::kAc3),
                    "AVC_TS_MP_HD_AC3_T"},
        ProfileCase{"ts_avc_sd_aac", Video(C::kMpegTs, V::kH264, P::kMain, 720, 576, 25000),
                    "AVC_TS_MP_SD_AAC_MULT5_ISO"},
        ProfileCase{"mp4_bl_cif15", Video(C::kMp4, V::kH264, P::kBaseline, 320, 240, 15000),
                    "AVC_MP4_BL_CIF15_AAC_520"},
        ProfileCase{"mp4_bl_cif30", Video(C::kMp4, V::kH264, P::kBaseline, 352, 288, 30000),
                    "AVC_MP4_BL_CIF30_AAC_940"},
        ProfileCase{"mp4_mp_sd", Video(C::kMp4, V::kH264, P::kMain, 720, 576, 25000),
                    "AVC_MP4_MP_SD_AAC_MULT5"},
        ProfileCase{"mp4_mp_sd_ac3",
                    Video(C::kMp4, V::kH264, P::kMain, 640, 360, 25000, A::kAc3, 6, 448000),
                    "AVC_MP4_MP_SD_AC3"},
        ProfileCase{"mp4_mp_720p", Video(C::kMp4, V::kH264, P::kMain, 1280, 720, 25000),
                    "AVC_MP4_MP_HD_720p_AAC"},
        ProfileCase{"mp4_mp_1080", Video(C::kMp4, V::kH264, P::kMain, 1920, 1080, 29970),
                    "AVC_MP4_MP_HD_1080i_AAC"},
        ProfileCase{"mp4_hp_hd", Video(C::kMp4, V::kH264, P::kHigh, 1920, 1080, 25000),
                    "AVC_MP4_HP_HD_AAC"},
        ProfileCase{"mp4_4k_fits_none", Video(C::kMp4, V::kH264, P::kHigh, 3840, 2160, 25000), ""},
        ProfileCase{"mp4_profile_unknown", Video(C::kMp4, V::kH264, P::kUnknown, 1280, 720, 25000),
                    ""},
        ProfileCase{"mp4_part2_sp", Video(C::kMp4, V::kMpeg4Part2, P::kSimple, 352, 288, 25000),
                    "MPEG4_P2_MP4_SP_AAC"},
        ProfileCase{"mp4_part2_asp",
                    Video(C::kMp4, V::kMpeg4Part2, P::kAdvancedSimple, 720, 576, 25000),
                    "MPEG4_P2_MP4_ASP_AAC"},
        ProfileCase{"mp4_vorbis_audio",
                    Video(C::kMp4, V::kH264, P::kMain, 720, 576, 25000, A::kOther), ""},
        ProfileCase{"matroska", Video(C::kOther, V::kH264, P::kHigh, 1920, 1080, 25000), ""},
        ProfileCase{"wmv", Video(C::kAsf, V::kOther, P::kUnknown, 1280, 720, 25000, A::kWma), ""}),
    kivo::test::PrintedName());

}  // namespace
}  // namespace kivo::metadata
