#include "server/net/send_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace kivo::net {

NetSendPool::NetSendPool(size_t threads) : most_(std::max<size_t>(1, threads)) {}

NetSendPool::~NetSendPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
}

bool NetSendPool::Post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stop_) {
        return false;
    }
    jobs_.push_back(std::move(job));
    // A new thread only when the free ones are fewer than the jobs waiting: a
    // single stream keeps using one thread.
    if (jobs_.size() > idle_ && threads_.size() < most_) {
        try {
            threads_.emplace_back([this] { Work(); });
            return true;
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                jobs_.pop_back();
                return false;
            }
            // The threads there are take it in turn.
        }
    }
    wake_.notify_one();
    return true;
}

void NetSendPool::Work() {
    pthread_setname_np(pthread_self(), "kivo-send");
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) {
            return;  // stopping, and every posted job has run
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; a stray exception must not end
            // the thread the other streams need.
        }
        lock.lock();
    }
}

}  // namespace kivo::net
