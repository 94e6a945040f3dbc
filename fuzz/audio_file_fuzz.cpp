// Any bytes as an audio file of each format read through TagLib besides MP3
// (FLAC, M4A, Ogg Vorbis, Opus, Monkey's Audio, WavPack, AIFF, WAV, WMA): the
// same bytes under each extension, so that every reader meets every input,
// the other formats' headers included.

#include "fuzz/fuzz_target.h"
#include "fuzz/media_file.h"

KIVO_FUZZ_TARGET(audio_file) {
    for (const char* extension :
         {"flac", "m4a", "ogg", "opus", "ape", "wv", "aiff", "wav", "wma"}) {
        kivo::fuzz::DescribeMediaFile(extension, data, size);
    }
}
