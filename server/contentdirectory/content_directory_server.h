#pragma once

// The content directory of the device: the answers of both services'
// actions, the Browse queue with its query worker ("kivo-query"), and the
// UPnP thread ("kivo-upnp") that runs the event chain with the device stack.
//
// Creating the server starts the query worker, which starts the UPnP thread;
// the UPnP thread creates the device stack, the ServiceState, the rescan
// timer's list and the address monitor, installs the action handlers (the
// Browse enqueue entry) and runs the chain. The constructor returns once
// that is done, or once the UPnP thread has failed, or after
// Options::startWait at the latest (traced); WebServer() then answers
// nullptr and the device does not exist.
//
// While the device is up, what the catalog gathers as changed is published as
// the update ids (UpdateCounters) at most once per moderation interval, with
// the moderated event of SystemUpdateID and ContainerUpdateIDs.
//
// Stop: the worker finishes the query in hand, the chain ends (the device
// says byebye), queries still queued are dropped unanswered, and the worker
// releases the semaphore given at creation as its last act.
//
// Thread-safety: construct, Stop and destroy on one thread (the media server
// object's). RegisterProducer, WebServer and Device may be
// called from any thread. The action handlers run on the chain thread;
// Handle_OnQuery runs on the query worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/semaphore.h"
#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/browse_window.h"
#include "server/contentdirectory/query_queue.h"
#include "server/contentdirectory/resource_producer.h"
#include "server/contentdirectory/service_state.h"
#include "server/contentdirectory/update_counters.h"
#include "server/upnp/device_stack.h"

namespace kivo::contentdirectory {

class ContentDirectoryServer {
  public:
    struct Options {
        // Passed to the device stack (tests shorten its timers).
        upnp::DeviceStackOptions device;
        // Length of one second of the rescan timer.
        std::chrono::milliseconds rescanTimerUnit{1000};
        // Given the chain's rescan timer list (one second of it is
        // rescanTimerUnit) on the UPnP thread before the chain runs, and
        // nullptr after the chain has ended, before the list is destroyed.
        // Empty: the list is kept by nobody.
        std::function<void(net::NetLifetime* timerList)> rescanTimerList;
        // How long creation waits for the UPnP thread's initialisation.
        std::chrono::milliseconds startWait{10000};
        // Brings up the socket layer on the UPnP thread; false is a failure
        // that leaves the server without a device. Empty: nothing to do.
        std::function<bool()> startNetworking;
    };

    // `queryWorkerDone` is released once when the worker has ended.
    ContentDirectoryServer(catalog::CatalogStore& catalog, platform::Semaphore& queryWorkerDone);
    ContentDirectoryServer(catalog::CatalogStore& catalog, platform::Semaphore& queryWorkerDone,
                           Options options);
    ~ContentDirectoryServer();  // stops, and joins both threads
    ContentDirectoryServer(const ContentDirectoryServer&) = delete;
    ContentDirectoryServer& operator=(const ContentDirectoryServer&) = delete;

    // First free slot of the 255; false when all are taken.
    bool RegisterProducer(std::shared_ptr<const ResourceProducer> producer);

    // The web server and device of the running stack; nullptr when the UPnP
    // thread did not come up or has ended.
    net::NetWebServer* WebServer() const;
    upnp::DeviceStack* Device() const;

    void Stop();

    // Answers one Browse or Search on its connection (query worker).
    void Handle_OnQuery(BrowseQuery& query);

    // The action handlers (chain thread).
    void UpnpContentDirectory_Browse(net::NetWebConnection& connection, std::string_view objectId,
                                     std::string_view browseFlag, std::string_view filter,
                                     uint32_t startingIndex, uint32_t requestedCount,
                                     std::string_view sortCriteria);
    void UpnpContentDirectory_Search(net::NetWebConnection& connection,
                                     std::string_view containerId, std::string_view searchCriteria,
                                     std::string_view filter, uint32_t startingIndex,
                                     uint32_t requestedCount, std::string_view sortCriteria);
    void UpnpContentDirectory_GetSortCapabilities(net::NetWebConnection& connection);
    void UpnpContentDirectory_GetSearchCapabilities(net::NetWebConnection& connection);
    void UpnpContentDirectory_GetSystemUpdateID(net::NetWebConnection& connection);
    void UpnpConnectionManager_GetProtocolInfo(net::NetWebConnection& connection);
    void UpnpConnectionManager_GetCurrentConnectionIDs(net::NetWebConnection& connection);
    void UpnpConnectionManager_GetCurrentConnectionInfo(net::NetWebConnection& connection,
                                                        int32_t connectionId);

  private:
    enum class UpnpState { Starting, Up, Failed, Ended };

    struct UpnpStack;

    void QueryWorker();
    // The UPnP thread: brings the device up, runs its chain until Stop, takes
    // it down.
    void UpnpThread();
    // Creates the chain, the device stack with its service state, the timer
    // lists and the address monitor, installs the action handlers and the
    // catalog's change listener, and publishes the state (Up or Failed).
    void BringUp(UpnpStack& stack, const std::string& udn);
    // After the chain has ended: the listener, the monitor and the timer list
    // go, the state says Ended, and the stack is destroyed in reverse order.
    void TearDown(UpnpStack& stack);
    // The handlers of both services' actions (content_directory_actions.cpp).
    void InstallActionHandlers(upnp::DeviceStack& device);
    // Queues a Browse or Search with the service's addresses (chain thread).
    void Enqueue(net::NetWebConnection& connection, std::unique_ptr<BrowseQuery> query);
    // Sends the answer of a query, `write` producing its objects, or the
    // fault of the error it ends with (query worker).
    void Answer(BrowseQuery& query, std::string_view action,
                const std::function<BrowseOutcome(const BrowseAnswerSink&)>& write);

    catalog::CatalogStore& catalog_;
    platform::Semaphore& queryWorkerDone_;
    const Options options_;
    ResourceProducerTable producers_;
    BrowseCountCache counts_;
    UpdateCounters updates_;
    QueryQueue queue_;

    // The start gate orders the UPnP thread's initialisation after the
    // worker's queue; the end signal orders the worker's end after the UPnP
    // thread's.
    platform::Semaphore startGate_{1, 64};
    platform::Semaphore endSignal_{0, 64};
    std::atomic<bool> running_{false};  // the worker serves while set

    mutable std::mutex stateMutex_;  // guards everything up to stateChanged_
    UpnpState upnpState_ = UpnpState::Starting;
    net::NetChain* chain_ = nullptr;
    upnp::DeviceStack* device_ = nullptr;
    ServiceState* service_ = nullptr;
    bool stopRequested_ = false;
    bool workerLoopLeft_ = false;
    std::condition_variable stateChanged_;

    bool stopped_ = false;    // owner's thread only
    std::thread upnpThread_;  // started by the worker; joined by the destructor
    std::thread worker_;
};

}  // namespace kivo::contentdirectory
