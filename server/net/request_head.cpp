#include "server/net/request_head.h"

#include <algorithm>
#include <optional>

#include "server/net/text_codec.h"

namespace kivo::net {

RequestHead ReadRequestHead(std::string_view input, size_t maxHeaderBytes) {
    RequestHead head;
    const size_t end = FindHeaderEnd(input);
    if (end == 0) {
        if (input.size() > maxHeaderBytes) {
            head.status = RequestHead::Status::kRefused;
        }
        return head;
    }
    head.status = RequestHead::Status::kRefused;
    if (end > maxHeaderBytes) {
        return head;
    }
    std::optional<HttpPacket> packet = ParseHttpPacket(input.substr(0, end));
    if (!packet || !packet->isRequest) {
        return head;
    }
    if (packet->GetField("Transfer-Encoding") != nullptr) {
        return head;  // chunked request bodies are not read by this server
    }
    // Several Content-Length fields must agree (RFC 7230 3.3.2): a body
    // length one reader takes and another does not would split the stream
    // into other requests than the client's.
    std::optional<uint64_t> length;
    for (const auto& field : packet->fields) {
        if (!NetEqualsIgnoreCase(field.name, "Content-Length")) {
            continue;
        }
        uint64_t value = 0;
        const bool digits =
            !field.value.empty() && std::all_of(field.value.begin(), field.value.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || !NetParseUInt64(field.value, value) || (length && value != *length)) {
            return head;
        }
        length = value;
    }
    head.status = RequestHead::Status::kComplete;
    head.request = std::move(*packet);
    head.headerLength = end;
    head.bodyLength = length.value_or(0);
    return head;
}

}  // namespace kivo::net
