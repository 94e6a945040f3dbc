// Any bytes as an MP3 file: its ID3v1 and ID3v2 tags and its first MPEG frame
// headers are read into the property set a pass stores.

#include "fuzz/fuzz_target.h"
#include "fuzz/media_file.h"

KIVO_FUZZ_TARGET(mp3_file) {
    kivo::fuzz::DescribeMediaFile("mp3", data, size);
}
