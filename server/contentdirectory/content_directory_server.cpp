#include "server/contentdirectory/content_directory_server.h"

#include <pthread.h>

#include <cerrno>
#include <string>

#include "platform/trace.h"
#include "server/contentdirectory/dlna_delivery.h"
#include "server/contentdirectory/filter.h"
#include "server/contentdirectory/item_resources.h"
#include "server/contentdirectory/search_answer.h"
#include "server/contentdirectory/sort_criteria.h"
#include "server/net/lifetime_monitor.h"
#include "server/net/local_addresses.h"
#include "server/net/text_codec.h"
#include "server/upnp/address_monitor.h"
#include "server/upnp/soap_control.h"

namespace kivo::contentdirectory {
namespace {

constexpr const char* kFriendlyNamePrefix = "Kivo Media Server";
constexpr const char* kSerialNumber = "0000001";
constexpr int kNotifyInterval = 1800;
constexpr size_t kFriendlyNameSize = 100;
// Serialized objects are sent in pieces of about this size.
constexpr size_t kResultPieceBytes = 16 * 1024;

// The error index of the query errors in the trace.
int ErrorIndexOf(int code) {
    switch (code) {
        case kNoSuchObjectCode:
            return 2;
        case kNotAContainerCode:
            return 3;
        default:
            return 4;
    }
}

// The fault of a query's error code: a Search names a container that does
// not exist or is none with one code, a Browse an item asked for children.
const upnp::UpnpFault& FaultOf(std::string_view action, int code) {
    if (action == "Search" && code == kNoSuchContainerCode)
        return upnp::kNoSuchContainer;
    switch (code) {
        case kNoSuchObjectCode:
            return upnp::kNoSuchObject;
        case kNotAContainerCode:
            return upnp::kNotAContainer;
        case kBadSearchCriteriaCode:
            return upnp::kBadSearchCriteria;
        default:
            return upnp::kActionFailed;
    }
}

}  // namespace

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
    queue_.wakeUp.Release();
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait(lock, [&] { return workerLoopLeft_; });
    stopRequested_ = true;
    if (chain_ != nullptr)
        chain_->Stop();
}

void ContentDirectoryServer::QueryWorker() {
    ::pthread_setname_np(::pthread_self(), "kivo-query");
    startGate_.Acquire();
    upnpThread_ = std::thread(&ContentDirectoryServer::UpnpThread, this);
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
            queue_.wakeUp.Acquire();
        }
    }

    platform::Trace("Stopping processing queries\n");
    {
        std::lock_guard lock(stateMutex_);
        workerLoopLeft_ = true;
    }
    stateChanged_.notify_all();
    queue_.Clear();
    endSignal_.Acquire();
    queryWorkerDone_.Release();
}

