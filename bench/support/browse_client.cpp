#include "bench/support/browse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace kivo::bench {

namespace {

// Returns -1 when the element is missing, which keeps that case apart from a real count of 0. The
// conversion stops at the closing tag's "<".
long NumberIn(const std::string& text, const std::string& element) {
    const std::string open = "<" + element + ">";
    const size_t at = text.find(open);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + open.size());
}

// An answer is whole once its envelope is closed and, when it is chunked,
// once the last chunk follows; a Content-Length answer once that many bytes
// follow the header.
bool Whole(const std::string& text) {
    const size_t headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return false;
    const size_t end = text.find("</s:Envelope>", headerEnd);
    if (end == std::string::npos)
        return false;
    const std::string header = text.substr(0, headerEnd);
    // Leaving out the first letter lets one search match it in either case; the all-capitals
    // spelling is tried second. Both search strings are 14 characters long, hence the offset to
    // the number below.
    const auto lengthAt = header.find("ontent-Length:") != std::string::npos
                              ? header.find("ontent-Length:")
                              : header.find("ONTENT-LENGTH:");
    // The 4 is the blank line that ends the header: with headerEnd at 200 and a length of 500, the
    // answer is whole from 704 bytes on.
    if (lengthAt != std::string::npos)
        return text.size() >= headerEnd + 4 + std::atol(header.c_str() + lengthAt + 14);
    // Searching from the envelope's end keeps the same characters inside the XML from passing for
    // the last chunk.
    return text.find("0\r\n\r\n", end) != std::string::npos;
}

// The body of a whole answer, its chunks joined when it is chunked.
std::string Body(const std::string& text) {
    const size_t headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return {};
    const std::string header = text.substr(0, headerEnd);
    if (header.find("chunked") == std::string::npos)
        return text.substr(headerEnd + 4);
    std::string body;
    size_t at = headerEnd + 4;
    while (at < text.size()) {
        const size_t lineEnd = text.find("\r\n", at);
        if (lineEnd == std::string::npos)
            break;
        // The size line is hexadecimal: for "1a", 26 bytes are copied from just past the line, and
        // at then skips them and their closing CRLF to reach the next size line.
        const size_t size = std::strtoul(text.c_str() + at, nullptr, 16);
        if (size == 0)
            break;
        body.append(text, lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return body;
}

}  // namespace

// The arguments go into the XML as given, so an objectId or sort with markup characters must
// arrive already escaped.
std::string BrowseBody(const std::string& objectId, const std::string& flag, uint32_t start,
                       uint32_t count, const std::string& sort) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
           "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
           objectId + "</ObjectID><BrowseFlag>" + flag +
           "</BrowseFlag><Filter>*</Filter><StartingIndex>" + std::to_string(start) +
           "</StartingIndex><RequestedCount>" + std::to_string(count) +
           "</RequestedCount><SortCriteria>" + sort +
           "</SortCriteria></u:Browse></s:Body></s:Envelope>";
}

// Content-Length is taken from the finished body, so it stays right when the envelope changes. No
// Connection header is sent, since HTTP/1.1 keeps connections open by default.
std::string BrowseRequest(const std::string& controlPath, const std::string& objectId,
                          const std::string& flag, uint32_t start, uint32_t count,
                          const std::string& sort) {
    const std::string body = BrowseBody(objectId, flag, start, count, sort);
    return "POST " + controlPath +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

BrowseClient::BrowseClient(uint16_t port) : port_(port) {}

BrowseClient::~BrowseClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Replaces any earlier socket, and resets fd_ to -1 on failure so that neither Ask nor the
// destructor uses a closed descriptor.
bool BrowseClient::Connect() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

BrowseAnswer BrowseClient::Ask(const std::string& request) {
    BrowseAnswer answer;
    // The second attempt runs only if the first ended without a single byte of answer.
    for (int attempt = 0; attempt < 2 && !answer.ok; ++attempt) {
        if (fd_ < 0 && !Connect())
            return answer;
        answer.text.clear();
        bool sent = true;
        for (size_t done = 0; done < request.size();) {
            // send may take only part of the request, so done advances until all of it is out.
            // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of
            // a SIGPIPE that would end the process.
            const ssize_t n =
                ::send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                sent = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        bool closed = !sent;
        while (!closed && !Whole(answer.text)) {
            // The 30 seconds limit each wait for more bytes, not the answer as a whole.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                return answer;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            answer.text.append(buffer, static_cast<size_t>(n));
        }
        // A whole answer with another status, such as a SOAP fault sent with 500, leaves ok false
        // but keeps its text for the caller.
        answer.ok = Whole(answer.text) && answer.text.rfind("HTTP/1.1 200", 0) == 0;
        if (closed || !answer.ok) {
            ::close(fd_);
            fd_ = -1;
            // A kept-alive connection the server had closed: ask once more.
            if (!answer.text.empty())
                break;
        }
    }
    answer.body = Body(answer.text);
    answer.numberReturned = NumberIn(answer.body, "NumberReturned");
    answer.totalMatches = NumberIn(answer.body, "TotalMatches");
    return answer;
}

std::string FirstObjectId(const std::string& answer) {
    // The escaped form is tried first, as the objects sit escaped inside Result; the plain form
    // serves text already unescaped. The leading space keeps longer attribute names that end in
    // "id" from matching.
    for (auto [open, close] : {std::pair{" id=&quot;", "&quot;"}, std::pair{" id=\"", "\""}}) {
        const size_t at = answer.find(open);
        if (at == std::string::npos)
            continue;
        const size_t begin = at + std::string_view(open).size();
        const size_t end = answer.find(close, begin);
        if (end != std::string::npos)
            return answer.substr(begin, end - begin);
    }
    return {};
}

}  // namespace kivo::bench
