// Soak: the real server under a household's load and a few misbehaving peers
// for a long while (15 minutes; --minutes N for another length).
//
//   - 4 browsing clients walk the whole container tree with SOAP Browse
//     (pages of 50, keep-alive), over and over;
//   - 2 streams ask for 1 MiB ranges at random places of two large files;
//   - 5 stalled clients each send a GET of a large file and never read; a
//     connection the server has closed is replaced by a new stalled one;
//   - a probe asks for the device description (GET /) once a second;
//   - a folder under the share changes all the time (files added, rewritten,
//     deleted), and ForceUpdate is called once a minute.
//
// Prints, each minute, the answers and their slowest times per kind, the
// server's resident memory, open descriptors and threads; at the end the
// distribution of answer times (the slowest must stay under 1 s) and the
// growth of resident memory between the second minute and the last (must
// stay flat).
//
// The program moves itself into a network namespace of its own before it
// starts anything (it must run as root): the server, the bus and every client
// live there and nothing reaches the machine's network.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/config_client.h"
#include "common/bstr_text.h"
#include "tests/support/media_files.h"
#include "tests/support/netns.h"
#include "tests/support/server_harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = kivo::test::kTestAddress;
// Four walkers and two streams each run on a thread of their own, while the five stalled
// connections share one. kStreams is also the number of large files that MakeLibrary writes and
// whose paths main looks up, so stream i reads file i + 1.
constexpr int kBrowsers = 4;
constexpr int kStreams = 2;
constexpr int kStalled = 5;
constexpr int kPage = 50;
// 1 << 20 = 1048576 bytes. The large files must be longer than this, because Stream takes a random
// number modulo the file size minus kRange.
constexpr int64_t kRange = 1 << 20;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// ---------------------------------------------------------------- network

