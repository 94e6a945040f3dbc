// Any bytes as a registry hive file (the file is kept on disk, and a damaged
// one must read as damaged, never bring a program down). A hive that reads is
// written as a text that reads back to the same hive, and that text is the
// one the next write makes of it.

#include <string>

#include "fuzz/fuzz_target.h"
#include "platform/registry_hive.h"

using namespace kivo::platform::hive_text;

KIVO_FUZZ_TARGET(registry_hive) {
    const std::optional<Key> hive = Parse(kivo::fuzz::Text(data, size));
    if (!hive) {
        return;
    }
    const std::string text = Serialize(*hive);
    const std::optional<Key> again = Parse(text);
    KIVO_FUZZ_CHECK(again.has_value());
    KIVO_FUZZ_CHECK(Serialize(*again) == text);
}
