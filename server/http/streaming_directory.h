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
#include "server/contentdirectory/dlna_delivery.h"
#include "server/http/byte_ranges.h"
#include "server/http/virtual_directory.h"

// Streaming of files over HTTP with byte ranges: the shared part of the
// HttpItems and IconItems directories.
//
// GET answers 200 (whole file) or 206 (one range, or several as
// multipart/byteranges), always with Content-Length, never chunked, so that
// players know the length and can seek. The whole answer is handed to the
// connection at once: the header and the file ranges, which the web server
// writes with sendfile(2) on the chain thread as the socket takes them. No
// thread and no buffer belongs to a stream: a slow or stalled client costs
// its socket buffer and one open file, and the web server's stall rule closes
// a connection whose client stopped reading. HEAD answers the same header
// without a body. A Range field that cannot be satisfied answers 416; one that
// does not parse is ignored (the whole file). A file that yields fewer bytes
// than its answer announced (it shrank, a read failed) closes the connection:
// a client never waits for bytes that will not come.
//
// Threading rules: as VirtualDirectory. Sizes and offsets are 64-bit: files of
// any size are served.
namespace kivo::http {

inline constexpr std::string_view kMultipartBoundary = "{{{{{-S3P4R470R-}}}}}";

// Every transfer mode: what a file of no particular kind can be fetched in.
inline constexpr contentdirectory::TransferModes kAnyTransferMode =
    contentdirectory::kStreamingTransfer | contentdirectory::kInteractiveTransfer |
    contentdirectory::kBackgroundTransfer;

// What the header of a media answer (GET or HEAD, 200 or 206) says.
struct MediaAnswer {
    RangeMode mode = RangeMode::kWholeFile;
    ByteRange firstRange;  // the range of a kOneRange answer
    int64_t fileSize = 0;
    std::string_view mimeType;
    uint64_t contentLength = 0;        // bytes of the body, multipart framing included
    std::string_view contentFeatures;  // the DLNA 4th field of the file; "" none
    contentdirectory::TransferModes transferModes = kAnyTransferMode;
};

// The header of a media answer: status line, fields and the empty line. The
// one place where the fields of media answers are written. The DLNA fields
// go out when the request asks for them: contentFeatures.dlna.org for
// "getcontentFeatures.dlna.org: 1" (when the file has features), and
// transferMode.dlna.org, the mode the request named, when the file can be
// fetched in it.
std::string MediaAnswerHeader(const net::HttpPacket& request, const MediaAnswer& answer);

// True when the request names a transfer mode (transferMode.dlna.org) that
// the file cannot be fetched in, or one that does not exist: such a request
// is answered 406 Not Acceptable.
bool RefusesTransferMode(const net::HttpPacket& request,
                         contentdirectory::TransferModes transferModes);

class StreamingDirectory : public VirtualDirectory {
  public:
    // The file a request names, opened for reading.
    struct OpenedFile {
        platform::UniqueFd file;
        int64_t size = 0;
        std::string mimeType;
        // Its DLNA delivery: the features for contentFeatures.dlna.org ("" for
        // none) and the transfer modes it can be fetched in.
        std::string contentFeatures;
        contentdirectory::TransferModes transferModes = kAnyTransferMode;
    };

    ~StreamingDirectory() override;

    void HandleRequest(net::NetWebConnection& connection, const net::HttpPacket& request,
                       std::string_view body, bool done) override;
    void EndStream(net::NetWebConnection& connection) override;

    // Answers whose file is still being sent (tests and benchmarks).
    size_t ActiveStreamCount() const;

  protected:
    explicit StreamingDirectory(net::NetWebServer& server);

    // Resolves the request target to an open regular file; nothing answers 404.
    virtual std::optional<OpenedFile> OpenRequestedFile(const net::HttpPacket& request) = 0;

    // Opens an 8-bit-form path as a regular file for streaming, with its size.
    // Fails for a missing or unreadable file or a folder.
    static std::optional<OpenedFile> OpenForStreaming(const std::string& path8,
                                                      std::string_view mimeType);
    // The same for a file already open (invalid: none).
    static std::optional<OpenedFile> StreamOpenFile(platform::UniqueFd file,
                                                    std::string_view mimeType);

  private:
    // A file being sent on a connection. Weak: the connection's queue owns
    // the file, which closes as soon as its last byte is written.
    struct Stream {
        std::weak_ptr<net::NetWebConnection> connection;
        std::weak_ptr<const net::NetFile> file;
    };
    void Track(net::NetWebConnection& connection, const std::shared_ptr<const net::NetFile>& file);

    mutable std::mutex streamsMutex_;  // guards streams_
    std::map<const net::NetWebConnection*, Stream> streams_;
};

}  // namespace kivo::http