int Connect(uint16_t port) {
    // Returns a connected blocking socket that the caller must close, or -1 with nothing left
    // open. Stalled opens its sockets itself, as it has to set an option between socket() and
    // connect().
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, kAddress, &to.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

bool SendAll(int fd, const std::string& data) {
    // send() may take only part of the data, so the loop goes on from the first byte not yet
    // taken. MSG_NOSIGNAL turns a write to a closed connection into an error return, where the
    // default would be a SIGPIPE.
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A keep-alive HTTP client that reads whole answers (Content-Length or
// chunked), reconnecting when the server has closed the connection.
class HttpClient {
  public:
    explicit HttpClient(uint16_t port) : port_(port) {}
    ~HttpClient() { Close(); }

    struct Answer {
        // True only once the whole answer has been read. It says nothing about the HTTP status,
        // which callers check for themselves.
        bool ok = false;
        int status = 0;
        std::string head;
        std::string body;
        // Counted from after the connection is made, so it leaves out connection time. Callers
        // that take their own time around Exchange include it.
        Clock::duration firstByte{};  // request sent -> first byte of the answer
    };

    // Sends one request and reads its answer over the connection kept in fd_, opening one when
    // there is none. The limit applies to each attempt and starts when that attempt begins to
    // send. On failure the connection is dropped, so the next call starts on a new one, and ok
    // stays false even if the head or part of the body was filled in.
    Answer Exchange(const std::string& request, std::chrono::seconds limit = 20s) {
        Answer answer;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && (fd_ = Connect(port_)) < 0)
                return answer;
            // Leftover bytes of an earlier answer would be taken for the start of this one. An
            // empty buffer after a failure also shows that no byte of this answer arrived, which
            // the retry below depends on.
            buffer_.clear();
            const auto sent = Clock::now();
            if (!SendAll(fd_, request) || !ReadAnswer(answer, sent, sent + limit)) {
                // Once a part of the answer has come, the request is not repeated: the failure
                // goes back to the caller and is counted. The second attempt is the last in either
                // case.
                const bool nothing = buffer_.empty();
                Close();
                // A kept-alive connection the server closed between requests
                // (its idle limit): ask again on a new one.
                if (nothing && attempt == 0)
                    continue;
                return answer;
            }
            answer.ok = true;
            // The server is about to close this connection. Dropping it now saves the next request
            // from being sent into a dead one and using up its retry.
            if (answer.head.find("\r\nConnection: close") != std::string::npos ||
                answer.head.find("\r\nCONNECTION: close") != std::string::npos)
                Close();
            return answer;
        }
        return answer;
    }

    // May be called again on a closed client: fd_ goes back to -1, so a descriptor number that has
    // since been reused elsewhere is not closed by mistake.
    void Close() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    // Waits for more bytes and appends what one recv() gives, up to 64 KiB. Returns false at the
    // deadline, on an error, and when the peer has closed (recv() gives 0). Callers loop until the
    // buffer holds what they need, each time with the same deadline, so a slow trickle of bytes
    // does not extend the limit.
    bool Fill(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The rest is cut to whole milliseconds, so less than 1 ms left counts as expired. The
        // test also keeps a negative number from poll(), which would take it as no time limit.
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char block[65536];
        const ssize_t n = recv(fd_, block, sizeof block, 0);
        if (n <= 0)
            return false;
        buffer_.append(block, static_cast<size_t>(n));
        return true;
    }

    // Parses from the front of buffer_, which Exchange has just cleared, and calls Fill whenever
    // the next piece is incomplete. Offsets into buffer_ stay valid meanwhile, because Fill only
    // appends. A chunked body is joined in answer.body without its size lines; otherwise
    // Content-Length decides how much is read.
    bool ReadAnswer(Answer& answer, Clock::time_point sent, Clock::time_point deadline) {
        size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(deadline))
                return false;
            // Set by the first successful Fill only; the zero duration means not yet set.
            if (answer.firstByte == Clock::duration{})
                answer.firstByte = Clock::now() - sent;
        }
        // The + 2 keeps the line end of the last header. Each header line then stands between two
        // line ends, and a search for a name with "\r\n" in front matches only at the start of a
        // line.
        answer.head = buffer_.substr(0, headEnd + 2);
        // "HTTP/1.1 " is 9 characters long, so the status digits start at offset 9.
        answer.status = std::atoi(answer.head.c_str() + 9);
        // Header names are case-insensitive in HTTP, so the framing headers are looked up in a
        // lower-case copy, while answer.head keeps the server's spelling.
        std::string lower = answer.head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        size_t at = headEnd + 4;
        if (lower.find("transfer-encoding: chunked") != std::string::npos) {
            for (;;) {
                size_t lineEnd;
                while ((lineEnd = buffer_.find("\r\n", at)) == std::string::npos)
                    if (!Fill(deadline))
                        return false;
                // Chunk sizes are hexadecimal; strtoul stops at the line end or at a chunk
                // extension's semicolon.
                const size_t size = std::strtoul(buffer_.c_str() + at, nullptr, 16);
                // Waits for the size line, the data and the line end after the data. For
                // "5\r\nhello\r\n0\r\n\r\n" with at = 0, lineEnd is 1 and 1 + 2 + 5 + 2 = 10 bytes
                // are needed. at then becomes 10, where the size is 0; the last chunk needs 11 + 2
                // + 0 + 2 = 15 bytes, which takes in the final empty line.
                while (buffer_.size() < lineEnd + 2 + size + 2)
                    if (!Fill(deadline))
                        return false;
                answer.body.append(buffer_, lineEnd + 2, size);
                at = lineEnd + 2 + size + 2;
                if (size == 0)
                    return true;
            }
        }
        const size_t field = lower.find("\r\ncontent-length:");
        // "\r\ncontent-length:" is 17 characters long, and strtoull skips the blank after it. An
        // answer without the header is taken to have an empty body.
        const size_t length =
            field == std::string::npos ? 0 : std::strtoull(lower.c_str() + field + 17, nullptr, 10);
        while (buffer_.size() < at + length)
            if (!Fill(deadline))
                return false;
        answer.body = buffer_.substr(at, length);
        return true;
    }

    uint16_t port_;
    int fd_ = -1;
    // Raw bytes of the answer being read, head and body together.
    std::string buffer_;
};

std::string Unescape(std::string text) {
    // "&amp;" must come last. The text "&amp;lt;" stands for a literal "&lt;"; were the ampersand
    // decoded first, the "&lt;" pass would turn it into "<" and damage the inner XML.
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : kEntities) {
        // Moving past the replacement means each place is decoded once: "&amp;amp;" becomes
        // "&amp;" and not "&".
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += std::strlen(to))
            text.replace(at, std::strlen(from), to);
    }
    return text;
}

