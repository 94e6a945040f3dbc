#include "server/metadata/media_property_set.h"

namespace kivo::metadata {

void MediaPropertySet::Add(std::string_view, const void*, std::size_t) {}
void MediaPropertySet::AddText(std::string_view, std::string_view) {}
void MediaPropertySet::AddNumber(std::string_view, int32_t) {}
void MediaPropertySet::AddNumber64(std::string_view, int64_t) {}
bool MediaPropertySet::Contains(std::string_view) const {
    return false;
}
std::string MediaPropertySet::GetText(std::string_view, std::string_view d) const {
    return std::string(d);
}
int32_t MediaPropertySet::GetNumber(std::string_view, int32_t d) const {
    return d;
}
int64_t MediaPropertySet::GetNumber64(std::string_view, int64_t d) const {
    return d;
}
std::vector<std::string> MediaPropertySet::Keys() const {
    return {};
}

}  // namespace kivo::metadata
