#include "server/metadata/metadata_extraction.h"

namespace kivo::metadata {

CreatorTitle SplitCreatorTitle(std::string_view name) {
    return {{}, std::string(name)};
}

int32_t ItemClassFromClassCode(uint32_t) {
    return 7;
}

void AddFileLevelProperties(MediaPropertySet&, std::string_view) {}

MediaPropertySet CreateMediaPropertySet(std::string_view catalogPath) {
    MediaPropertySet set;
    AddFileLevelProperties(set, catalogPath);
    return set;
}

}  // namespace kivo::metadata