// Asks for up to kPage children of container `id`, from index `start`. The DIDL-Lite list comes
// back as escaped text inside the Result element, so callers apply Element first and Unescape
// second; the other way round, the tags of the list would mix with those of the envelope.
std::string BrowseRequest(const std::string& id, int start) {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
        "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
        id +
        "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex>" +
        std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(kPage) +
        "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    return std::string("POST /MediaServer_ContentDirectory/control HTTP/1.1\r\nHOST: ") + kAddress +
           "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: "
           "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The text of <tag>...</tag> in an answer, or empty.
std::string Element(const std::string& text, const std::string& tag) {
    // Matches only a tag without attributes, and takes the first opening and the first closing
    // tag, so it does not handle nested elements of one name. For "<id>7</id>" begin is 0 and end
    // is 5, which gives substr(4, 1) = "7". Numeric callers pass the result to atoi, where an
    // absent element reads as 0.
    const size_t begin = text.find("<" + tag + ">");
    const size_t end = text.find("</" + tag + ">");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return {};
    return text.substr(begin + tag.size() + 2, end - begin - tag.size() - 2);
}

// Every value of `attribute` on elements named `element` in a DIDL-Lite text.
std::vector<std::string> Attributes(const std::string& didl, const std::string& element,
                                    const std::string& attribute) {
    // The blank after the element name keeps longer names with the same beginning from matching,
    // and the blank before the attribute does the same for names that merely end in it.
    std::vector<std::string> values;
    for (size_t at = 0; (at = didl.find("<" + element + " ", at)) != std::string::npos; ++at) {
        const size_t close = didl.find('>', at);
        const size_t name = didl.find(" " + attribute + "=\"", at);
        // The attribute search runs on to the end of the text, so a hit beyond this tag's '>'
        // belongs to a later element. Elements without the attribute add nothing, and the result
        // can be shorter than the number of elements.
        if (name == std::string::npos || name > close)
            continue;
        // The 3 covers the blank, the equals sign and the opening quote.
        const size_t begin = name + attribute.size() + 3;
        values.push_back(didl.substr(begin, didl.find('"', begin) - begin));
    }
    return values;
}

// ---------------------------------------------------------------- figures

enum Kind { kBrowse, kStreamHead, kStreamRange, kDescription, kForceUpdate, kKinds };
const char* const kKindNames[kKinds] = {"Browse (SOAP)", "stream: header", "stream: 1 MiB range",
                                        "GET / (description)", "ForceUpdate (bus)"};

// Collects results from the load threads and from main under one mutex. Each time is stored twice,
// once for the whole run and once for the current minute. Failures are only counted, so a request
// that failed after a long wait shows up in the failed totals and not among the slowest times.
class Figures {
  public:
    void Add(Kind kind, double ms) {
        std::lock_guard lock(mutex_);
        all_[kind].push_back(ms);
        minute_[kind].push_back(ms);
    }
    void Failed(Kind kind) {
        std::lock_guard lock(mutex_);
        ++failed_[kind];
        ++minuteFailed_[kind];
    }
    // Counts events that are neither a timed answer nor a failure, by their text;
    // PrintDistribution lists them at the end.
    void Note(const std::string& what) {
        std::lock_guard lock(mutex_);
        ++notes_[what];
    }

    // The minute's count and slowest answer of each kind; the minute starts over.
    std::string TakeMinute() {
        std::lock_guard lock(mutex_);
        std::string line;
        char cell[64];
        for (int k = 0; k < kKinds; ++k) {
            const auto& v = minute_[k];
            const double max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
            // The "!" marks a kind that had a failure in this minute. The slowest time beside it
            // comes from answers that succeeded.
            std::snprintf(cell, sizeof cell, " %6zu %7.1f%s", v.size(), max,
                          minuteFailed_[k] ? "!" : " ");
            line += cell;
            minute_[k].clear();
            minuteFailed_[k] = 0;
        }
        return line;
    }

    void PrintDistribution() {
        std::lock_guard lock(mutex_);
        std::printf("\n%-22s %8s %6s %8s %8s %8s %8s %8s %8s\n", "answer times (ms)", "answers",
                    "failed", "median", "p90", "p99", "p99.9", "max", "over 1 s");
        for (int k = 0; k < kKinds; ++k) {
            // A copy, so that sorting leaves the recorded order in all_ alone.
            auto v = all_[k];
            std::sort(v.begin(), v.end());
            // The value at index q * n, rounded down and held to the last element. With 10 answers
            // the median is index 5, the sixth smallest, and p99.9 is index 9, the slowest; the
            // high percentiles mean little until there are many answers.
            auto at = [&](double q) {
                return v.empty() ? 0.0
                                 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
            };
            const auto over =
                std::count_if(v.begin(), v.end(), [](double ms) { return ms >= 1000; });
            std::printf("%-22s %8zu %6d %8.2f %8.2f %8.2f %8.2f %8.1f %8ld\n", kKindNames[k],
                        v.size(), failed_[k], at(0.5), at(0.9), at(0.99), at(0.999),
                        v.empty() ? 0.0 : v.back(), static_cast<long>(over));
        }
        for (const auto& [what, count] : notes_)
            std::printf("%s: %d\n", what.c_str(), count);
    }

    // Slowest successful answer of every kind over the whole run, or 0 if there was none.
    double Max() {
        std::lock_guard lock(mutex_);
        double max = 0;
        for (int k = 0; k < kKinds; ++k)
            for (double ms : all_[k])
                max = std::max(max, ms);
        return max;
    }
    int FailedTotal() {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (int k = 0; k < kKinds; ++k)
            total += failed_[k];
        return total;
    }

  private:
    std::mutex mutex_;  // guards everything below
    std::vector<double> all_[kKinds];
    std::vector<double> minute_[kKinds];
    int failed_[kKinds] = {};
    int minuteFailed_[kKinds] = {};
    std::map<std::string, int> notes_;
};

// -1 stands for a figure that could not be read; main takes a negative rssKiB to mean that the
// server is gone.
struct ProcessFigures {
    long rssKiB = -1;
    int fds = -1;
    int threads = -1;
};

// Reads the figures from /proc. If the process no longer exists the status file does not open, and
// rssKiB and threads keep their -1. The kernel gives VmRSS in units of 1024 bytes, so no
// conversion is needed.
ProcessFigures Sample(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            figures.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0)
            figures.threads = std::atoi(line.c_str() + 8);
    }
    // With the error code, a missing or vanishing process ends the count early instead of
    // throwing.
    std::error_code error;
    figures.fds = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++figures.fds;
    return figures;
}

