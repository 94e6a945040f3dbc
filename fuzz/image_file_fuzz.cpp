// Any bytes as a picture: the same bytes under each extension whose reader
// sizes pictures (GIF, JPEG, PNG, BMP, TIFF), so that every reader meets every
// input, the other formats' headers included.

#include "fuzz/fuzz_target.h"
#include "fuzz/media_file.h"

KIVO_FUZZ_TARGET(image_file) {
    for (const char* extension : {"gif", "jpg", "png", "bmp", "tif"}) {
        kivo::fuzz::DescribeMediaFile(extension, data, size);
    }
}
