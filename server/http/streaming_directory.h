#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "server/http/file_reader.h"
#include "server/http/virtual_directory.h"

// Streaming of files over HTTP with byte ranges: the shared part of the
// HttpItems and IconItems directories.
//
// GET answers 200 (whole file) or 206 (one range, or several as
// multipart/byteranges) and feeds the file through the connection in blocks
// of kBlockSize bytes, one block in flight per connection: a block is read on
// the directory's file reader thread and the next one only after the
// connection has written it, so a slow client throttles its own stream and a
// stream never holds more than its one buffer. HEAD answers the same status
// and header lines without a body. A range that the file cannot satisfy
// answers 416. If the file yields no bytes before the answer is complete (it
// shrank, or a read failed), the connection is closed: a client never waits
// for bytes that will not come.
//
// Threading rules: as VirtualDirectory. Sizes and offsets are 64-bit: files of
// any size are served.
namespace kivo::http {

// One block per read and per send. 64 KiB rather than a page: with 4 KiB
// blocks the hand-over between the reader thread and the chain for every
// block capped one stream near 200 MB/s on this hardware; 64 KiB streams at
// memory speed while a stream still holds only its one buffer.
inline constexpr size_t kBlockSize = 64 * 1024;
inline constexpr std::string_view kMultipartBoundary = "{{{{{-S3P4R470R-}}}}}";

// One range still to send: first byte, bytes sent, bytes left.
struct ByteRange {
    int64_t start = 0;
    int64_t sent = 0;
    int64_t remaining = 0;
    bool operator==(const ByteRange&) const = default;
};

enum class RangeMode : int { kWholeFile = 0, kOneRange = 1, kSeveralRanges = 2 };

struct RangeRequest {
    RangeMode mode = RangeMode::kWholeFile;
    std::vector<ByteRange> ranges;  // in request order; empty when unsatisfiable
    bool satisfiable = true;        // false: answer 416
};

// Reads the request's Range field (any case; the unit before "=" is ignored,
// and a value without "=" reads the same) against a file of `fileSize` bytes:
// "S-E" (cut at the end of the file), "S-" and "-L" pieces separated by ",".
// A piece that starts at or beyond the end, or ends before it starts, is
// unsatisfiable and left out; when none is left the request is unsatisfiable.
RangeRequest ParseRange(const net::HttpPacket& request, int64_t fileSize);

class StreamingDirectory : public VirtualDirectory {
  public:
    // The file a request names, opened for reading.
    struct OpenedFile {
        platform::UniqueFd file;
        int64_t size = 0;
        std::string mimeType;
    };

    ~StreamingDirectory() override;

    void HandleRequest(net::NetWebConnection& connection, const net::HttpPacket& request,
                       std::string_view body, bool done) override;
    void ContinueStream(net::NetWebConnection& connection) override;
    void EndStream(net::NetWebConnection& connection) override;

    // Streams in progress (tests and benchmarks).
    size_t ActiveStreamCount() const;

  protected:
    explicit StreamingDirectory(net::NetWebServer& server);

    // Resolves the request target to an open regular file; nothing answers 404.
    virtual std::optional<OpenedFile> OpenRequestedFile(const net::HttpPacket& request) = 0;

    // Opens an 8-bit-form path as a regular file for streaming, with its size.
    // Fails for a missing or unreadable file, a folder, or a file that another
    // program holds open for writing (where the file system can tell).
    static std::optional<OpenedFile> OpenForStreaming(const std::string& path8,
                                                      std::string_view mimeType);

  private:
    struct StreamState;
    using StatePtr = std::shared_ptr<StreamState>;

    void Advance(net::NetWebConnection& connection, const StatePtr& state);
    void OnBlockRead(net::NetWebConnection& connection, const StatePtr& state, size_t prefix,
                     ssize_t bytesRead);
    void Finish(net::NetWebConnection& connection, const StatePtr& state);
    // Takes the connection's entry out of the table if it is `state` (any
    // entry when state is null) and marks it released. Returns what it took.
    StatePtr Release(const net::NetWebConnection& connection, const StatePtr& state);

    mutable std::mutex streamsMutex_;  // guards streams_
    std::map<const net::NetWebConnection*, StatePtr> streams_;
    FileReader reader_;  // last member: its thread ends before the rest goes
};

}  // namespace kivo::http