// ---------------------------------------------------------------- the load

std::atomic<bool> stopping{false};

// Runs on its own thread with its own connection and walks the tree until told to stop. The seeds
// are fixed numbers, so the shuffling does not depend on the clock. Children found are queued
// behind the containers already waiting, which makes the walk breadth first.
void Browser(uint16_t port, Figures& figures, unsigned seed, std::atomic<long>& walks) {
    HttpClient client(port);
    std::mt19937 random(seed);
    while (!stopping) {
        // One walk over the whole tree, breadth first, children in a random
        // order so the clients are in different places.
        std::deque<std::string> containers{"0"};
        while (!containers.empty() && !stopping) {
            const std::string id = containers.front();
            containers.pop_front();
            std::vector<std::string> found;
            for (int start = 0; !stopping;) {
                const auto begin = Clock::now();
                const HttpClient::Answer answer = client.Exchange(BrowseRequest(id, start));
                // A failed page ends this container, but the children from its earlier pages are
                // still walked. The pause keeps a refusing server from being asked in a tight
                // loop.
                if (!answer.ok || answer.status != 200) {
                    figures.Failed(kBrowse);
                    std::this_thread::sleep_for(100ms);
                    break;
                }
                figures.Add(kBrowse, Ms(Clock::now() - begin));
                const std::string didl = Unescape(Element(answer.body, "Result"));
                for (const std::string& child : Attributes(didl, "container", "id"))
                    found.push_back(child);
                const int returned = std::atoi(Element(answer.body, "NumberReturned").c_str());
                const int total = std::atoi(Element(answer.body, "TotalMatches").c_str());
                // Advances by what the server really returned. With 120 children the pages start
                // at 0, 50 and 100, and the third brings start to 120, which ends the loop. The
                // test for 0 prevents an endless loop if the list shrinks during the walk, as the
                // changing folder can make it do.
                start += returned;
                if (returned == 0 || start >= total)
                    break;
            }
            std::shuffle(found.begin(), found.end(), random);
            containers.insert(containers.end(), found.begin(), found.end());
        }
        ++walks;
    }
}

// The path part of a media URL.
std::string PathOf(const std::string& url) {
    // Steps over the "//" of the scheme first, so that the slash found is the one that starts the
    // path. A URL with only a host gives "/".
    const size_t host = url.find("//");
    const size_t path = url.find('/', host == std::string::npos ? 0 : host + 2);
    return path == std::string::npos ? "/" : url.substr(path);
}

// The media URLs of the items titled `title` under container `id`.
std::string FindMediaPath(uint16_t port, const std::string& id, const std::string& title) {
    // Pages through the container and returns the path from the first res element of the first
    // item with this title. Empty if the request fails or the pages run out; an error answer has
    // no NumberReturned, which reads as 0 and ends the search too.
    HttpClient client(port);
    for (int start = 0;; start += kPage) {
        const HttpClient::Answer answer = client.Exchange(BrowseRequest(id, start));
        if (!answer.ok)
            return {};
        const std::string didl = Unescape(Element(answer.body, "Result"));
        for (size_t at = 0; (at = didl.find("<item ", at)) != std::string::npos; ++at) {
            const size_t end = didl.find("</item>", at);
            const std::string item = didl.substr(at, end - at);
            if (Element(item, "dc:title") != title)
                continue;
            // Element cannot be used here because the res tag carries attributes; the URL is the
            // text between its '>' and the closing tag. If there is no res element, the searches
            // that follow also give npos and the item is passed over.
            const size_t res = item.find("<res ");
            const size_t open = item.find('>', res);
            const size_t close = item.find("</res>", open);
            if (res != std::string::npos && close != std::string::npos)
                return PathOf(item.substr(open + 1, close - open - 1));
        }
        if (std::atoi(Element(answer.body, "NumberReturned").c_str()) == 0)
            return {};
    }
}

