#include "server/metadata/image_reader.h"

namespace kivo::metadata {

void ReadImageMetadata(MediaPropertySet&, std::string_view, std::string_view) {}

}  // namespace kivo::metadata
