#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The file reader of a streaming directory: one thread that reads file blocks
// in the order they were asked for and runs each read's completion on itself,
// so the chain thread never waits for the disk.
//
// Threading rules: ReadAsync from any thread (also from inside a completion).
// Completions run on the reader thread, one at a time. Destroying the reader
// (or Stop) ends the thread after the completion in hand; reads still queued
// are dropped without their completion, which releases what it captured.
namespace kivo::http {

class FileReader {
  public:
    // Receives the number of bytes read: 0 at the end of the file, -1 when the
    // read failed.
    using Completion = std::function<void(ssize_t bytesRead)>;

    FileReader();
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Queues a read of `length` bytes at `offset` of `fd` into `buffer`. The
    // caller keeps fd and buffer valid until the completion ran or was dropped
    // (a completion that captures their owner does that). Ignored after Stop.
    void ReadAsync(int fd, int64_t offset, char* buffer, size_t length, Completion completion);

    // Ends the thread and drops the queued reads. Not from a completion.
    void Stop();

  private:
    struct Request {
        int fd = -1;
        int64_t offset = 0;
        char* buffer = nullptr;
        size_t length = 0;
        Completion completion;
    };
    void Run();

    std::mutex mutex_;  // guards queue_ and stop_
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kivo::http
