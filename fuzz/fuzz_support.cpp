/*
 * Keeps the table of fuzz targets, reports failed checks and writes inputs to disk for readers
 * that need a path. Targets enter the table through RegisterTarget, and the regular build looks
 * them up by name. A failed check aborts under libFuzzer but throws in the regular build, so a
 * replay can catch it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "fuzz/fuzz_target.h"
#ifndef KIVO_LIBFUZZER
#include "fuzz/fuzz_replay.h"
#endif

namespace kivo::fuzz {
namespace {

// The map is made on first call, so registrations from static initialisers in other source files
// find it ready, whatever order they run in.
std::map<std::string, Entry>& Targets() {
    static std::map<std::string, Entry> targets;
    return targets;
}

// The directory of this process's input files; made on first use, removed
// with its files when the process ends normally.
class InputDirectory {
  public:
    InputDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivo-fuzz-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern holds the real directory name
        // afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("kivo fuzz: mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~InputDirectory() {
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

void CheckFailed(const char* expression, const char* file, int line) {
#ifdef KIVO_LIBFUZZER
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", expression, file, line);
    std::abort();
#else
    throw CheckFailure(std::string(expression) + " (" + file + ":" + std::to_string(line) + ")");
#endif
}

bool RegisterTarget(const char* name, Entry entry) {
    Targets()[name] = entry;
    return true;
}

#ifndef KIVO_LIBFUZZER
std::vector<std::string> TargetNames() {
    std::vector<std::string> names;
    // std::map iterates in key order, which gives the sorted result.
    for (const auto& [name, entry] : Targets()) {
        names.push_back(name);
    }
    return names;
}

Entry FindTarget(const std::string& name) {
    auto it = Targets().find(name);
    return it == Targets().end() ? nullptr : it->second;
}
#endif

std::string WriteInputFile(std::string_view name, const uint8_t* data, size_t size) {
    static InputDirectory directory;
    std::string path = directory.path() + "/" + std::string(name);
    // O_TRUNC matters because a name is reused: a shorter input would otherwise keep the tail of a
    // longer one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("kivo fuzz: open");
        std::abort();
    }
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop continues from where it stopped.
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) {
            std::perror("kivo fuzz: write");
            std::abort();
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
}

}  // namespace kivo::fuzz