void Stream(uint16_t port, const std::string& path, int64_t size, Figures& figures, unsigned seed,
            std::atomic<int64_t>& bytes) {
    HttpClient client(port);
    std::mt19937_64 random(seed);
    while (!stopping) {
        // first lies between 0 and size - kRange - 1, so the whole range fits inside the file.
        // Range ends are inclusive: from first = 0 the request is for bytes 0-1048575, which is
        // exactly 1 MiB.
        const int64_t first = static_cast<int64_t>(random() % static_cast<uint64_t>(size - kRange));
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + kAddress +
                                    "\r\nRange: bytes=" + std::to_string(first) + "-" +
                                    std::to_string(first + kRange - 1) + "\r\n\r\n";
        const auto begin = Clock::now();
        const HttpClient::Answer answer = client.Exchange(request);
        // Only a 206 with the full length counts. A server that ignored the Range header would
        // answer 200 with the whole file, and that is a failure here.
        if (!answer.ok || answer.status != 206 ||
            static_cast<int64_t>(answer.body.size()) != kRange) {
            figures.Failed(kStreamRange);
            std::this_thread::sleep_for(100ms);
            continue;
        }
        figures.Add(kStreamHead, Ms(answer.firstByte));
        figures.Add(kStreamRange, Ms(Clock::now() - begin));
        bytes += kRange;
        // A player's pace: a few ranges a second.
        std::this_thread::sleep_for(200ms);
    }
}

