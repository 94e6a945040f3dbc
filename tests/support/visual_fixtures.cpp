#include "tests/support/visual_fixtures.h"

#include <libheif/heif.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "tests/support/exif_block.h"
#include "tests/support/fixture_cache.h"
#include "tests/support/media_fixtures.h"

namespace kivo::test {

namespace {

struct Recipe {
    const char* name;
    std::string arguments;
};

std::vector<Recipe> Recipes() {
    const std::string tags = FixtureTags(kFixtureTitle, kFixtureArtist);
    const std::string film = " -map 1:v -map 0:a -pix_fmt yuv420p -ac 2 ";
    const std::string h264 = " -c:v libx264 -preset ultrafast -c:a aac -b:a 64k ";
    const std::string photo = " -map 1:v -frames:v 1 ";
    return {
        {"tagged.mp4",
         film + "-c:v libx264 -preset superfast -profile:v main -c:a aac -b:a 64k" + tags},
        {"plain.mp4", film + h264},
        {"tagged.m4v", film + h264 + "-f mp4" + tags},
        {"tagged.mov", film + h264 + tags},
        {"tagged.3gp", film + h264 + "-ar 8000 -ac 1" + tags},
        {"tagged.mkv", film + "-c:v libx264 -preset ultrafast -c:a libvorbis" + tags},
        {"tagged.webm", film + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k" +
                            " -c:a libopus" + tags},
        {"tagged.ts", film + "-c:v mpeg2video -c:a mp2" + tags},
        {"tagged.m2ts", film + h264 + "-mpegts_m2ts_mode 1" + tags},
        {"tagged.mpg", film + "-s 352x288 -c:v mpeg2video -c:a mp2 -f vob" + tags},
        {"tagged.avi", film + "-c:v mpeg4 -c:a libmp3lame" + tags},
        {"tagged.flv", film + "-c:v flv -c:a libmp3lame" + tags},
        {"tagged.ogv", film + "-c:v libtheora -c:a libvorbis" + tags},
        {"tagged.wmv", film + "-c:v wmv2 -c:a wmav2" + tags},
        {"tagged.mka", " -map 0:a -ac 2 -c:a libvorbis" + tags},
        {"unicode.mka",
         " -map 0:a -c:a libvorbis" + FixtureTags(kFixtureUnicodeTitle, kFixtureUnicodeArtist)},
        {"tagged.aac", " -map 0:a -ac 2 -c:a aac -b:a 48k -f adts -write_id3v2 1" + tags},
        {"plain.aac", " -map 0:a -c:a aac -b:a 48k -f adts"},
        {"tagged.webp", photo + "-c:v libwebp"},
        {"tagged.avif", photo + "-c:v libaom-av1 -still-picture 1 -cpu-used 8"},
        {"plain.jpg", photo},
    };
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A HEIC photo of a flat colour, with the EXIF block when one is given.
bool WriteHeic(const std::filesystem::path& path, const std::string& exif) {
    std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                        heif_context_free);
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder)
            .code != heif_error_Ok)
        return false;
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder,
                                                                           heif_encoder_release);
    heif_image* rawImage = nullptr;
    if (heif_image_create(kHeicWidth, kHeicHeight, heif_colorspace_YCbCr, heif_chroma_420,
                          &rawImage)
            .code != heif_error_Ok)
        return false;
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, heif_image_release);
    const struct {
        heif_channel channel;
        int width, height, value;
    } planes[] = {{heif_channel_Y, kHeicWidth, kHeicHeight, 90},
                  {heif_channel_Cb, kHeicWidth / 2, kHeicHeight / 2, 200},
                  {heif_channel_Cr, kHeicWidth / 2, kHeicHeight / 2, 100}};
    for (const auto& plane : planes) {
        if (heif_image_add_plane(image.get(), plane.channel, plane.width, plane.height, 8).code !=
            heif_error_Ok)
            return false;
        int stride = 0;
        uint8_t* bytes = heif_image_get_plane(image.get(), plane.channel, &stride);
        for (int row = 0; row < plane.height; ++row)
            std::memset(bytes + row * stride, plane.value, static_cast<std::size_t>(plane.width));
    }
    heif_image_handle* handle = nullptr;
    if (heif_context_encode_image(context.get(), image.get(), encoder.get(), nullptr, &handle)
            .code != heif_error_Ok)
        return false;
    bool ok = true;
    if (!exif.empty())
        ok = heif_context_add_exif_metadata(context.get(), handle, exif.data(),
                                            static_cast<int>(exif.size()))
                 .code == heif_error_Ok;
    heif_image_handle_release(handle);
    return ok && heif_context_write_to_file(context.get(), path.c_str()).code == heif_error_Ok;
}

