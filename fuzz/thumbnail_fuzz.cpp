// Any bytes as the picture of a thumbnail (a cover from a tag, a photo): the
// first byte is the EXIF orientation to turn it by, the rest the picture.
// Whatever the bytes, a thumbnail that is made is a JPEG that decodes to at
// most 160 by 160 pixels. The bounds are tighter than the server's so that
// each input stays quick; the decoding and scaling code is the same.

#include "fuzz/fuzz_target.h"
#include "server/metadata/thumbnail.h"
#include "tests/support/picture_files.h"

KIVO_FUZZ_TARGET(thumbnail) {
    if (size == 0)
        return;
    const int orientation = data[0] % 10;
    const std::string_view picture = kivo::fuzz::Text(data + 1, size - 1);
    kivo::metadata::ThumbnailLimits limits;
    limits.maxPixels = 4'000'000;
    limits.maxDecoderMemory = 64u << 20;
    limits.maxScans = 50;
    const std::optional<std::string> thumbnail =
        kivo::metadata::MakeThumbnail(picture, orientation, limits);
    if (!thumbnail)
        return;
    const std::optional<kivo::test::Pixels> pixels = kivo::test::DecodeJpeg(*thumbnail);
    KIVO_FUZZ_CHECK(pixels.has_value());
    KIVO_FUZZ_CHECK(pixels->width >= 1 && pixels->width <= kivo::metadata::kThumbnailSize);
    KIVO_FUZZ_CHECK(pixels->height >= 1 && pixels->height <= kivo::metadata::kThumbnailSize);
    KIVO_FUZZ_CHECK(kivo::test::IsBaselineJfif(*thumbnail));
}
