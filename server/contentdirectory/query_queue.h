#pragma once

// The Browse and Search requests waiting for the query worker, answered one
// at a time in arrival order.
//
// Thread-safety: Push (the chain thread), Pop and Clear (the worker) may run
// at the same time; the queue's lock guards the list.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/semaphore.h"
#include "server/contentdirectory/didl_lite.h"
#include "server/contentdirectory/object_id.h"
#include "server/net/web_server.h"

namespace kivo::contentdirectory {

// One Browse or Search request, owned by the queue until the worker takes it.
struct BrowseQuery {
    BrowseKind kind = BrowseKind::Metadata;
    net::NetConnectionRef connection;  // the answer is written here
    std::string objectId;              // entity references replaced; a Search's ContainerID
    std::optional<std::string> searchCriteria;  // set for a Search
    std::string filter;
    uint32_t startingIndex = 0;
    uint32_t requestedCount = 0;  // 0: all
    std::string sortCriteria;
    Ipv4Address requestAddress = 0;      // local address of the connection
    std::vector<Ipv4Address> addresses;  // the service's list, requestAddress first
};

class QueryQueue {
  public:
    // Appends the query; when the queue was empty, releases the wake-up
    // semaphore once.
    void Push(std::unique_ptr<BrowseQuery> query);
    // The oldest query, or nullptr when the queue is empty.
    std::unique_ptr<BrowseQuery> Pop();
    // Drops every query still queued, unanswered.
    void Clear();

    // The worker waits here when the queue is empty (initial 1, maximum 64:
    // surplus releases only cause an extra empty pass).
    platform::Semaphore wakeUp{1, 64};

  private:
    std::mutex mutex_;  // guards queries_
    std::deque<std::unique_ptr<BrowseQuery>> queries_;
};

}  // namespace kivo::contentdirectory