// x265, which libheif encodes HEIC with, never frees a little of what it
// allocates; written by a child process that ends without exit handlers, the
// photo leaves no such block behind in the test program for a leak checker
// to report.
bool WriteHeicInChild(const std::filesystem::path& path, const std::string& exif) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        ::_exit(WriteHeic(path, exif) ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One second of DSD64 stereo silence in a DSF file (ffmpeg writes none):
// the DSD chunk, the format chunk and the planar blocks of the data chunk.
void WriteDsf(const std::filesystem::path& path) {
    constexpr uint64_t kRate = 2822400;  // one-bit samples a second
    constexpr uint32_t kBlock = 4096;    // bytes per channel and block
    constexpr uint64_t kSamples = kRate;
    constexpr uint64_t kBlocks = (kSamples / 8 + kBlock - 1) / kBlock;
    constexpr uint64_t kData = kBlocks * kBlock * 2;
    std::string out;
    const auto put = [&out](uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    out += "DSD ";
    put(28, 8);
    put(28 + 52 + 12 + kData, 8);
    put(0, 8);  // no metadata
    out += "fmt ";
    put(52, 8);
    put(1, 4);  // version
    put(0, 4);  // raw DSD
    put(2, 4);  // stereo
    put(2, 4);
    put(kRate, 4);
    put(1, 4);  // bits per sample: least significant bit first
    put(kSamples, 8);
    put(kBlock, 4);
    put(0, 4);
    out += "data";
    put(12 + kData, 8);
    out.append(kData, '\x69');  // the DSD idle pattern
    WriteFile(path, out);
}

}  // namespace

const VisualFixtures& VisualFixtures::Get() {
    static const VisualFixtures fixtures;
    return fixtures;
}

namespace {

// Writes every fixture it can into `folder`; one that cannot be made is
// missing there, and the test that needs it fails on its empty path.
void MakeFixtures(const std::filesystem::path& folder, const std::string& encode) {
    RunCommand("cd '" + folder.string() + "' && " + encode);
    // A phone held upright records the picture sideways and says so.
    if (std::filesystem::exists(folder / "tagged.mp4"))
        RunCommand("cd '" + folder.string() + "' && " + kFixtureFfmpeg +
                   "-i tagged.mp4 -map 0 -c copy -metadata:s:v:0 rotate=90 rotated.mp4");
    const std::string exif = MakeExifBlock("2019:07:14 18:30:05", kExifOrientation);
    if (std::filesystem::exists(folder / "plain.jpg"))
        WriteFile(folder / "exif.jpg", WithExifSegment(ReadFile(folder / "plain.jpg"), exif));
    WriteHeicInChild(folder / "exif.heic", exif);
    WriteHeicInChild(folder / "plain.heic", "");
    WriteDsf(folder / "plain.dsf");
    for (const char* name : {"tagged.mp4", "tagged.mkv", "tagged.webm", "tagged.ts", "tagged.avi",
                             "tagged.aac", "exif.jpg", "exif.heic", "tagged.webp", "tagged.avif"}) {
        if (std::filesystem::exists(folder / name))
            WriteFile(folder / (std::string("cut-") + name),
                      ReadFile(folder / name).substr(0, kCutBytes));
    }
}

}  // namespace

VisualFixtures::VisualFixtures() {
    // One ffmpeg run encodes every file from the same two test sources.
    std::string encode = kFixtureFfmpeg +
                         " -f lavfi -i sine=frequency=440:duration=2:sample_rate=44100"
                         " -f lavfi -i testsrc=s=176x144:d=2:r=25 ";
    for (const Recipe& recipe : Recipes())
        encode += recipe.arguments + " '" + recipe.name + "'";

    // Encoding them takes a second or two, and every test runs in a program
    // of its own: they are made once per build.
    folder_ = CachedFixtureFolder("visual", encode + "2", [&](const std::filesystem::path& folder) {
        MakeFixtures(folder, encode);
        return true;
    });
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error))
        names_.push_back(entry.path().filename().string());
    std::sort(names_.begin(), names_.end());
}

std::string VisualFixtures::Path(const std::string& name) const {
    for (const std::string& made : names_) {
        if (made == name)
            return (folder_ / name).string();
    }
    return {};
}

}  // namespace kivo::test
