#include "server/metadata/media_type_table.h"

namespace kivo::metadata {

std::span<const MediaTypeRow> MediaTypeTable::Rows() {
    return {};
}
std::optional<std::size_t> MediaTypeTable::FindMediaType(std::string_view) {
    return std::nullopt;
}
std::string_view MediaTypeTable::LookupMimeType(std::string_view) {
    return kDefaultMimeType;
}
std::string_view MediaTypeTable::LookupProtocolInfo(std::string_view) {
    return kDefaultProtocolInfo;
}
uint32_t MediaTypeTable::LookupClassCode(std::string_view) {
    return kDefaultClassCode;
}

}  // namespace kivo::metadata