void ContentDirectoryServer::UpnpThread() {
    ::pthread_setname_np(::pthread_self(), "kivo-upnp");
    startGate_.Acquire();
    const std::string udn = upnp::LoadOrCreateUdn();

    std::unique_ptr<net::NetChain> chain;
    std::unique_ptr<net::NetLifetime> lifetimeA;
    std::unique_ptr<net::NetLifetime> rescanLifetime;
    std::unique_ptr<ServiceState> service;
    std::unique_ptr<upnp::AddressMonitor> monitor;

    if (options_.startNetworking && !options_.startNetworking()) {
        platform::Trace("Cannot initialize winsock: error = %d\n", errno);
        running_.store(false);
        {
            std::lock_guard lock(stateMutex_);
            upnpState_ = UpnpState::Failed;
        }
        stateChanged_.notify_all();
    } else {
        const std::string friendlyName =
            upnp::MakeFriendlyName(kFriendlyNamePrefix, kFriendlyNameSize);
        chain = std::make_unique<net::NetChain>();
        upnp::DeviceStack* device = upnp::CreateDeviceStack(
            *chain, friendlyName, udn, kSerialNumber, kNotifyInterval, 0, options_.device);
        lifetimeA = std::make_unique<net::NetLifetime>(*chain, options_.device.timerUnit);
        const std::vector<uint32_t> addresses = net::NetGetLocalAddresses();
        service = ServiceState::Create(*device, *lifetimeA, ServedProtocolInfo(), "", kCapabilities,
                                       SearchCapabilitiesText(), updates_.SystemUpdateID());
        rescanLifetime = std::make_unique<net::NetLifetime>(*chain, options_.rescanTimerUnit);
        if (options_.rescanTimer)
            options_.rescanTimer->Attach(*rescanLifetime);
        if (service) {
            service->SetAddresses(addresses);
            ServiceState* state = service.get();
            monitor = upnp::StartAddressMonitor(
                *chain, [device, state](const std::vector<uint32_t>& changed) {
                    upnp::NotifyInterfacesChanged(*device);
                    state->SetAddresses(changed);
                });
            upnp::ActionHandlers handlers;
            handlers.UpnpContentDirectory_Browse =
                [this](net::NetWebConnection& connection, std::string_view objectId,
                       std::string_view browseFlag, std::string_view filter, uint32_t start,
                       uint32_t count, std::string_view sort) {
                    UpnpContentDirectory_Browse(connection, objectId, browseFlag, filter, start,
                                                count, sort);
                };
            handlers.UpnpContentDirectory_Search =
                [this](net::NetWebConnection& connection, std::string_view containerId,
                       std::string_view criteria, std::string_view filter, uint32_t start,
                       uint32_t count, std::string_view sort) {
                    UpnpContentDirectory_Search(connection, containerId, criteria, filter, start,
                                                count, sort);
                };
            handlers.UpnpContentDirectory_GetSortCapabilities = [this](net::NetWebConnection& c) {
                UpnpContentDirectory_GetSortCapabilities(c);
            };
            handlers.UpnpContentDirectory_GetSearchCapabilities = [this](net::NetWebConnection& c) {
                UpnpContentDirectory_GetSearchCapabilities(c);
            };
            handlers.UpnpContentDirectory_GetSystemUpdateID = [this](net::NetWebConnection& c) {
                UpnpContentDirectory_GetSystemUpdateID(c);
            };
            handlers.UpnpConnectionManager_GetProtocolInfo = [this](net::NetWebConnection& c) {
                UpnpConnectionManager_GetProtocolInfo(c);
            };
            handlers.UpnpConnectionManager_GetCurrentConnectionIDs =
                [this](net::NetWebConnection& c) {
                    UpnpConnectionManager_GetCurrentConnectionIDs(c);
                };
            handlers.UpnpConnectionManager_GetCurrentConnectionInfo =
                [this](net::NetWebConnection& c, int32_t id) {
                    UpnpConnectionManager_GetCurrentConnectionInfo(c, id);
                };
            upnp::SetActionHandlers(*device, std::move(handlers));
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
            chain_ = chain.get();
            if (service) {
                device_ = device;
                service_ = service.get();
                upnpState_ = UpnpState::Up;
            } else {
                upnpState_ = UpnpState::Failed;
                chain->Stop();
            }
            if (stopRequested_)
                chain->Stop();
        }
        stateChanged_.notify_all();
    }
    startGate_.Release();

    if (chain)
        chain->Run();
    // The device goes with the chain; the catalog must not call it then.
    catalog_.SetChangeListener(nullptr);

    if (monitor)
        upnp::StopAddressMonitor(monitor);
    if (options_.rescanTimer)
        options_.rescanTimer->Detach();
    {
        std::lock_guard lock(stateMutex_);
        chain_ = nullptr;
        device_ = nullptr;
        service_ = nullptr;
        upnpState_ = UpnpState::Ended;
    }
    rescanLifetime.reset();
    lifetimeA.reset();
    service.reset();
    chain.reset();

    queue_.wakeUp.Release();
    endSignal_.Release();
}

void ContentDirectoryServer::UpnpContentDirectory_Browse(
    net::NetWebConnection& connection, std::string_view objectId, std::string_view browseFlag,
    std::string_view filter, uint32_t startingIndex, uint32_t requestedCount,
    std::string_view sortCriteria) {
    platform::Trace("## UPnP Invoke: UpnpContentDirectory_Browse();\r\n");
    auto query = std::make_unique<BrowseQuery>();
    if (net::NetEqualsIgnoreCase(browseFlag, "BrowseDirectChildren")) {
        query->kind = BrowseKind::Children;
    } else if (net::NetEqualsIgnoreCase(browseFlag, "BrowseMetadata")) {
        query->kind = BrowseKind::Metadata;
    } else {
        upnp::SendFault(connection, upnp::kInvalidBrowseFlag);
        return;
    }
    // The control layer has unescaped once; an identifier escaped twice is
    // understood as well.
    query->objectId = net::NetXmlUnescape(objectId);
    query->filter = std::string(filter);
    query->startingIndex = startingIndex;
    query->requestedCount = requestedCount;
    query->sortCriteria = std::string(sortCriteria);
    Enqueue(connection, std::move(query));
}

