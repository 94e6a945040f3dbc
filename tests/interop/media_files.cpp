/*
 * Builds media bytes in memory for the interop tests. The MP3 and JPEG builders append fields in
 * file order to one string through the big-endian helpers, so each length must match the bytes
 * appended after it. The ffmpeg path instead runs a shell command, reads the finished file back
 * and deletes it.
 */
#include "media_files.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kivo::test {
namespace {

void PutBigEndian32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutBigEndian16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

// An empty text writes no frame at all, so the tag lacks that field. The size leaves out the
// frame's ten-byte header but counts the encoding byte: "Song" gives 5. It is a plain 32-bit
// number, unlike the tag size in MakeMp3.
void PutTextFrame(std::string& out, const char* id, const std::string& text) {
    if (text.empty())
        return;
    out += id;
    PutBigEndian32(out, static_cast<uint32_t>(text.size() + 1));
    out.append(2, '\0');  // flags
    out.push_back('\0');  // ISO-8859-1
    out += text;
}

}  // namespace

std::string MakeMp3(const Id3Texts& tag, int frames) {
    std::string body;
    PutTextFrame(body, "TIT2", tag.title);
    PutTextFrame(body, "TPE1", tag.artist);
    PutTextFrame(body, "TALB", tag.album);
    PutTextFrame(body, "TCON", tag.genre);
    body.append(64, '\0');  // padding

    std::string out = "ID3";
    out.push_back('\x03');
    out.push_back('\0');
    out.push_back('\0');
    // Counts the frames and padding, not the ten-byte tag header. A body of 200 bytes is written
    // as 00 00 01 48, since 1 * 128 + 72 = 200.
    const auto size = static_cast<uint32_t>(body.size());  // sync-safe, 7 bits a byte
    for (int shift = 21; shift >= 0; shift -= 7)
        out.push_back(static_cast<char>((size >> shift) & 0x7F));
    out += body;

    // 144 * 128000 / 44100 = 417 bytes a frame without padding.
    constexpr int kFrameBytes = 417;
    for (int i = 0; i < frames; ++i) {
        std::string frame = {'\xFF', '\xFB', '\x90', '\x00'};
        frame.resize(kFrameBytes, '\0');
        out += frame;
    }
    return out;
}

std::string MakeJpeg(int width, int height) {
    std::string out = {'\xFF', '\xD8'};
    // APP0 JFIF 1.01, no density, no thumbnail.
    out += {'\xFF', '\xE0'};
    // A segment length includes its own two bytes: 2 + 5 + 3 + 4 + 2 = 16.
    PutBigEndian16(out, 16);
    // The explicit 5 keeps the closing NUL, which a bare literal would lose.
    out += std::string("JFIF\0", 5);
    out += {'\x01', '\x01', '\x00'};
    PutBigEndian16(out, 1);
    PutBigEndian16(out, 1);
    out += {'\x00', '\x00'};
    // SOF0: precision 8, height, width, one component.
    out += {'\xFF', '\xC0'};
    PutBigEndian16(out, 11);
    out.push_back('\x08');
    // Height comes before width, and only the low 16 bits of each are kept.
    PutBigEndian16(out, static_cast<unsigned>(height));
    PutBigEndian16(out, static_cast<unsigned>(width));
    out += {'\x01', '\x01', '\x11', '\x00'};
    out += {'\xFF', '\xD9'};
    return out;
}

std::string MakeWithFfmpeg(const std::string& outputOptions, const std::string& extension) {
    const char* base = std::getenv("TMPDIR");
    // The process id keeps test processes running at once from sharing a file.
    const std::string path = std::string(base && *base ? base : "/tmp") + "/kivo-interop-" +
                             std::to_string(getpid()) + "." + extension;
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 " +
        outputOptions + " '" + path + "'";
    // A failed run may leave a partial file, so it is removed here too.
    if (std::system(command.c_str()) != 0) {
        unlink(path.c_str());
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    return bytes;
}

}  // namespace kivo::test
