// Any bytes as a film or as one of the audio formats read through FFmpeg's
// container readers: the same bytes under extensions that lead FFmpeg's
// format guess and the reader's DLNA container towards MP4, Matroska, MPEG
// transport and program streams, AVI and ADTS, so that every container
// reader the video reader allows meets every input.

#include "fuzz/fuzz_target.h"
#include "fuzz/media_file.h"
#include "server/metadata/media_property_set.h"

KIVO_FUZZ_TARGET(video_file) {
    namespace keys = kivo::metadata::keys;
    for (const char* extension : {"mp4", "mkv", "ts", "m2ts", "mpg", "avi", "aac"}) {
        const kivo::metadata::MediaPropertySet set =
            kivo::fuzz::DescribeMediaFile(extension, data, size);
        // A size, a turn and a play time are stated only when known.
        KIVO_FUZZ_CHECK(set.GetNumber(keys::kWidth, 1) > 0 && set.GetNumber(keys::kHeight, 1) > 0);
        const int32_t orientation = set.GetNumber(keys::kOrientation, 1);
        KIVO_FUZZ_CHECK(orientation == 1 || orientation == 3 || orientation == 6 ||
                        orientation == 8);
        KIVO_FUZZ_CHECK(set.GetNumber(keys::kDuration, 0) >= 0);
        KIVO_FUZZ_CHECK(set.GetNumber(keys::kAudioChannels, 1) > 0);
    }
}