void ContentDirectoryServer::UpnpContentDirectory_Search(
    net::NetWebConnection& connection, std::string_view containerId,
    std::string_view searchCriteria, std::string_view filter, uint32_t startingIndex,
    uint32_t requestedCount, std::string_view sortCriteria) {
    platform::Trace("## UPnP Invoke: UpnpContentDirectory_Search();\r\n");
    auto query = std::make_unique<BrowseQuery>();
    query->objectId = net::NetXmlUnescape(containerId);
    query->searchCriteria = std::string(searchCriteria);
    query->filter = std::string(filter);
    query->startingIndex = startingIndex;
    query->requestedCount = requestedCount;
    query->sortCriteria = std::string(sortCriteria);
    Enqueue(connection, std::move(query));
}

void ContentDirectoryServer::Enqueue(net::NetWebConnection& connection,
                                     std::unique_ptr<BrowseQuery> query) {
    query->connection = connection.Ref();
    query->requestAddress = net::NetWebServer_GetLocalInterface(connection);
    ServiceState* service;
    {
        std::lock_guard lock(stateMutex_);
        service = service_;
    }
    query->addresses = PutRequestAddressFirst(
        service ? service->Addresses() : std::vector<Ipv4Address>{}, query->requestAddress);
    queue_.Push(std::move(query));
}

void ContentDirectoryServer::Handle_OnQuery(BrowseQuery& query) {
    net::NetWebConnection& connection = *query.connection;
    // The answer is written in some twenty pieces (envelope, arguments,
    // objects); sent one by one they would cost a segment each.
    struct Gather {
        net::NetWebConnection& connection;
        explicit Gather(net::NetWebConnection& c) : connection(c) {
            net::NetWebServer_GatherSends(connection, true);
        }
        ~Gather() { net::NetWebServer_GatherSends(connection, false); }
    } gather(connection);
    const FilterMask mask = ParseFilter(query.filter);
    if (query.searchCriteria) {
        platform::Trace("Search: '%s' in '%s' %s'\n", query.searchCriteria->c_str(),
                        query.objectId.c_str(), query.filter.c_str());
        Answer(query, "Search", [&](const BrowseAnswerSink& sink) {
            return WriteSearchAnswer(catalog_, counts_, query.objectId, *query.searchCriteria,
                                     query.sortCriteria, mask, query.startingIndex,
                                     query.requestedCount, producers_, query.addresses, sink);
        });
        return;
    }
    const std::optional<ObjectRef> parsed = ParseObjectID(query.objectId);
    const ObjectRef request = parsed.value_or(ObjectRef{});
    const catalog::SortSpec sort = ParseSortCriteria(query.sortCriteria, request);
    platform::Trace("Query: '%s", query.objectId.c_str());
    platform::Trace(query.kind == BrowseKind::Children ? " DirectChildren" : " MetaData");
    platform::Trace(" %s' -> format=%d base=%u dynname='%s' underlying=%d\n", query.filter.c_str(),
                    request.Form, request.ContainerNumber, request.Name.c_str(),
                    request.ItemKey ? static_cast<int>(*request.ItemKey) : -1);
    platform::Trace("    Sorting: '%s' -> %u\n", query.sortCriteria.c_str(), sort);
    Answer(query, "Browse", [&](const BrowseAnswerSink& sink) {
        if (!parsed) {
            BrowseOutcome outcome;
            outcome.ErrorCode = kNoSuchObjectCode;
            return outcome;
        }
        return WriteBrowseAnswer(catalog_, counts_, request, query.kind, sort, mask,
                                 query.startingIndex, query.requestedCount, producers_,
                                 query.addresses, sink);
    });
}