// Holds kStalled connections that asked for a whole large file and never
// read. The client side cannot see the server give up on such a connection
// (the server's close waits behind the unread data), so each is replaced by a
// new one every 45 s, past the server's 30 s bound: kStalled stalled peers at
// all times, as players that hang and retry.
void Stalled(uint16_t port, const std::string& path, Figures& figures) {
    std::vector<int> fds(kStalled, -1);
    std::vector<Clock::time_point> opened(kStalled);
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + std::string(kAddress) + "\r\n\r\n";
    for (int i = 0; i < kStalled; ++i)
        opened[i] = Clock::now() - 45s + i * 9s;  // staggered
    while (!stopping) {
        for (int i = 0; i < kStalled; ++i) {
            if (Clock::now() - opened[i] < 45s)
                continue;
            if (fds[i] >= 0)
                close(fds[i]);
            opened[i] = Clock::now();
            fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 4096;
            // Set before connect(), because the receive window is negotiated from it. With so
            // little room on this side, the server's sends stop after a small part of the file.
            setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, kAddress, &to.sin_addr);
            // An attempt that fails is missing from the count but is not entered as a failure; its
            // slot waits for the next turn, 45 s later.
            if (connect(fds[i], reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                SendAll(fds[i], request))
                figures.Note("stalled connections opened");
        }
        std::this_thread::sleep_for(250ms);
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

// The server's TCP connections on its port, by state: established ones, and
// those it has closed whose last bytes are still queued (a stalled peer's).
std::pair<int, int> ServerConnections(uint16_t port) {
    // This table lists the IPv4 sockets of the network namespace the program is in, so connections
    // elsewhere on the machine do not appear. Its first line holds the column titles.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int established = 0, closing = 0;
    char local[64], remote[64];
    unsigned state = 0;
    while (std::getline(table, line)) {
        // Addresses, ports and states are all hexadecimal. The row number is read but not stored,
        // so three fields make a complete row.
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3)
            continue;
        const char* colon = std::strchr(local, ':');
        // The clients' ends of the same connections are in the table too, with the server's port
        // as the remote one. Comparing the local port keeps the server's end only. Port 8200, for
        // example, appears as 2008.
        if (colon == nullptr || std::strtoul(colon + 1, nullptr, 16) != port)
            continue;
        established += state == 1 ? 1 : 0;  // TCP_ESTABLISHED
        closing += state == 4 ? 1 : 0;      // TCP_FIN_WAIT1
    }
    return {established, closing};
}

void Probe(uint16_t port, Figures& figures) {
    HttpClient client(port);
    // Each probe uses a new connection, so its time includes being accepted by the server while
    // the other load is running.
    const std::string request =
        "GET / HTTP/1.1\r\nHost: " + std::string(kAddress) + "\r\nConnection: close\r\n\r\n";
    while (!stopping) {
        const auto begin = Clock::now();
        const HttpClient::Answer answer = client.Exchange(request);
        client.Close();
        if (answer.ok && answer.status == 200)
            figures.Add(kDescription, Ms(Clock::now() - begin));
        else
            figures.Failed(kDescription);
        std::this_thread::sleep_for(1s);
    }
}

// A folder whose files change all the time: one added, one rewritten and
// (past 30) the oldest deleted, four times a second.
void Changer(const fs::path& folder, std::atomic<long>& changes) {
    // Main puts this folder under the shared one, so the server has to notice it and every later
    // change on its own or through ForceUpdate.
    fs::create_directories(folder);
    std::deque<fs::path> files;
    for (long n = 0; !stopping; ++n) {
        const fs::path file = folder / ("take " + std::to_string(n) + ".mp3");
        // The length varies from 40 to 89 frames with n, so successive files differ in size as
        // well as in title.
        kivo::test::WriteBytes(file.string(),
                               kivo::test::Mp3Bytes({"Take " + std::to_string(n), "Band", "Live"},
                                                    40 + static_cast<int>(n % 50)));
        files.push_back(file);
        if (files.size() > 2) {
            // Appends to the file in the middle of the queue, which changes its size and
            // modification time. Once the folder is full, 31 files are queued at this point, index
            // 15 is touched, and the oldest file is then removed to leave 30.
            std::ofstream(files[files.size() / 2], std::ios::app) << "more";
        }
        if (files.size() > 30) {
            fs::remove(files.front());
            files.pop_front();
        }
        ++changes;
        std::this_thread::sleep_for(250ms);
    }
}

void MakeLibrary(const fs::path& root, const std::string& big, int64_t bigFrames) {
    const std::string jpeg = kivo::test::JpegBytes(640, 480, 40000);
    // 40 albums of 25 tracks make 1000 tracks. a % 10 spreads the albums over 10 artists with 4
    // each: Artist 0 gets albums 0, 10, 20 and 30.
    for (int a = 0; a < 40; ++a) {
        const fs::path album =
            root / ("Artist " + std::to_string(a % 10)) / ("Album " + std::to_string(a));
        fs::create_directories(album);
        for (int t = 0; t < 25; ++t) {
            kivo::test::WriteBytes((album / ("Track " + std::to_string(t) + ".mp3")).string(),
                                   kivo::test::Mp3Bytes({"Track " + std::to_string(t),
                                                         "Artist " + std::to_string(a % 10),
                                                         "Album " + std::to_string(a)},
                                                        200));
        }
        kivo::test::WriteBytes((album / "cover.jpg").string(), jpeg);
    }
    fs::create_directories(root / big);
    for (int i = 1; i <= kStreams; ++i)
        kivo::test::WriteBytes((root / big / ("big" + std::to_string(i) + ".mp3")).string(),
                               kivo::test::Mp3Bytes({"big" + std::to_string(i), "Soak", "Soak"},
                                                    static_cast<int>(bigFrames)));
    // A library already on disk: settled, as a household's would be.
    const auto past = fs::file_time_type::clock::now() - 10min;
    // Runs after all the writing, because adding a file to a folder renews the folder's own
    // modification time. The iterator does not yield the root itself, which is why it is set
    // separately below.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::last_write_time(entry.path(), past);
    fs::last_write_time(root, past);
}

uint16_t PortOf(const std::string& url) {
    // Needs a URL with an explicit port: the last colon is then the one before the port, and atoi
    // stops at the slash after it.
    const size_t colon = url.rfind(':');
    return static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
}

}  // namespace

