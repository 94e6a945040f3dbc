#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/net/http_packet.h"

// The head of one request, read from the bytes a connection has received as
// the web server takes requests: where the header block ends, the request
// itself, and the length of the body that follows.
//
// Thread-safety: a pure function of its arguments; any thread.
namespace kivo::net {

struct RequestHead {
    enum class Status {
        kIncomplete,  // the header block has not ended yet and is within the limit
        kRefused,     // the connection cannot go on (see ReadRequestHead)
        kComplete,
    };
    Status status = Status::kIncomplete;
    HttpPacket request;       // when complete
    size_t headerLength = 0;  // bytes of the header block, its empty line included
    uint64_t bodyLength = 0;  // Content-Length; 0 without one
};

// Reads the request head at the start of `input`. Refused: a header block
// longer than `maxHeaderBytes` (ended or not), a first line or field that does
// not parse, a response instead of a request, a Transfer-Encoding field
// (request bodies are read by their length only), a Content-Length that is not
// a plain decimal number of 64 bits, or several Content-Length fields that
// differ.
RequestHead ReadRequestHead(std::string_view input, size_t maxHeaderBytes);

}  // namespace kivo::net