void ContentDirectoryServer::Answer(
    BrowseQuery& query, std::string_view action,
    const std::function<BrowseOutcome(const BrowseAnswerSink&)>& write) {
    net::NetWebConnection& connection = *query.connection;
    BrowseAnswerSink sink;
    sink.Begin = [&] {
        upnp::BeginActionResponse(connection, action, upnp::kContentDirectoryServiceType);
        upnp::SendActionArgument(connection, "Result", kDidlLiteOpening.data(),
                                 kDidlLiteOpening.size(), net::NetBufferMode::kStatic, true, false);
    };
    // Objects go out as they are serialized, gathered into pieces of some
    // kilobytes: a send per object would cost more than the object.
    std::string pending;
    const auto flush = [&] {
        if (!pending.empty())
            upnp::SendActionArgument(connection, "Result", pending.data(), pending.size(),
                                     net::NetBufferMode::kCopy, false, false);
        pending.clear();
    };
    sink.Object = [&](std::string_view text) {
        pending += text;
        if (pending.size() >= kResultPieceBytes)
            flush();
    };
    const BrowseOutcome outcome = write(sink);
    flush();

    if (outcome.ErrorCode == 0) {
        upnp::SendActionArgument(connection, "Result", kDidlLiteClosing.data(),
                                 kDidlLiteClosing.size(), net::NetBufferMode::kStatic, false, true);
        // A Search answers the update id of the container it searched in.
        const uint32_t updateId =
            updates_.UpdateIDOf(ParseObjectID(query.objectId).value_or(ObjectRef{}));
        for (auto [name, value] : {std::pair{"NumberReturned", outcome.Counts.NumberReturned},
                                   std::pair{"TotalMatches", outcome.Counts.TotalMatches},
                                   std::pair{"UpdateID", updateId}}) {
            const std::string text = std::to_string(value);
            upnp::SendActionArgument(connection, name, text.data(), text.size(),
                                     net::NetBufferMode::kCopy, true, true);
        }
        upnp::EndActionResponse(connection, action);
        platform::Trace("Query response: number returned=%d total matched=%d updateID=%d\n",
                        static_cast<int>(outcome.Counts.NumberReturned),
                        static_cast<int>(outcome.Counts.TotalMatches), static_cast<int>(updateId));
        return;
    }
    platform::Trace("Error processing the query (%d) '%s'\n", ErrorIndexOf(outcome.ErrorCode),
                    query.objectId.c_str());
    if (!outcome.Begun) {
        upnp::SendFault(connection, FaultOf(action, outcome.ErrorCode));
    } else {
        // Part of a success answer is out: the client must not take it as whole.
        net::NetWebServer_GatherSends(connection, false);
        net::NetWebServer_Disconnect(connection);
    }
}

void ContentDirectoryServer::UpnpContentDirectory_GetSortCapabilities(
    net::NetWebConnection& connection) {
    platform::Trace("UPnP Invoke: UpnpContentDirectory_GetSortCapabilities()\n");
    upnp::RespondGetSortCapabilities(connection, kCapabilities);
}

void ContentDirectoryServer::UpnpContentDirectory_GetSearchCapabilities(
    net::NetWebConnection& connection) {
    platform::Trace("UPnP Invoke: UpnpContentDirectory_GetSearchCapabilities()\n");
    upnp::RespondGetSearchCapabilities(connection, SearchCapabilitiesText());
}

void ContentDirectoryServer::UpnpContentDirectory_GetSystemUpdateID(
    net::NetWebConnection& connection) {
    platform::Trace("UPnP Invoke: UpnpContentDirectory_GetSystemUpdateID()\n");
    upnp::RespondGetSystemUpdateID(connection, updates_.SystemUpdateID());
}

void ContentDirectoryServer::UpnpConnectionManager_GetProtocolInfo(
    net::NetWebConnection& connection) {
    platform::Trace("UPnP Invoke: UpnpConnectionManager_GetProtocolInfo()\n");
    // The same text as the evented SourceProtocolInfo.
    upnp::RespondGetProtocolInfo(connection, ServedProtocolInfo(), "");
}

void ContentDirectoryServer::UpnpConnectionManager_GetCurrentConnectionIDs(
    net::NetWebConnection& connection) {
    platform::Trace("UPnP Invoke: UpnpConnectionManager_GetCurrentConnectionIDs()\n");
    upnp::RespondGetCurrentConnectionIDs(connection, "");
}

void ContentDirectoryServer::UpnpConnectionManager_GetCurrentConnectionInfo(
    net::NetWebConnection& connection, int32_t connectionId) {
    platform::Trace("UPnP Invoke: UpnpConnectionManager_GetCurrentConnectionInfo(%d)\n",
                    connectionId);
    upnp::SendFault(connection, upnp::kNoSuchConnection);
}

}  // namespace kivo::contentdirectory
