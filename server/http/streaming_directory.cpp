/*
 * Answers GET and HEAD requests for files, whole or in byte ranges, by queueing a header and
 * slices of one open file on the connection. HandleRequest drives it: the derived class opens the
 * file through OpenRequestedFile, then method, transfer mode and ranges are checked, and
 * MediaAnswerHeader writes the fields for GET and HEAD alike. An answer with a body is entered in
 * streams_ by Track before its first send and erased by EndStream. The destructor uses the same
 * map, under the same mutex, to disconnect answers still being sent.
 */
#include "server/http/streaming_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "server/net/text_codec.h"

namespace kivo::http {
namespace {

// snprintf returns the length the full text would have had, or a negative value on error. Clamping
// to 0..511 keeps the copy inside the buffer, so longer text is cut at 511 characters. Callers
// here format numbers; MIME types are appended to strings instead.
std::string Format(const char* format, auto... values) {
    char text[512];
    int n = std::snprintf(text, sizeof text, format, values...);
    return std::string(text,
                       static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

// The end position is inclusive, hence the -1: start 100 and length 50 in a file of 1000 bytes
// give "bytes 100-149/1000".
std::string ContentRange(const ByteRange& range, int64_t fileSize) {
    return Format("bytes %lld-%lld/%lld", static_cast<long long>(range.start),
                  static_cast<long long>(range.start + range.length - 1),
                  static_cast<long long>(fileSize));
}

// The leading line break belongs to the framing, not to the data of the part before it.
// HandleRequest adds the size of this text to Content-Length, so what is sent must be exactly what
// was counted.
std::string PartHeader(const ByteRange& range, int64_t fileSize, std::string_view mimeType) {
    std::string text = "\r\n--";
    text += kMultipartBoundary;
    text += "\r\nContent-Type: ";
    text += mimeType;
    text += "\r\nContent-Range: ";
    text += ContentRange(range, fileSize);
    text += "\r\n\r\n";
    return text;
}

// The two dashes after the boundary mark the end of the multipart body. Its 29 bytes count towards
// Content-Length.
std::string ClosingBoundary() {
    std::string text = "\r\n--";
    text += kMultipartBoundary;
    text += "--\r\n";
    return text;
}

// DLNA's header fields, written as its guidelines spell their names.
constexpr std::string_view kGetContentFeatures = "getcontentFeatures.dlna.org";
constexpr std::string_view kContentFeatures = "contentFeatures.dlna.org";
constexpr std::string_view kTransferMode = "transferMode.dlna.org";

// Takes a single mode, not a mask: a combination of flags matches no case and gives an empty
// string.
const char* TransferModeName(contentdirectory::TransferMode mode) {
    switch (mode) {
        case contentdirectory::kStreamingTransfer:
            return "Streaming";
        case contentdirectory::kInteractiveTransfer:
            return "Interactive";
        case contentdirectory::kBackgroundTransfer:
            return "Background";
    }
    return "";
}

bool AsksForContentFeatures(const net::HttpPacket& request) {
    const std::string* value = request.GetField(kGetContentFeatures);
    if (value == nullptr)
        return false;
    return net::NetTrimBlanks(*value) == "1";
}

}  // namespace

bool RefusesTransferMode(const net::HttpPacket& request,
                         contentdirectory::TransferModes transferModes) {
    // A request without the field names no mode and is accepted.
    const std::string* value = request.GetField(kTransferMode);
    if (value == nullptr)
        return false;
    const std::optional<contentdirectory::TransferMode> mode =
        contentdirectory::ParseTransferMode(*value);
    // An unknown mode is refused before the mask is tested, since an empty optional must not be
    // dereferenced.
    return !mode || (transferModes & *mode) == 0;
}

std::string MediaAnswerHeader(const net::HttpPacket& request, const MediaAnswer& answer) {
    std::string text =
        answer.mode == RangeMode::kWholeFile ? "HTTP/1.1 200 OK" : "HTTP/1.1 206 Partial Content";
    // Each field from here on starts with its line break instead of ending with one, so optional
    // fields can be added in any combination; the final double break closes the last field and the
    // header.
    text += kServerLine;
    text += "\r\nAccept-Ranges: bytes";
    switch (answer.mode) {
        case RangeMode::kWholeFile:
            text += "\r\nContent-Type: ";
            text += answer.mimeType;
            break;
        case RangeMode::kOneRange:
            text += "\r\nContent-Range: ";
            text += ContentRange(answer.firstRange, answer.fileSize);
            text += "\r\nContent-Type: ";
            text += answer.mimeType;
            break;
        // There is no Content-Range here: each part carries its own. The boundary must be the one
        // PartHeader and ClosingBoundary write.
        case RangeMode::kSeveralRanges:
            text += "\r\nContent-Type: multipart/byteranges; boundary=";
            text += kMultipartBoundary;
            break;
    }
    if (!answer.contentFeatures.empty() && AsksForContentFeatures(request)) {
        text += "\r\n";
        text += kContentFeatures;
        text += ": ";
        text += answer.contentFeatures;
    }
    if (const std::string* value = request.GetField(kTransferMode)) {
        const std::optional<contentdirectory::TransferMode> mode =
            contentdirectory::ParseTransferMode(*value);
        // HandleRequest has already refused modes the file lacks; for any other caller such a mode
        // is left out, not echoed.
        if (mode && (answer.transferModes & *mode) != 0) {
            text += "\r\n";
            text += kTransferMode;
            text += ": ";
            text += TransferModeName(*mode);
        }
    }
    text += "\r\nContent-Length: ";
    text += std::to_string(answer.contentLength);
    text += "\r\n\r\n";
    return text;
}

StreamingDirectory::StreamingDirectory(net::NetWebServer& server) : VirtualDirectory(server) {}

StreamingDirectory::~StreamingDirectory() {
    Detach();
    std::map<const net::NetWebConnection*, Stream> streams;
    {
        // The map is emptied under the lock, but the disconnects run without it: EndStream takes
        // the same non-recursive mutex and would deadlock if a disconnect led to it.
        std::lock_guard lock(streamsMutex_);
        streams.swap(streams_);
    }
    // A directory that goes away stops serving: its unfinished answers end.
    for (auto& [key, stream] : streams) {
        auto connection = stream.connection.lock();
        // An expired file means its answer is finished, so that connection is left open.
        if (connection && !stream.file.expired()) {
            net::NetWebServer_Disconnect(*connection);
        }
    }
}

// An entry can outlive its file until EndStream or the next Track on that connection, so the map's
// size may be larger than this count.
size_t StreamingDirectory::ActiveStreamCount() const {
    std::lock_guard lock(streamsMutex_);
    return static_cast<size_t>(std::count_if(
        streams_.begin(), streams_.end(), [](const auto& e) { return !e.second.file.expired(); }));
}

std::optional<StreamingDirectory::OpenedFile> StreamingDirectory::OpenForStreaming(
    const std::string& path8, std::string_view mimeType) {
    // A failed open needs no check here: StreamOpenFile returns nothing for an invalid descriptor.
    return StreamOpenFile(platform::UniqueFd(platform::OpenForReading(path8)), mimeType);
}

std::optional<StreamingDirectory::OpenedFile> StreamingDirectory::StreamOpenFile(
    platform::UniqueFd file, std::string_view mimeType) {
    if (!file.valid()) {
        return std::nullopt;
    }
    struct stat info {};
    // The open descriptor is examined, not the path, so type and size belong to the very file that
    // will be sent, even if the path is replaced meanwhile.
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    // Players read files front to back: a larger read-ahead keeps sendfile
    // from waiting for the disk block by block.
    posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    OpenedFile opened;
    opened.file = std::move(file);
    opened.size = static_cast<int64_t>(info.st_size);
    opened.mimeType = std::string(mimeType);
    return opened;
}

void StreamingDirectory::Track(net::NetWebConnection& connection,
                               const std::shared_ptr<const net::NetFile>& file) {
    std::lock_guard lock(streamsMutex_);
    // Assignment replaces an earlier entry, so a connection that serves several requests in turn
    // has one entry. Both pointers are weak and keep neither connection nor file alive.
    streams_[&connection] = Stream{connection.Ref(), file};
}

void StreamingDirectory::HandleRequest(net::NetWebConnection& connection,
                                       const net::HttpPacket& request, std::string_view body,
                                       bool done) {
    // A GET or HEAD has no use for a body: the whole answer is handed over at
    // once, and the web server reads and drops whatever body follows.
    (void)body;
    (void)done;
    // The order of checks decides which answer wins: a missing file comes before an unsupported
    // method, then 406, then 416.
    std::optional<OpenedFile> opened = OpenRequestedFile(request);
    if (!opened) {
        net::NetWebServer_SendRaw(connection, kNotFoundAnswer.data(), kNotFoundAnswer.size(),
                                  net::NetBufferMode::kStatic, true);
        return;
    }
    InstallConnectionCallbacks(connection);
    bool isGet = net::NetEqualsIgnoreCase(request.method, "GET");
    bool isHead = net::NetEqualsIgnoreCase(request.method, "HEAD");
    if (!isGet && !isHead) {
        opened->file.reset();
        net::NetWebServer_SendRaw(connection, kNotSupportedAnswer.data(),
                                  kNotSupportedAnswer.size(), net::NetBufferMode::kStatic, true);
        return;
    }
    if (RefusesTransferMode(request, opened->transferModes)) {
        // A picture asked for as a stream, or a mode no file has.
        opened->file.reset();
        std::string answer = "HTTP/1.1 406 Not Acceptable";
        answer += kServerLine;
        answer += "\r\nContent-Length: 0\r\n\r\n";
        net::NetWebServer_SendRaw(connection, std::move(answer), true);
        return;
    }
    RangeRequest ranges = ParseRange(request, opened->size);
    std::vector<std::string> partHeaders;
    std::optional<uint64_t> length = TotalLength(ranges.ranges);
    // Content-Length covers the framing too: two ranges of 100 bytes give 200, plus both part
    // headers, plus the closing boundary.
    if (length && ranges.mode == RangeMode::kSeveralRanges) {
        for (const ByteRange& range : ranges.ranges) {
            partHeaders.push_back(PartHeader(range, opened->size, opened->mimeType));
            *length += partHeaders.back().size();  // 16 parts of a few hundred bytes
        }
        *length += ClosingBoundary().size();
    }
    // partHeaders is still empty here, because the block above needs a length. Mode and length are
    // replaced together, so the header matches what is sent.
    if (!length) {
        // Ranges whose lengths do not even add up in 64 bits: served whole.
        ranges = ParseRangeValue("", opened->size);
        length = static_cast<uint64_t>(opened->size);
    }
    if (!ranges.satisfiable) {
        opened->file.reset();
        std::string answer = "HTTP/1.1 416 Requested Range Not Satisfiable";
        answer += kServerLine;
        answer += Format("\r\nContent-Range: bytes */%lld\r\nContent-Length: 0\r\n\r\n",
                         static_cast<long long>(opened->size));
        net::NetWebServer_SendRaw(connection, std::move(answer), true);
        return;
    }
    // mimeType and contentFeatures are views into `opened`, which must stay unchanged until the
    // header is built.
    MediaAnswer answer;
    answer.mode = ranges.mode;
    // An empty file can have no range at all, and front() on an empty vector is undefined.
    answer.firstRange = ranges.ranges.empty() ? ByteRange{} : ranges.ranges.front();
    answer.fileSize = opened->size;
    answer.mimeType = opened->mimeType;
    answer.contentLength = *length;
    answer.contentFeatures = opened->contentFeatures;
    answer.transferModes = opened->transferModes;
    std::string header = MediaAnswerHeader(request, answer);
    if (isHead || ranges.ranges.empty()) {
        // No body: a HEAD, or the whole of an empty file. The file closes
        // before the answer goes out.
        opened->file.reset();
        net::NetWebServer_SendRaw(connection, std::move(header), true);
        return;
    }

    // The descriptor passes to a shared file, which lets several queued ranges use one open file.
    // Tracking precedes the first send: if the connection ended during it, an entry added
    // afterwards would be left behind.
    auto file = std::make_shared<const net::NetFile>(opened->file.release());
    Track(connection, file);
    net::NetWebServer_ResetBytesSent(connection);
    // A whole file takes this path too, as the single range in the list.
    if (ranges.mode != RangeMode::kSeveralRanges) {
        const ByteRange& range = ranges.ranges.front();
        net::NetWebServer_SendFile(connection, std::move(header), file,
                                   static_cast<uint64_t>(range.start),
                                   static_cast<uint64_t>(range.length), true);
        return;
    }
    for (size_t i = 0; i < ranges.ranges.size(); ++i) {
        const ByteRange& range = ranges.ranges[i];
        // The first part also carries the response header. partHeaders was filled in the order of
        // the ranges, so the same index fits both.
        std::string prefix = i == 0 ? std::move(header) + partHeaders[i] : partHeaders[i];
        if (net::NetWebServer_SendFile(
                connection, std::move(prefix), file, static_cast<uint64_t>(range.start),
                static_cast<uint64_t>(range.length), false) == net::NetSendResult::kGone) {
            return;  // the connection is gone
        }
    }
    // The sends above pass false because more follows; this one passes true and completes the
    // announced length.
    net::NetWebServer_SendRaw(connection, ClosingBoundary(), true);
}

void StreamingDirectory::EndStream(net::NetWebConnection& connection) {
    std::lock_guard lock(streamsMutex_);
    // Erasing a connection that was never tracked, such as one that got a HEAD answer, does
    // nothing.
    streams_.erase(&connection);
}

}  // namespace kivo::http
