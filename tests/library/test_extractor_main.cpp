// kivo-test-extractor: the metadata extractor with a test-only reader in
// front of the real one, for the tests of the bounds. Never installed.
//
// A file whose content begins with one of the markers below is read the way
// a faulty tag library would read it, and an ID3v2.2 people list in UTF-16
// with an odd byte count the way id3lib read it (spinning for good); every
// other file is read as the real extractor reads it. With KIVO_TEST_EXTRACTOR_LOG set, each file
// asked about is appended to that file as "<pid> <path>" before it is read.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/path_forms.h"
#include "platform/file_system.h"
#include "server/library/extraction_worker.h"
#include "server/metadata/metadata_extraction.h"
#include "tests/library/test_extractor_markers.h"

namespace {

using namespace kivo;

std::string Head(const std::string& path8) {
    platform::UniqueFd fd(::open(platform::Latin1ToUtf8(path8).c_str(), O_RDONLY | O_CLOEXEC));
    char bytes[64] = {};
    const ssize_t length = fd.valid() ? ::read(fd.get(), bytes, sizeof bytes) : 0;
    return std::string(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
}

void Note(std::string_view path) {
    const char* log = std::getenv("KIVO_TEST_EXTRACTOR_LOG");
    if (log == nullptr || *log == '\0')
        return;
    const std::string line = std::to_string(::getpid()) + " " + std::string(path) + "\n";
    platform::UniqueFd fd(::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.valid())
        static_cast<void>(::write(fd.get(), line.data(), line.size()));
}

// The frame that made id3lib spin: an ID3v2.2 tag whose first frame is IPL,
// encoded UTF-16 (1), with an odd size, so no whole character ends it.
bool IsOddUtf16PeopleList(std::string_view head) {
    if (head.size() < 17 || !head.starts_with(std::string_view("ID3\x02", 4)) ||
        head.substr(10, 3) != "IPL")
        return false;
    const unsigned size = (static_cast<unsigned char>(head[13]) << 16) |
                          (static_cast<unsigned char>(head[14]) << 8) |
                          static_cast<unsigned char>(head[15]);
    return head[16] == '\x01' && size % 2 == 0;  // the encoding byte, then an odd text
}

metadata::MediaPropertySet Read(std::string_view catalogPath) {
    Note(catalogPath);
    const std::string path8 = common::ToFileSystemForm(catalogPath);
    const std::string head = Head(path8);
    if (head.starts_with(test::kHangMarker) || IsOddUtf16PeopleList(head)) {
        // A reader caught in a loop that never ends, burning a core.
        std::atomic<unsigned long> spins{0};
        for (;;)
            spins.fetch_add(1, std::memory_order_relaxed);
    }
    if (head.starts_with(test::kCrashMarker)) {
        // As a reader that runs off its buffer would, without a core file.
        const struct rlimit none {};
        ::setrlimit(RLIMIT_CORE, &none);
        std::abort();
    }
    if (head.starts_with(test::kReadAllMarker)) {
        // A reader that scans the file again and again for something it
        // never finds.
        platform::UniqueFd fd(::open(platform::Latin1ToUtf8(path8).c_str(), O_RDONLY | O_CLOEXEC));
        char block[64 * 1024];
        for (off_t offset = 0;;) {
            const ssize_t length = ::pread(fd.get(), block, sizeof block, offset);
            offset = length > 0 ? offset + length : 0;
        }
    }
    return metadata::CreateMediaPropertySet(catalogPath);
}

}  // namespace

int main(int argc, char** argv) {
    return library::ExtractorMain(argc, argv, Read);
}