// Sets up the library and the server, waits for the first pass, finds the large files through
// Browse, then starts the load threads and reports once a minute until the time is up. After that
// it stops and joins the threads, prints the totals and ends the server. Exit code 0 means the
// slowest answer, the failure count and the server's survival were all in order, 1 a failed run or
// setup, 2 wrong arguments.
int main(int argc, char** argv) {
    double minutes = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc)
            minutes = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--minutes N]   (default 15)\n", argv[0]);
            return 2;
        }
    }
    if (!kivo::test::EnterTestNamespace("soak"))
        return 1;
    // Writing to a pipe or socket whose other end is gone then returns an error instead of ending
    // the program in the middle of the run.
    signal(SIGPIPE, SIG_IGN);

    // The shipped program, waits and all: a soak measures what users run.
    kivo::test::ServerHarness harness(kivo::test::ServerBuild::Shipped);
    const fs::path media = fs::path(harness.Home()).parent_path() / "media";
    constexpr int64_t kBigFrames = 160000;  // about 64 MiB each
    // 160000 * 417 = 66720000 bytes; the shift drops the fraction and prints 63.
    std::printf("soak: making the library (1000 tracks, 40 covers, %d files of %lld MiB)...\n",
                kStreams, static_cast<long long>(kBigFrames * 417 >> 20));
    std::fflush(stdout);
    MakeLibrary(media, "Big", kBigFrames);
    // Used for both streams: the files are made with the same frame count, and their titles have
    // the same length.
    const int64_t bigSize = static_cast<int64_t>(fs::file_size(media / "Big" / "big1.mp3"));

    const pid_t server = harness.Spawn({});
    const kivo::client::BusChoice bus{harness.BusAddress()};
    std::unique_ptr<kivo::client::ConfigClient> config;
    // The constructor throws while the server is not yet on the bus, so it is tried up to 200
    // times with 100 ms between tries, about 20 s.
    for (int i = 0; i < 200 && !config; ++i) {
        try {
            config = std::make_unique<kivo::client::ConfigClient>(bus);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    if (!config) {
        std::fprintf(stderr, "soak: the server did not come up on its bus\n");
        return 1;
    }
    config->AddSharedFolder(kivo::common::WidenBytes(media.string()));
    kivo::client::ServerStatus status = config->GetStatus();
    // Waits up to about two minutes for the pass to end and a device URL to appear. Only the
    // missing URL is fatal; if a pass is still running by then, the soak goes on.
    for (int i = 0; i < 1200 && (status.passRunning || status.deviceUrls.empty()); ++i) {
        std::this_thread::sleep_for(100ms);
        status = config->GetStatus();
    }
    if (status.deviceUrls.empty()) {
        std::fprintf(stderr, "soak: the server published no device URL\n");
        return 1;
    }
    const uint16_t port = PortOf(status.deviceUrls[0]);
    std::printf(
        "soak: server pid %d at %s; first pass %s in %lld ms: %lld audio, %lld image items\n",
        server, status.deviceUrls[0].c_str(), status.lastPassResult.c_str(),
        static_cast<long long>(status.lastPassLengthMs), static_cast<long long>(status.audioItems),
        static_cast<long long>(status.imageItems));

    // The big files' media URLs, through the folder view.
    std::string bigPath[kStreams];
    {
        std::deque<std::string> containers{"0"};
        HttpClient client(port);
        int visited = 0;
        // Breadth first, reading just the first page of each container and at most 200 containers.
        // It ends when big1 has been found, so a container called "Big" that does not hold it does
        // not stop the search.
        while (!containers.empty() && bigPath[0].empty() && visited++ < 200) {
            const std::string id = containers.front();
            containers.pop_front();
            const auto answer = client.Exchange(BrowseRequest(id, 0));
            const std::string didl = Unescape(Element(answer.body, "Result"));
            for (size_t at = 0; (at = didl.find("<container ", at)) != std::string::npos; ++at) {
                const size_t end = didl.find("</container>", at);
                const std::string container = didl.substr(at, end - at);
                const std::string childId = Attributes(container, "container", "id").at(0);
                if (Element(container, "dc:title") == "Big") {
                    for (int i = 0; i < kStreams; ++i)
                        bigPath[i] = FindMediaPath(port, childId, "big" + std::to_string(i + 1));
                }
                containers.push_back(childId);
            }
        }
    }
    for (const auto& path : bigPath) {
        if (path.empty()) {
            std::fprintf(stderr, "soak: the large files are not in the catalog\n");
            return 1;
        }
    }

    Figures figures;
    std::atomic<long> walks{0}, changes{0};
    std::atomic<int64_t> streamed{0};
    // These threads hold references to the figures and counters above, so main must join them
    // before it leaves this scope. Destroying a std::thread that was not joined also terminates
    // the program, so a return added before the join would do that.
    std::vector<std::thread> threads;
    for (int i = 0; i < kBrowsers; ++i)
        threads.emplace_back(Browser, port, std::ref(figures), 1000u + i, std::ref(walks));
    for (int i = 0; i < kStreams; ++i)
        threads.emplace_back(Stream, port, bigPath[i], bigSize, std::ref(figures), 2000u + i,
                             std::ref(streamed));
    // Shares its file with the first stream, so stalled and active readers are on the same file.
    threads.emplace_back(Stalled, port, bigPath[0], std::ref(figures));
    threads.emplace_back(Probe, port, std::ref(figures));
    threads.emplace_back(Changer, media / "Changing", std::ref(changes));

    std::printf(
        "\n(each kind: answers in the minute / slowest in ms, ! when one failed; conn: the "
        "server's established / closed-but-queued connections)\n");
    std::printf("%6s %-15s%-15s%-15s%-15s%-15s %8s %5s %5s %7s %6s %7s\n", "minute", "  Browse",
                "  str.head", "  str.range", "  GET /", "  ForceUpdate", "RSS KiB", "fds", "thr",
                "conn", "walks", "changes");
    std::fflush(stdout);
    std::vector<long> rss;
    const auto start = Clock::now();
    // The 60-second ratio allows fractions of a minute: --minutes 0.5 ends after 30 s.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double, std::ratio<60>>(minutes));
    long maxRss = 0;
    for (int minute = 1; Clock::now() < end; ++minute) {
        // ForceUpdate at the start of each minute, on a connection of its own.
        const auto asked = Clock::now();
        try {
            config->ForceUpdate();
            figures.Add(kForceUpdate, Ms(Clock::now() - asked));
        } catch (const std::exception& error) {
            figures.Failed(kForceUpdate);
            std::fprintf(stderr, "soak: ForceUpdate failed: %s\n", error.what());
        }
        // Counted from the common start, so a late row does not push back the ones after it. The
        // last row may be shorter: with --minutes 2.5 the third covers 30 s.
        const auto minuteEnd = std::min(end, start + minute * 60s);
        long minuteRss = 0;
        ProcessFigures last;
        while (Clock::now() < minuteEnd) {
            // Samples every 5 s, or sooner if the minute ends first. Memory is reported as the
            // highest sample of the minute, descriptors and threads as the last one.
            std::this_thread::sleep_for(std::min<Clock::duration>(5s, minuteEnd - Clock::now()));
            last = Sample(server);
            minuteRss = std::max(minuteRss, last.rssKiB);
        }
        if (last.rssKiB < 0) {
            std::fprintf(stderr, "soak: the server is gone\n");
            break;
        }
        rss.push_back(minuteRss);
        maxRss = std::max(maxRss, minuteRss);
        const auto [established, closing] = ServerConnections(port);
        // TakeMinute also clears the minute's figures, so it must be called exactly once per row.
        std::printf("%6d%s %8ld %5d %5d %3d/%-3d %6ld %7ld\n", minute, figures.TakeMinute().c_str(),
                    minuteRss, last.fds, last.threads, established, closing, walks.load(),
                    changes.load());
        std::fflush(stdout);
    }
    stopping = true;
    // After the joins nothing else writes to the figures, so the totals below agree with each
    // other.
    for (auto& thread : threads)
        thread.join();
    const bool alive = kill(server, 0) == 0;
    figures.PrintDistribution();
    std::printf("tree walks %ld, folder changes %ld, streamed %lld MiB\n", walks.load(),
                changes.load(), static_cast<long long>(streamed.load() >> 20));
    const kivo::client::ServerStatus after = config->GetStatus();
    std::printf("last pass: %s, %lld ms, %lld files seen; catalog %lld audio, %lld image items\n",
                after.lastPassResult.c_str(), static_cast<long long>(after.lastPassLengthMs),
                static_cast<long long>(after.lastPassFilesSeen),
                static_cast<long long>(after.audioItems), static_cast<long long>(after.imageItems));
    const double slowest = figures.Max();
    // Index 1 is the second minute. A run with a single row compares that row with itself and
    // shows a growth of 0.
    const long second = rss.size() > 1 ? rss[1] : (rss.empty() ? 0 : rss[0]);
    const long final = rss.empty() ? 0 : rss.back();
    std::printf("slowest answer %.1f ms (must stay under 1000): %s\n", slowest,
                slowest < 1000 ? "yes" : "NO");
    std::printf(
        "resident memory: minute 2 %ld KiB, last minute %ld KiB, highest %ld KiB "
        "(growth %+ld KiB)\n",
        second, final, maxRss, final - second);
    std::printf("failed answers %d; server %s\n", figures.FailedTotal(),
                alive ? "still running" : "GONE");
    config.reset();
    kill(server, SIGTERM);
    harness.WaitSpawned(server, 20s);
    // The growth of memory is printed for the reader to judge and does not affect the exit code. A
    // single failed answer of any kind does.
    return slowest < 1000 && alive && figures.FailedTotal() == 0 ? 0 : 1;
}
