#pragma once

#include <cstdint>
#include <string>

// SOAP Browse requests as a control point sends them, and one client that
// asks them on a kept-alive connection and times the answers.
//
// Thread-safety: a BrowseClient belongs to one thread.
namespace kivo::bench {

// The whole HTTP request of a Browse (POST to controlPath).
std::string BrowseRequest(const std::string& controlPath, const std::string& objectId,
                          const std::string& flag, uint32_t start, uint32_t count,
                          const std::string& sort);

// The body alone, for tools that add their own request line and headers.
std::string BrowseBody(const std::string& objectId, const std::string& flag, uint32_t start,
                       uint32_t count, const std::string& sort);

struct BrowseAnswer {
    bool ok = false;   // a 200 answer with a whole envelope
    std::string text;  // the answer as received (headers, chunks)
    std::string body;  // its body, the chunks joined
    long numberReturned = -1;
    long totalMatches = -1;
};

class BrowseClient {
  public:
    explicit BrowseClient(uint16_t port);
    ~BrowseClient();
    BrowseClient(const BrowseClient&) = delete;
    BrowseClient& operator=(const BrowseClient&) = delete;

    // Sends the request and reads its answer; reconnects when the server
    // closed the connection after the last answer.
    BrowseAnswer Ask(const std::string& request);

  private:
    bool Connect();
    uint16_t port_;
    int fd_ = -1;
};

// The first `id="..."` of an object in an answer's Result (escaped once);
// empty when there is none.
std::string FirstObjectId(const std::string& answer);

}  // namespace kivo::bench
