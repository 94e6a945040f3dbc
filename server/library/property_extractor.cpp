#include "server/library/property_extractor.h"

#include <algorithm>

#include "server/metadata/metadata_extraction.h"

namespace kivo::library {

PropertyExtractor::PropertyExtractor(unsigned workers) : workerCount_(std::max(1u, workers)) {}

PropertyExtractor::~PropertyExtractor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workAvailable_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

unsigned PropertyExtractor::DefaultWorkers() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void PropertyExtractor::Submit(std::string path) {
    if (workers_.empty()) {
        for (unsigned i = 0; i < workerCount_; ++i)
            workers_.emplace_back([this] { Work(); });
    }
    auto job = std::make_shared<Job>();
    job->path = std::move(path);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    ++pending_;
    workAvailable_.notify_one();
}

bool PropertyExtractor::TryTakeOldest(Result& result) {
    std::unique_lock lock(mutex_);
    return TakeLocked(lock, false, result);
}

bool PropertyExtractor::TakeOldest(Result& result) {
    std::unique_lock lock(mutex_);
    return TakeLocked(lock, true, result);
}

bool PropertyExtractor::TakeLocked(std::unique_lock<std::mutex>& lock, bool wait, Result& result) {
    if (queue_.empty())
        return false;
    if (wait) {
        jobDone_.wait(lock, [this] { return queue_.front()->done; });
    } else if (!queue_.front()->done) {
        return false;
    }
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    --nextToStart_;  // the front job was started, since it is done
    --pending_;
    result.path = std::move(job->path);
    result.properties = std::move(job->properties);
    return true;
}

void PropertyExtractor::DiscardAll() {
    std::unique_lock lock(mutex_);
    // Jobs not started are dropped; those being read finish on their own
    // copy of the job and are then dropped as well.
    queue_.clear();
    nextToStart_ = 0;
    pending_ = 0;
}

void PropertyExtractor::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        workAvailable_.wait(lock, [this] { return stopping_ || nextToStart_ < queue_.size(); });
        if (stopping_)
            return;
        std::shared_ptr<Job> job = queue_[nextToStart_++];
        lock.unlock();
        metadata::MediaPropertySet properties = metadata::CreateMediaPropertySet(job->path);
        lock.lock();
        job->properties = std::move(properties);
        job->done = true;
        jobDone_.notify_all();
    }
}

}  // namespace kivo::library
