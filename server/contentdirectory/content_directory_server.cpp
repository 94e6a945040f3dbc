/*
 * Serves the content directory on two threads: a worker that answers queued Browse and Search
 * requests, and a UPnP thread that owns the event chain and its device. The constructor starts the
 * worker, the worker starts the UPnP thread, and the constructor waits for the outcome. Both
 * report through fields guarded by stateMutex_, while semaphores order their start and end. On
 * shutdown the worker leaves its loop first, then the chain stops and its stack is torn down, and
 * only then does the worker signal its end.
 */
#include "server/contentdirectory/content_directory_server.h"

#include <pthread.h>

#include <cerrno>
#include <string>

#include "platform/trace.h"
#include "server/contentdirectory/dlna_delivery.h"
#include "server/contentdirectory/search_answer.h"
#include "server/net/lifetime_monitor.h"
#include "server/net/local_addresses.h"
#include "server/upnp/address_monitor.h"

namespace kivo::contentdirectory {
namespace {

constexpr const char* kFriendlyNamePrefix = "Kivo Media Server";
constexpr const char* kSerialNumber = "0000001";
constexpr int kNotifyInterval = 1800;
constexpr size_t kFriendlyNameSize = 100;

}  // namespace

// What the UPnP thread brings up, owns while its chain runs and takes down.
struct ContentDirectoryServer::UpnpStack {
    std::unique_ptr<net::NetChain> chain;
    upnp::DeviceStack* device = nullptr;  // owned by the chain
    std::unique_ptr<net::NetLifetime> lifetime;
    std::unique_ptr<net::NetLifetime> rescanTimerList;
    std::unique_ptr<ServiceState> service;
    std::unique_ptr<upnp::AddressMonitor> monitor;
};

ContentDirectoryServer::ContentDirectoryServer(catalog::CatalogStore& catalog,
                                               platform::Semaphore& queryWorkerDone)
    : ContentDirectoryServer(catalog, queryWorkerDone, Options{}) {}

ContentDirectoryServer::ContentDirectoryServer(catalog::CatalogStore& catalog,
                                               platform::Semaphore& queryWorkerDone,
                                               Options options)
    : catalog_(catalog),
      queryWorkerDone_(queryWorkerDone),
      options_(std::move(options)),
      updates_(catalog) {
    DefineSearchFunctions(catalog_);
    worker_ = std::thread(&ContentDirectoryServer::QueryWorker, this);
    std::unique_lock lock(stateMutex_);
    // A timeout is only traced: both threads go on, and if BringUp succeeds later, WebServer() and
    // Device() start to answer from then on.
    if (!stateChanged_.wait_for(lock, options_.startWait,
                                [&] { return upnpState_ != UpnpState::Starting; })) {
        platform::Trace("Content directory: the UPnP thread did not come up within %lld ms\n",
                        static_cast<long long>(options_.startWait.count()));
    } else if (upnpState_ != UpnpState::Up) {
        platform::Trace("Content directory: the UPnP thread failed; no device is offered\n");
    }
}

ContentDirectoryServer::~ContentDirectoryServer() {
    Stop();
    // The worker assigns upnpThread_, so it has to be joined before that member may be read here.
    if (worker_.joinable())
        worker_.join();
    // The worker started the UPnP thread and waited for its end signal.
    if (upnpThread_.joinable())
        upnpThread_.join();
}

bool ContentDirectoryServer::RegisterProducer(std::shared_ptr<const ResourceProducer> producer) {
    return producers_.RegisterProducer(std::move(producer));
}

net::NetWebServer* ContentDirectoryServer::WebServer() const {
    // The lock covers only the read. The result belongs to the chain and dies in TearDown, so a
    // caller must be done with it before Stop.
    std::lock_guard lock(stateMutex_);
    return device_ ? &upnp::GetWebServer(*device_) : nullptr;
}

upnp::DeviceStack* ContentDirectoryServer::Device() const {
    std::lock_guard lock(stateMutex_);
    return device_;
}

void ContentDirectoryServer::Stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // The query in hand is answered while the chain still runs, so that its
    // answer reaches the client; then the chain ends.
    running_.store(false);
    // Wakes a worker asleep on an empty queue; otherwise it would not look at running_ again.
    queue_.wakeUp.Release();
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait(lock, [&] { return workerLoopLeft_; });
    // Set under the same lock as BringUp's publication of chain_. Whichever comes second stops the
    // chain: this code if chain_ is known, BringUp if it finds the flag set.
    stopRequested_ = true;
    if (chain_ != nullptr)
        chain_->Stop();
}

