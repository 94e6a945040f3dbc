#include "server/http/streaming_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <limits>

#include "server/net/text_codec.h"

namespace kivo::http {

// One streamed answer. Two threads advance it in turn, never at once: the
// chain thread (the request, send-complete) and the reader thread (read
// completions and the sends that follow them). `busy` is held by whichever
// is advancing it, so a stray send-complete can never start a second read.
struct StreamingDirectory::StreamState {
    platform::UniqueFd file;
    int64_t fileSize = 0;
    std::string mimeType;
    RangeMode mode = RangeMode::kWholeFile;
    std::deque<ByteRange> ranges;                     // touched only by the thread holding `busy`
    std::unique_ptr<char[]> buffer;                   // part header room + one block
    std::weak_ptr<net::NetWebConnection> connection;  // to close it if the directory goes first
    bool bodyPending = false;  // chain thread: the request's body is still arriving
    std::atomic<bool> busy{false};
    std::atomic<bool> released{false};  // taken out of the table: do nothing more
};

namespace {

constexpr std::string_view kServerLine = "\r\nServer: Kivo / MediaServer";

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The leading decimal digits of a text (atoi-like; other text reads as 0),
// saturated at the largest 64-bit value.
int64_t LeadingNumber(std::string_view text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
            return std::numeric_limits<int64_t>::max();
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string Format(const char* format, auto... values) {
    char text[512];
    int n = std::snprintf(text, sizeof text, format, values...);
    return std::string(text,
                       static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

std::string ContentRange(const ByteRange& range, int64_t fileSize) {
    return Format("bytes %lld-%lld/%lld", static_cast<long long>(range.start),
                  static_cast<long long>(range.start + range.remaining - 1),
                  static_cast<long long>(fileSize));
}

std::string ExtraHeaderText(RangeMode mode, const ByteRange& first, int64_t fileSize,
                            std::string_view mimeType) {
    std::string text(kServerLine);
    switch (mode) {
        case RangeMode::kWholeFile:
            text += "\r\nAccept-Range: bytes\r\nContent-Type: ";
            text += mimeType;
            break;
        case RangeMode::kOneRange:
            text += "\r\nContent-Range: ";
            text += ContentRange(first, fileSize);
            text += "\r\nContent-Type: ";
            text += mimeType;
            break;
        case RangeMode::kSeveralRanges:
            text += "\r\nContent-Type: multipart/byteranges; boundary=";
            text += kMultipartBoundary;
            break;
    }
    return text;
}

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

size_t PartHeaderRoom(std::string_view mimeType) {
    ByteRange widest{std::numeric_limits<int64_t>::max() / 2, 0, 1};
    return PartHeader(widest, std::numeric_limits<int64_t>::max(), mimeType).size();
}

}  // namespace

RangeRequest ParseRange(const net::HttpPacket& request, int64_t fileSize) {
    RangeRequest result;
    const std::string* field = request.GetField("RANGE");
    if (field == nullptr) {
        if (fileSize > 0) {
            result.ranges.push_back(ByteRange{0, 0, fileSize});
        }
        return result;
    }
    std::string_view value = *field;
    size_t equals = value.rfind('=');
    if (equals != std::string_view::npos) {
        value.remove_prefix(equals + 1);
    }
    size_t pieces = 0;
    while (true) {
        size_t comma = value.find(',');
        std::string_view piece = Trim(value.substr(0, comma));
        ++pieces;
        size_t dash = piece.find('-');
        std::string_view first = Trim(piece.substr(0, dash));
        std::string_view last =
            dash == std::string_view::npos ? std::string_view() : Trim(piece.substr(dash + 1));
        ByteRange range;
        bool valid = true;
        if (!first.empty()) {
            range.start = LeadingNumber(first);
            if (range.start >= fileSize) {
                valid = false;
            } else if (!last.empty()) {
                int64_t end = LeadingNumber(last);
                if (end < range.start) {
                    valid = false;
                } else {
                    range.remaining = std::min(end - range.start + 1, fileSize - range.start);
                }
            } else {
                range.remaining = fileSize - range.start;
            }
        } else {
            int64_t suffix = LeadingNumber(last);
            if (suffix < fileSize) {
                range.start = fileSize - suffix;
                range.remaining = suffix;
            } else {
                range.start = 0;
                range.remaining = fileSize;
            }
        }
        if (valid && range.remaining > 0) {
            result.ranges.push_back(range);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    result.mode = pieces > 1 ? RangeMode::kSeveralRanges : RangeMode::kOneRange;
    result.satisfiable = !result.ranges.empty();
    return result;
}

StreamingDirectory::StreamingDirectory(net::NetWebServer& server) : VirtualDirectory(server) {}

StreamingDirectory::~StreamingDirectory() {
    Detach();
    reader_.Stop();
    std::map<const net::NetWebConnection*, StatePtr> streams;
    {
        std::lock_guard lock(streamsMutex_);
        streams.swap(streams_);
    }
    for (auto& [connection, state] : streams) {
        state->released = true;
        // The connection's queue may still point into the stream's buffer:
        // once the connection is marked closed it is never written again.
        if (auto open = state->connection.lock()) {
            net::NetWebServer_Disconnect(*open);
        }
    }
}

size_t StreamingDirectory::ActiveStreamCount() const {
    std::lock_guard lock(streamsMutex_);
    return streams_.size();
}

std::optional<StreamingDirectory::OpenedFile> StreamingDirectory::OpenForStreaming(
    const std::string& path8, std::string_view mimeType) {
    platform::UniqueFd file(platform::OpenForReading(path8));
    if (!file.valid()) {
        return std::nullopt;
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    OpenedFile opened;
    opened.file = std::move(file);
    opened.size = static_cast<int64_t>(info.st_size);
    opened.mimeType = std::string(mimeType);
    return opened;
}

void StreamingDirectory::HandleRequest(net::NetWebConnection& connection,
                                       const net::HttpPacket& request, std::string_view body,
                                       bool done) {
    (void)body;  // a GET or HEAD has no use for a body; it is read and dropped
    {
        std::lock_guard lock(streamsMutex_);
        auto it = streams_.find(&connection);
        if (it != streams_.end() && it->second->bodyPending) {
            // A further piece of the body of the request being answered.
            it->second->bodyPending = !done;
            return;
        }
    }
    // A new request on a kept-alive connection: whatever an earlier answer
    // left behind is released and its file closed before anything else.
    Release(connection, nullptr);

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
    RangeRequest ranges = ParseRange(request, opened->size);
    if (!ranges.satisfiable) {
        opened->file.reset();
        std::string answer = "HTTP/1.1 416 Requested Range Not Satisfiable";
        answer += kServerLine;
        answer += Format("\r\nContent-Range: bytes */%lld\r\nContent-Length: 0\r\n\r\n",
                         static_cast<long long>(opened->size));
        net::NetWebServer_SendRaw(connection, std::move(answer), true);
        return;
    }
    ByteRange first = ranges.ranges.empty() ? ByteRange{} : ranges.ranges.front();
    std::string extra = ExtraHeaderText(ranges.mode, first, opened->size, opened->mimeType);
    bool whole = ranges.mode == RangeMode::kWholeFile;
    if (isHead) {
        // Closed before the answer goes out: once the client has it, the
        // file is free.
        opened->file.reset();
        std::string answer = whole ? "HTTP/1.1 200 OK" : "HTTP/1.1 206 Partial Content";
        answer += extra;
        answer += "\r\n\r\n";
        net::NetWebServer_SendRaw(connection, std::move(answer), true);
        return;
    }

    auto state = std::make_shared<StreamState>();
    state->file = std::move(opened->file);
    state->fileSize = opened->size;
    state->mimeType = std::move(opened->mimeType);
    state->mode = ranges.mode;
    state->ranges.assign(ranges.ranges.begin(), ranges.ranges.end());
    size_t room = ranges.mode == RangeMode::kSeveralRanges ? PartHeaderRoom(state->mimeType) : 0;
    state->buffer = std::make_unique<char[]>(room + kBlockSize);
    state->bodyPending = !done;
    state->connection = connection.Ref();
    {
        std::lock_guard lock(streamsMutex_);
        streams_[&connection] = state;
    }
    net::NetWebServer_ResetBytesSent(connection);
    int sent = net::NetWebServer_StreamHeader(connection, whole ? 200 : 206,
                                              whole ? "OK" : "Partial Content", extra);
    if (sent == 0) {
        Advance(connection, state);
    } else if (sent != 1) {
        Release(connection, state);  // connection gone
    }
    // 1: the header waits in the queue; send-complete starts the body.
}

void StreamingDirectory::ContinueStream(net::NetWebConnection& connection) {
    StatePtr state;
    {
        std::lock_guard lock(streamsMutex_);
        auto it = streams_.find(&connection);
        if (it == streams_.end()) {
            return;  // no answer of ours in progress
        }
        state = it->second;
    }
    Advance(connection, state);
}

void StreamingDirectory::EndStream(net::NetWebConnection& connection) {
    Release(connection, nullptr);
}

void StreamingDirectory::Advance(net::NetWebConnection& connection, const StatePtr& state) {
    if (state->released || state->busy.exchange(true)) {
        return;
    }
    if (state->ranges.empty()) {
        Finish(connection, state);  // keeps `busy`: nothing more to do
        return;
    }
    const ByteRange& range = state->ranges.front();
    size_t prefix = 0;
    if (state->mode == RangeMode::kSeveralRanges && range.sent == 0) {
        std::string header = PartHeader(range, state->fileSize, state->mimeType);
        std::copy(header.begin(), header.end(), state->buffer.get());
        prefix = header.size();
    }
    size_t length = static_cast<size_t>(std::min<int64_t>(range.remaining, kBlockSize));
    reader_.ReadAsync(state->file.get(), range.start + range.sent, state->buffer.get() + prefix,
                      length, [this, state, keep = connection.Ref(), prefix](ssize_t bytesRead) {
                          OnBlockRead(*keep, state, prefix, bytesRead);
                      });
}

void StreamingDirectory::OnBlockRead(net::NetWebConnection& connection, const StatePtr& state,
                                     size_t prefix, ssize_t bytesRead) {
    if (state->released) {
        return;  // the connection went away while the block was read
    }
    if (bytesRead <= 0) {
        // The file ended early (it shrank) or cannot be read: the answer can
        // never be completed, so the connection is closed to tell the client.
        Release(connection, state);
        state->file.reset();
        net::NetWebServer_Disconnect(connection);
        return;
    }
    ByteRange& range = state->ranges.front();
    range.sent += bytesRead;
    range.remaining -= bytesRead;
    if (range.remaining <= 0) {
        state->ranges.pop_front();
    }
    // From here the other thread may advance the stream as soon as the block
    // has left the queue: nothing of the state is touched after the send.
    state->busy = false;
    int sent = net::NetWebServer_StreamBody(connection, state->buffer.get(),
                                            prefix + static_cast<size_t>(bytesRead),
                                            net::NetBufferMode::kStatic, false);
    if (sent == 0) {
        Advance(connection, state);
    } else if (sent != 1) {
        Release(connection, state);  // the connection is gone; EndStream follows
    }
}

void StreamingDirectory::Finish(net::NetWebConnection& connection, const StatePtr& state) {
    // Out of the table before the last send: once the answer is complete the
    // next request of the connection may already be starting on the chain.
    Release(connection, state);
    state->file.reset();  // no read is in flight: the stream holds `busy`
    if (state->mode == RangeMode::kSeveralRanges) {
        std::string closing = "\r\n--";
        closing += kMultipartBoundary;
        closing += "--\r\n";
        net::NetWebServer_StreamBody(connection, std::move(closing), true);
    } else {
        net::NetWebServer_StreamBody(connection, nullptr, 0, net::NetBufferMode::kStatic, true);
    }
}

StreamingDirectory::StatePtr StreamingDirectory::Release(const net::NetWebConnection& connection,
                                                         const StatePtr& state) {
    StatePtr taken;
    {
        std::lock_guard lock(streamsMutex_);
        auto it = streams_.find(&connection);
        if (it != streams_.end() && (!state || it->second == state)) {
            taken = std::move(it->second);
            streams_.erase(it);
        }
    }
    if (state) {
        state->released = true;
    }
    if (taken) {
        taken->released = true;
    }
    // The file closes when the last holder lets go: at once, or when a read
    // still in flight has completed.
    return taken;
}

}  // namespace kivo::http
