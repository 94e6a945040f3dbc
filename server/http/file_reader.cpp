/*
 * Runs queued file reads one after another on a single thread. ReadAsync adds at the back of the
 * queue and Run takes from the front, both under the mutex. The read and its completion run
 * without the mutex, so a completion can queue the next read.
 */
#include "server/http/file_reader.h"

#include <unistd.h>

#include <cerrno>

namespace kivo::http {

// thread_ is the last member, so everything Run touches is constructed before the thread starts.
FileReader::FileReader() : thread_([this] { Run(); }) {}

FileReader::~FileReader() {
    Stop();
}

void FileReader::ReadAsync(int fd, int64_t offset, char* buffer, size_t length,
                           Completion completion) {
    std::lock_guard lock(mutex_);
    if (stop_) {
        return;  // the completion is dropped with its captures
    }
    queue_.push_back(Request{fd, offset, buffer, length, std::move(completion)});
    wake_.notify_one();
}

void FileReader::Stop() {
    std::deque<Request> dropped;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    // The dropped completions release their captures here, outside the lock.
}

void FileReader::Run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Stopping wins over queued work: what is left stays in the queue until Stop drops it
            // after the join.
            if (stop_) {
                return;
            }
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        ssize_t n;
        do {
            n = pread(request.fd, request.buffer, request.length,
                      static_cast<off_t>(request.offset));
        } while (n < 0 && errno == EINTR);
        request.completion(n);
    }
}

}  // namespace kivo::http