void ContentDirectoryServer::QueryWorker() {
    ::pthread_setname_np(::pthread_self(), "kivo-query");
    startGate_.Acquire();
    upnpThread_ = std::thread(&ContentDirectoryServer::UpnpThread, this);
    // Set before the gate opens. The UPnP thread stores false when networking fails, and a later
    // true from here would overwrite that and keep the worker waiting.
    running_.store(true);
    startGate_.Release();
    platform::Trace("Ready to process queries\n");

    while (running_.load()) {
        std::unique_ptr<BrowseQuery> query = queue_.Pop();
        if (query) {
            platform::Trace("##---> Processing a query\n");
            Handle_OnQuery(*query);
            platform::Trace("##<--- Done processing a query\n");
        } else {
            // Sleeps only after Pop came back empty. A surplus release costs just one more empty
            // round.
            queue_.wakeUp.Acquire();
        }
    }

    platform::Trace("Stopping processing queries\n");
    {
        std::lock_guard lock(stateMutex_);
        // Reported before waiting for endSignal_. Stop holds the chain's end back until this flag
        // is set, and the UPnP thread signals only after the chain has ended, so the reverse order
        // would deadlock.
        workerLoopLeft_ = true;
    }
    stateChanged_.notify_all();
    queue_.Clear();
    // After this the UPnP thread has torn its stack down, so whoever waits on queryWorkerDone_
    // knows that chain and device are gone.
    endSignal_.Acquire();
    queryWorkerDone_.Release();
}

void ContentDirectoryServer::UpnpThread() {
    ::pthread_setname_np(::pthread_self(), "kivo-upnp");
    startGate_.Acquire();
    const std::string udn = upnp::LoadOrCreateUdn();
    UpnpStack stack;
    if (options_.startNetworking && !options_.startNetworking()) {
        platform::Trace("Cannot initialize winsock: error = %d\n", errno);
        // Ends the worker's loop too; the release of wakeUp at the end of this thread gets it out
        // of its sleep.
        running_.store(false);
        {
            std::lock_guard lock(stateMutex_);
            upnpState_ = UpnpState::Failed;
        }
        stateChanged_.notify_all();
    } else {
        BringUp(stack, udn);
    }
    startGate_.Release();

    if (stack.chain)
        stack.chain->Run();
    TearDown(stack);
    queue_.wakeUp.Release();
    endSignal_.Release();
}

void ContentDirectoryServer::BringUp(UpnpStack& stack, const std::string& udn) {
    const std::string friendlyName = upnp::MakeFriendlyName(kFriendlyNamePrefix, kFriendlyNameSize);
    stack.chain = std::make_unique<net::NetChain>();
    upnp::DeviceStack* device = upnp::CreateDeviceStack(
        *stack.chain, friendlyName, udn, kSerialNumber, kNotifyInterval, 0, options_.device);
    stack.device = device;
    stack.lifetime = std::make_unique<net::NetLifetime>(*stack.chain, options_.device.timerUnit);
    const std::vector<uint32_t> addresses = net::NetGetLocalAddresses();
    stack.service =
        ServiceState::Create(*device, *stack.lifetime, ServedProtocolInfo(), "", kCapabilities,
                             SearchCapabilitiesText(), updates_.SystemUpdateID());
    stack.rescanTimerList =
        std::make_unique<net::NetLifetime>(*stack.chain, options_.rescanTimerUnit);
    if (options_.rescanTimerList)
        options_.rescanTimerList(stack.rescanTimerList.get());
    if (stack.service) {
        stack.service->SetAddresses(addresses);
        ServiceState* state = stack.service.get();
        // The callback keeps bare pointers to the device and the state, which hold because
        // TearDown stops the monitor before it destroys either.
        stack.monitor = upnp::StartAddressMonitor(
            *stack.chain, [device, state](const std::vector<uint32_t>& changed) {
                upnp::NotifyInterfacesChanged(*device);
                state->SetAddresses(changed);
            });
        InstallActionHandlers(*device);
        upnp::SetModeratedSource(*device, [this]() -> std::optional<upnp::ModeratedValues> {
            std::optional<UpdatePublication> published = updates_.Publish();
            if (!published)
                return std::nullopt;
            return upnp::ModeratedValues{published->SystemUpdateID,
                                         std::move(published->ContainerUpdateIDs)};
        });
        catalog_.SetChangeListener([device] { upnp::NotifyModeratedChange(*device); });
        // Changes gathered before the device was up are published too.
        upnp::NotifyModeratedChange(*device);
    } else {
        platform::Trace("Content directory: a service state exists already\n");
    }
    {
        std::lock_guard lock(stateMutex_);
        chain_ = stack.chain.get();
        if (stack.service) {
            device_ = device;
            service_ = stack.service.get();
            upnpState_ = UpnpState::Up;
        } else {
            upnpState_ = UpnpState::Failed;
            stack.chain->Stop();
        }
        if (stopRequested_)
            stack.chain->Stop();
    }
    stateChanged_.notify_all();
}

void ContentDirectoryServer::TearDown(UpnpStack& stack) {
    // The device goes with the chain; the catalog must not call it then.
    catalog_.SetChangeListener(nullptr);

    if (stack.monitor)
        upnp::StopAddressMonitor(stack.monitor);
    // Called even when networking failed and no list was handed out, so the callback must accept
    // nullptr as its first call.
    if (options_.rescanTimerList)
        options_.rescanTimerList(nullptr);
    {
        // The pointers go under the lock before the objects do, so Stop, WebServer and Device find
        // either a live object or nullptr.
        std::lock_guard lock(stateMutex_);
        chain_ = nullptr;
        device_ = nullptr;
        service_ = nullptr;
        upnpState_ = UpnpState::Ended;
    }
    stack.rescanTimerList.reset();
    stack.lifetime.reset();
    stack.service.reset();
    // Last, because the device and both timer lists were created on it.
    stack.chain.reset();
}

}  // namespace kivo::contentdirectory
