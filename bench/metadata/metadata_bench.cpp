// Cost of describing one file, which a rescan pays for every new file, and of
// the path conversions every file-system call goes through.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/path_forms.h"
#include "server/metadata/metadata_extraction.h"

namespace {

using namespace std::string_literals;
using kivo::metadata::CreateMediaPropertySet;

class Fixtures {
  public:
    Fixtures() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
        // mkdtemp replaces the six X's inside pattern itself and returns a pointer to that buffer,
        // so pattern has to be a writable string; dir_ takes its own copy of the path.
        dir_ = ::mkdtemp(pattern.data());
        Write("Artist - Title.mp3", Mp3());
        Write("photo.jpg", Jpeg());
        Write("notes.txt", "plain text");
    }
    ~Fixtures() { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    static std::string Mp3() {
        // The s suffix keeps the leading zero byte, which a plain C string would end at. It is the
        // text encoding byte of the ID3 frame, so the frame body is 1 + 28 = 29 bytes.
        const std::string text = "\0A fairly ordinary song title"s;
        std::string frames;
        for (const char* id : {"TIT2", "TPE1", "TALB"}) {
            frames += id + "\0\0\0"s + static_cast<char>(text.size()) + "\0\0"s + text;
        }
        // One size byte is enough only while the frames stay below 128 bytes, as ID3 tag sizes
        // carry 7 bits per byte. Here they take 3 * (10 + 29) = 117; a longer text or a fourth
        // frame would need the next byte too.
        std::string file = "ID3\x03\0\0\0\0\0"s + static_cast<char>(frames.size()) + frames;
        for (int i = 0; i < 2000; ++i) {  // about 50 s of 128 kbit/s audio
            std::string frame(417, '\0');
            frame[0] = '\xFF';
            frame[1] = '\xFB';
            frame[2] = '\x90';
            file += frame;
        }
        return file;
    }
    static std::string Jpeg() {
        std::string file = "\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s;
        for (int t = 0; t < 2; ++t) {
            file += "\xFF\xDB\0\x43"s + static_cast<char>(t) + std::string(64, '\x10');
        }
        file += "\xFF\xC0\0\x11\x08\x01\xE0\x02\x80\x03\x01\x22\0\x02\x11\x01\x03\x11\x01"s;
        return file + std::string(50000, '\x55') + "\xFF\xD9"s;
    }

    std::filesystem::path dir_;
};

// Built on the first call, which each benchmark makes before its timed loop, so writing the files
// is not measured. The directory is removed when the static is destroyed at exit.
const Fixtures& Files() {
    static const Fixtures files;
    return files;
}

void BM_DescribeMp3(benchmark::State& state) {
    const std::string path = Files().Path("Artist - Title.mp3");
    for (auto _ : state) {
        benchmark::DoNotOptimize(CreateMediaPropertySet(path));
    }
}
BENCHMARK(BM_DescribeMp3);

void BM_DescribeJpeg(benchmark::State& state) {
    const std::string path = Files().Path("photo.jpg");
    for (auto _ : state) {
        benchmark::DoNotOptimize(CreateMediaPropertySet(path));
    }
}
BENCHMARK(BM_DescribeJpeg);

void BM_DescribeOtherFile(benchmark::State& state) {
    const std::string path = Files().Path("notes.txt");
    for (auto _ : state) {
        benchmark::DoNotOptimize(CreateMediaPropertySet(path));
    }
}
BENCHMARK(BM_DescribeOtherFile);

void BM_PathRoundTrip(benchmark::State& state) {
    // The literal is split before the last letter because "\xA9e" would be read as one longer hex
    // escape.
    const std::string path =
        "/srv/media/Musique/Beyonc\xC3\xA9/Caf\xC3\xA9 - Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
        "e.mp3";
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            kivo::common::ToCatalogForm(kivo::common::ToFileSystemForm(path, 255), 260));
    }
}
BENCHMARK(BM_PathRoundTrip);

}  // namespace

BENCHMARK_MAIN();
