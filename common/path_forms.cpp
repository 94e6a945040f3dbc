#include "common/path_forms.h"

namespace kivo::common {

std::string ToFileSystemForm(std::string_view catalogForm, std::size_t destinationSize) {
    (void)destinationSize;
    return std::string(catalogForm);
}

std::string ToCatalogForm(std::string_view fileSystemForm, std::size_t destinationSize) {
    (void)destinationSize;
    return std::string(fileSystemForm);
}

}  // namespace kivo::common
