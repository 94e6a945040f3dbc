#include "server/metadata/shared_library.h"

#include <dlfcn.h>

#include "platform/log.h"

namespace kivo::metadata::detail {

using platform::Log;
using platform::LogLevel;

SharedLibrary::SharedLibrary(std::string soname) : soname_(std::move(soname)) {
    // Local: the library's names must not stand in for another's of the
    // same name in the program.
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        Log(LogLevel::kWarning, "Cannot load %s (%s): the files it reads are listed by name",
            soname_.c_str(), why != nullptr ? why : "not found");
    }
}

void* SharedLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr)
        return nullptr;
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr)
        Log(LogLevel::kWarning, "%s has no function %s: the files it reads are listed by name",
            soname_.c_str(), name);
    return symbol;
}

}  // namespace kivo::metadata::detail
