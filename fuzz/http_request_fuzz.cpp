// Any bytes as what a client sends on a connection to the web server: the
// request heads are read one after the other as the server reads them
// (pipelined requests, each body passed over by its Content-Length), and each
// complete request goes through what the media directories read from it (the
// Range field against files of several sizes, the catalog key in the target).

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "fuzz/range_checks.h"
#include "server/http/byte_ranges.h"
#include "server/http/virtual_directory.h"
#include "server/net/request_head.h"
#include "server/net/web_server.h"

using namespace kivo;

namespace {

bool IsTokenText(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127;
    });
}

}  // namespace

KIVO_FUZZ_TARGET(http_request) {
    const size_t maxHeaderBytes = net::NetWebServerOptions{}.maxHeaderBytes;
    std::string_view input = fuzz::Text(data, size);
    while (!input.empty()) {
        const net::RequestHead head = net::ReadRequestHead(input, maxHeaderBytes);
        if (head.status != net::RequestHead::Status::kComplete) {
            return;
        }
        const net::HttpPacket& request = head.request;
        KIVO_FUZZ_CHECK(head.headerLength > 0 && head.headerLength <= input.size());
        KIVO_FUZZ_CHECK(head.headerLength <= maxHeaderBytes);
        KIVO_FUZZ_CHECK(request.isRequest);
        KIVO_FUZZ_CHECK(IsTokenText(request.method) && IsTokenText(request.target));
        for (const net::HttpField& field : request.fields) {
            KIVO_FUZZ_CHECK(IsTokenText(field.name));
            KIVO_FUZZ_CHECK(field.value.find_first_of("\r\n") == std::string::npos);
        }

        for (int64_t fileSize : fuzz::kFileSizes) {
            fuzz::CheckRangeRequest(http::ParseRange(request, fileSize), fileSize);
        }
        // A media directory sees the target without its own first segment.
        std::string_view target = request.target;
        (void)http::ReadKeyFromTarget(target);
        if (size_t second = target.find('/', 1); second != std::string_view::npos) {
            (void)http::ReadKeyFromTarget(target.substr(second));
        }

        input.remove_prefix(head.headerLength);
        if (head.bodyLength > input.size()) {
            return;
        }
        input.remove_prefix(static_cast<size_t>(head.bodyLength));
    }
}
