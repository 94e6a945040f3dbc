#include "server/metadata/mp3_reader.h"

namespace kivo::metadata {

void ReadMp3Metadata(MediaPropertySet&, std::string_view) {}

std::string TruncateUtf8(std::string_view utf8, std::size_t) {
    return std::string(utf8);
}

}  // namespace kivo::metadata
