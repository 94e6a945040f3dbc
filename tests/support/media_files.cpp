/*
 * Builds JPEG, PNG and MP3 bytes in memory from hand-written headers, and has ffmpeg encode other
 * formats. The small writers append big-endian numbers to a string; PNG chunks and ID3 frames are
 * built on them, and the public makers join the pieces. The images hold no picture data, so they
 * suit code that reads headers, not decoders. The ffmpeg path goes through the fixture cache and
 * returns the bytes of the kept file.
 */
#include "tests/support/media_files.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/fixture_cache.h"
#include "tests/support/process.h"

namespace kivo::test {

namespace {

void PutBigEndian16(std::string& out, uint32_t value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

// High half first: a width of 320 becomes 00 00 01 40.
void PutBigEndian32(std::string& out, uint32_t value) {
    PutBigEndian16(out, value >> 16);
    PutBigEndian16(out, value & 0xFFFF);
}

// The CRC-32 of PNG, worked out bit by bit. The mask 0u - (crc & 1u) is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// The length counts the data alone, while the CRC covers type and data. An empty IEND therefore
// has length 0 and a CRC over its four letters.
void PutPngChunk(std::string& out, const char* type, const std::string& data) {
    PutBigEndian32(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type) + data;
    out += typed;
    PutBigEndian32(out, Crc32(typed));
}

// Only grows the string: a total below the present size leaves it whole.
void PadTo(std::string& out, std::size_t totalSize) {
    if (out.size() < totalSize)
        out.append(totalSize - out.size(), '\0');
}

void PutId3Frame(std::string& out, const char* id, const std::string& text) {
    if (text.empty())
        return;
    out += id;
    // Counts the encoding byte and the text, not the frame header: "Jazz" gives 5. In ID3v2.3 this
    // is a plain number, unlike the tag size.
    PutBigEndian32(out, static_cast<uint32_t>(text.size() + 1));
    out += std::string(2, '\0');  // flags
    out += '\0';                  // ISO-8859-1
    out += text;
}

}  // namespace

std::string JpegBytes(int width, int height, std::size_t totalSize) {
    std::string out = "\xFF\xD8";
    // APP0 "JFIF\0", version 1.1, no density, no thumbnail.
    out += "\xFF\xE0";
    PutBigEndian16(out, 16);
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    out += std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
    // SOF0: precision 8, height, width, three components.
    out += "\xFF\xC0";
    // 17 is two length bytes, one of precision, four of dimensions and the ten below.
    PutBigEndian16(out, 17);
    out += '\x08';
    PutBigEndian16(out, static_cast<uint32_t>(height));
    PutBigEndian16(out, static_cast<uint32_t>(width));
    out += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    PadTo(out, totalSize);
    return out;
}

std::string PngBytes(int width, int height, std::size_t totalSize) {
    std::string out = "\x89PNG\r\n\x1A\n";
    std::string ihdr;
    PutBigEndian32(ihdr, static_cast<uint32_t>(width));
    PutBigEndian32(ihdr, static_cast<uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    PutPngChunk(out, "IHDR", ihdr);
    PutPngChunk(out, "IEND", "");
    PadTo(out, totalSize);
    return out;
}

std::string Mp3Bytes(const Id3Texts& texts, int frames) {
    std::string out;
    std::string body;
    PutId3Frame(body, "TIT2", texts.title);
    PutId3Frame(body, "TPE1", texts.artist);
    PutId3Frame(body, "TALB", texts.album);
    PutId3Frame(body, "TCON", texts.genre);
    if (!body.empty()) {
        out += "ID3";
        out += std::string("\x03\x00\x00", 3);
        // Leaves out the ten-byte tag header; a body of 300 bytes is written as 00 00 02 2C.
        const auto size = static_cast<uint32_t>(body.size());
        // The tag size is "syncsafe": seven bits per byte.
        out += static_cast<char>((size >> 21) & 0x7F);
        out += static_cast<char>((size >> 14) & 0x7F);
        out += static_cast<char>((size >> 7) & 0x7F);
        out += static_cast<char>(size & 0x7F);
        out += body;
    }
    // MPEG-1 Layer III, no CRC, 128 kbit/s, 44100 Hz, no padding, joint stereo.
    const std::string header("\xFF\xFB\x90\x64", 4);
    // Integer division drops the fraction of 417.96, which matches a header that declares no
    // padding.
    constexpr std::size_t kFrameSize = 144 * 128000 / 44100;  // 417
    for (int i = 0; i < frames; ++i) {
        out += header;
        out.append(kFrameSize - header.size(), '\0');
    }
    return out;
}

std::string MakeWithFfmpeg(const std::string& outputOptions, const std::string& extension) {
    const std::string name = "media." + extension;
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist file,pipe "
        "-f lavfi -i testsrc=size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 " +
        outputOptions + " '" + name + "'";
    // Encoding costs more than most tests that use the file, and every test
    // runs in a program of its own: made once per build.
    const std::filesystem::path folder =
        CachedFixtureFolder("ffmpeg", command, [&](const std::filesystem::path& making) {
            // The output name has no folder, so cd decides where it lands and the command, which
            // is also the recipe, stays the same in every program.
            return RunCommand("cd '" + making.string() + "' && " + command) &&
                   std::filesystem::exists(making / name);
        });
    if (folder.empty())
        return {};
    std::ifstream in(folder / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace kivo::test
