/*
 * Hands owned queries from one thread to another in arrival order, with a semaphore to wake the
 * consumer.
 */
#include "server/contentdirectory/query_queue.h"

namespace kivo::contentdirectory {

void QueryQueue::Push(std::unique_ptr<BrowseQuery> query) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = queries_.empty();
        queries_.push_back(std::move(query));
    }
    // A push onto a non-empty list releases nothing, so the worker must Pop until nullptr before
    // it waits again. The release comes after the lock is dropped, so the woken thread does not
    // run into it.
    if (wasEmpty)
        wakeUp.Release();
}

std::unique_ptr<BrowseQuery> QueryQueue::Pop() {
    std::lock_guard lock(mutex_);
    if (queries_.empty())
        return nullptr;
    std::unique_ptr<BrowseQuery> query = std::move(queries_.front());
    queries_.pop_front();
    return query;
}

// The swap lets the dropped queries be destroyed after the lock is released.
void QueryQueue::Clear() {
    std::deque<std::unique_ptr<BrowseQuery>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queries_);
    }
}

}  // namespace kivo::contentdirectory
