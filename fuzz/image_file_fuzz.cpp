// Any bytes as a picture: the same bytes under each extension whose reader
// sizes pictures (GIF, JPEG with its EXIF block, PNG, BMP, TIFF, WebP, and
// HEIF through libheif), so that every reader meets every input, the other
// formats' headers included.

#include "fuzz/fuzz_target.h"
#include "fuzz/media_file.h"
#include "server/metadata/media_property_set.h"

KIVO_FUZZ_TARGET(image_file) {
    namespace keys = kivo::metadata::keys;
    for (const char* extension : {"gif", "jpg", "png", "bmp", "tif", "webp", "heic"}) {
        const kivo::metadata::MediaPropertySet set =
            kivo::fuzz::DescribeMediaFile(extension, data, size);
        // An EXIF turn is one of the eight; a date has the DIDL form.
        const int32_t orientation = set.GetNumber(keys::kOrientation, 1);
        KIVO_FUZZ_CHECK(orientation >= 1 && orientation <= 8);
        const std::string date = set.GetText(keys::kDate);
        KIVO_FUZZ_CHECK(date.empty() || date.size() == 10 || date.size() == 19);
    }
}
