/*
 * A hash of the recipe names the cached folder; when it is absent, the maker fills a private
 * folder that a rename then publishes.
 */
#include "tests/support/fixture_cache.h"

#include <unistd.h>

#include <cstdio>

namespace kivo::test {

std::filesystem::path CachedFixtureFolder(
    const std::string& kind, const std::string& recipe,
    const std::function<bool(const std::filesystem::path& folder)>& make) {
    const std::filesystem::path cache = KIVO_TEST_FIXTURE_CACHE;
    char key[32];
    std::snprintf(key, sizeof key, "-%016zx", std::hash<std::string>{}(recipe));
    const std::filesystem::path folder = cache / (kind + key);
    std::error_code error;
    if (std::filesystem::is_directory(folder, error))
        return folder;
    std::filesystem::create_directories(cache, error);
    // The process id keeps simultaneous makers apart, and lying inside the cache keeps the rename
    // on one file system.
    const std::filesystem::path making =
        cache / (kind + key + ".making-" + std::to_string(::getpid()));
    std::filesystem::remove_all(making, error);
    std::filesystem::create_directories(making, error);
    if (!make(making)) {
        std::filesystem::remove_all(making, error);
        return {};
    }
    // This fails when another program's filled folder is already there, so the first copy stays.
    std::filesystem::rename(making, folder, error);
    if (error)  // another program was first
        std::filesystem::remove_all(making, error);
    return folder;
}

}  // namespace kivo::test
