#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Parsing of an HTTP/1.x header block (request or response) as it arrives on a
// TCP connection or in an SSDP datagram.
//
// Thread-safety: values; a packet is used by one thread at a time.
namespace kivo::net {

struct HttpField {
    std::string name;   // as written, without the ":"
    std::string value;  // blanks and tabs around it removed
};

struct HttpPacket {
    bool isRequest = false;
    // Request line: method, target, version text after "HTTP/" ("1.1").
    std::string method;
    std::string target;
    // Response line: status code and reason text.
    int statusCode = 0;
    std::string statusText;
    std::string version;
    // Fields in the order received.
    std::vector<HttpField> fields;

    // The value of the first field whose name equals `name` without regard to
    // case, or nullptr.
    const std::string* GetField(std::string_view name) const;
    // True when the request line's version is "1.0" (or older): such a
    // connection closes after its answer and gets no chunked framing.
    bool IsHttp10() const;
};

// Parses the header block `header` (from the first line up to, and optionally
// including, the empty line that ends it). Lines end with CR LF or LF; a CR
// anywhere else is read as a blank. The first
// line is either "METHOD SP TARGET SP HTTP/x.y" or "HTTP/x.y SP CODE [SP TEXT]".
// Each further line is "name: value", split at the first ":", the value trimmed;
// a line starting with a blank or tab continues the previous value. Returns
// nothing for a malformed first line, a field line without ":", an empty field
// name, or a name containing blanks or control bytes.
std::optional<HttpPacket> ParseHttpPacket(std::string_view header);

// Finds the end of a header block in `data`: returns the number of bytes up to
// and including the empty line (CR LF CR LF, or LF LF), or 0 if the block is not
// complete yet.
size_t FindHeaderEnd(std::string_view data);

}  // namespace kivo::net
