// The content directory's action handlers (chain thread) and the answers of
// the queries they queue (query worker).

#include <functional>
#include <string>

#include "platform/trace.h"
#include "server/contentdirectory/content_directory_server.h"
#include "server/contentdirectory/dlna_delivery.h"
#include "server/contentdirectory/filter.h"
#include "server/contentdirectory/item_resources.h"
#include "server/contentdirectory/search_answer.h"
#include "server/contentdirectory/sort_criteria.h"
#include "server/net/text_codec.h"
#include "server/upnp/soap_control.h"

namespace kivo::contentdirectory {
namespace {

// Serialized objects are sent in pieces of about this size.
constexpr size_t kResultPieceBytes = 16 * 1024;

// The errors a query ends with: the fault each answers with, a Browse's and
// a Search's (a Search names a container that does not exist or is none with
// one code of its own), and the error's index in the trace. Any other code
// is a failure of the query: kActionFailed, index 4.
struct QueryError {
    int code;
    // Goes into the trace only; the client sees the code of the fault chosen from the two pointers
    // below.
    int traceIndex;
    // Both pointers must be set in each row, because Answer dereferences the chosen one without a
    // check.
    const upnp::UpnpFault* browse;
    const upnp::UpnpFault* search;
};
// The two columns differ only for kNotAContainerCode: a Browse of an item's children answers
// kNotAContainer, while a Search in the same item answers kNoSuchContainer.
constexpr QueryError kQueryErrors[] = {
    {kNoSuchObjectCode, 2, &upnp::kNoSuchObject, &upnp::kNoSuchObject},
    {kNotAContainerCode, 3, &upnp::kNotAContainer, &upnp::kNoSuchContainer},
    {kBadSearchCriteriaCode, 4, &upnp::kBadSearchCriteria, &upnp::kBadSearchCriteria},
};
// Kept out of the table, so its code 0 is not matched by the lookup; Answer has dealt with 0,
// meaning success, before it asks for an error.
constexpr QueryError kFailedQuery{0, 4, &upnp::kActionFailed, &upnp::kActionFailed};

// Returns a reference to a constant with static storage, so the caller may hold on to it.
const QueryError& QueryErrorOf(int code) {
    for (const QueryError& error : kQueryErrors) {
        if (error.code == code)
            return error;
    }
    // kInternalErrorCode has no row of its own and ends here, which gives kActionFailed for both
    // actions.
    return kFailedQuery;
}

}  // namespace

// The handlers are bound to the bare `this`, which keeps nothing alive: this server must outlive
// any call the device stack can still make through them.
void ContentDirectoryServer::InstallActionHandlers(upnp::DeviceStack& device) {
    upnp::ActionHandlers handlers;
    handlers.UpnpContentDirectory_Browse =
        std::bind_front(&ContentDirectoryServer::UpnpContentDirectory_Browse, this);
    handlers.UpnpContentDirectory_Search =
        std::bind_front(&ContentDirectoryServer::UpnpContentDirectory_Search, this);
    handlers.UpnpContentDirectory_GetSortCapabilities =
        std::bind_front(&ContentDirectoryServer::UpnpContentDirectory_GetSortCapabilities, this);
    handlers.UpnpContentDirectory_GetSearchCapabilities =
        std::bind_front(&ContentDirectoryServer::UpnpContentDirectory_GetSearchCapabilities, this);
    handlers.UpnpContentDirectory_GetSystemUpdateID =
        std::bind_front(&ContentDirectoryServer::UpnpContentDirectory_GetSystemUpdateID, this);
    handlers.UpnpConnectionManager_GetProtocolInfo =
        std::bind_front(&ContentDirectoryServer::UpnpConnectionManager_GetProtocolInfo, this);
    handlers.UpnpConnectionManager_GetCurrentConnectionIDs = std::bind_front(
        &ContentDirectoryServer::UpnpConnectionManager_GetCurrentConnectionIDs, this);
    handlers.UpnpConnectionManager_GetCurrentConnectionInfo = std::bind_front(
        &ContentDirectoryServer::UpnpConnectionManager_GetCurrentConnectionInfo, this);
    upnp::SetActionHandlers(device, std::move(handlers));
}

// Checks the flag and packs the arguments into a query; the catalog is not touched here. The
// answer is written later by Handle_OnQuery, so a successful return says nothing yet about whether
// the object exists.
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
        // The one fault sent straight from this handler: nothing has been queued yet, so the
        // worker will not answer the same request a second time.
        upnp::SendFault(connection, upnp::kInvalidBrowseFlag);
        return;
    }
    // The control layer has unescaped once; an identifier escaped twice is
    // understood as well.
    query->objectId = net::NetXmlUnescape(objectId);
    // The arguments are views into text this handler does not own, and the query is read after it
    // has returned, so the query takes copies.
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
    // Setting this field is what makes the query a Search: Handle_OnQuery tests whether it is set,
    // not whether it has text, so empty criteria still reach WriteSearchAnswer. The kind is left
    // alone because the Search branch does not read it.
    query->searchCriteria = std::string(searchCriteria);
    query->filter = std::string(filter);
    query->startingIndex = startingIndex;
    query->requestedCount = requestedCount;
    query->sortCriteria = std::string(sortCriteria);
    Enqueue(connection, std::move(query));
}

void ContentDirectoryServer::Enqueue(net::NetWebConnection& connection,
                                     std::unique_ptr<BrowseQuery> query) {
    // The query holds its own reference to the connection, since it is answered after the handler
    // that received the connection has returned.
    query->connection = connection.Ref();
    query->requestAddress = net::NetWebServer_GetLocalInterface(connection);
    ServiceState* service;
    {
        std::lock_guard lock(stateMutex_);
        service = service_;
    }
    // Without a service the list starts out empty and only the request's own address is there to
    // be put in. The addresses are settled now, so the worker uses those that held when the
    // request came in.
    query->addresses = PutRequestAddressFirst(
        service ? service->Addresses() : std::vector<Ipv4Address>{}, query->requestAddress);
    // Ownership passes to the queue here, so each field must be filled in before this line and the
    // query left alone after it.
    queue_.Push(std::move(query));
}

// Turns one queued query into one answer. Search and Browse differ only in the function they hand
// to Answer, which calls it before returning; the lambdas can therefore capture the locals here by
// reference.
void ContentDirectoryServer::Handle_OnQuery(BrowseQuery& query) {
    net::NetWebConnection& connection = *query.connection;
    // The answer is written in some twenty pieces (envelope, arguments,
    // objects); sent one by one they would cost a segment each.
    struct Gather {
        net::NetWebConnection& connection;
        explicit Gather(net::NetWebConnection& c) : connection(c) {
            net::NetWebServer_GatherSends(connection, true);
        }
        // Being a destructor, this also covers the early return of the Search branch. After a
        // broken-off answer it runs as a second switch-off, because Answer has already ended the
        // gathering before disconnecting.
        ~Gather() { net::NetWebServer_GatherSends(connection, false); }
    } gather(connection);
    const FilterMask mask = ParseFilter(query.filter);
    if (query.searchCriteria) {
        platform::Trace("Search: '%s' in '%s' %s'\n", query.searchCriteria->c_str(),
                        query.objectId.c_str(), query.filter.c_str());
        Answer(query, "Search", [&](const BrowseAnswerSink& sink) {
            // The sort criteria are passed on as text here, while a Browse parses them first
            // against the object it names.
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
        // Begun stays false in this outcome, so Answer can still send a proper fault.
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

// Writes the whole response around `write`: Begin opens it, the objects follow, then the closing
// of Result, the three figures and the end of the response. `action` names the response elements
// and also selects the fault column.
void ContentDirectoryServer::Answer(
    BrowseQuery& query, std::string_view action,
    const std::function<BrowseOutcome(const BrowseAnswerSink&)>& write) {
    net::NetWebConnection& connection = *query.connection;
    BrowseAnswerSink sink;
    // Delayed until the writer calls it, because once the response has been opened an error can no
    // longer be answered with a fault. The two flags at the end of SendActionArgument mark the
    // first and last piece of an argument: true, false here; false, false for the objects; false,
    // true for the closing; true, true for a figure sent whole.
    sink.Begin = [&] {
        upnp::BeginActionResponse(connection, action, upnp::kContentDirectoryServiceType);
        upnp::SendActionArgument(connection, "Result", kDidlLiteOpening.data(),
                                 kDidlLiteOpening.size(), net::NetBufferMode::kStatic, true, false);
    };
    // Objects go out as they are serialized, gathered into pieces of some
    // kilobytes: a send per object would cost more than the object.
    std::string pending;
    // Sent with kCopy because `pending` is cleared and refilled right afterwards; the constant
    // opening and closing texts can go as kStatic.
    const auto flush = [&] {
        if (!pending.empty())
            upnp::SendActionArgument(connection, "Result", pending.data(), pending.size(),
                                     net::NetBufferMode::kCopy, false, false);
        pending.clear();
    };
    // The size is tested after appending, so an object's text is not split and a piece may exceed
    // the limit: with 16,000 bytes pending, a text of 900 bytes makes one piece of 16,900.
    sink.Object = [&](std::string_view text) {
        pending += text;
        if (pending.size() >= kResultPieceBytes)
            flush();
    };
    const BrowseOutcome outcome = write(sink);
    // Sends the remainder below the piece size, and must come before the closing text. When the
    // query failed before Begin, no object was written and this sends nothing.
    flush();

    if (outcome.ErrorCode == 0) {
        // Relies on the writer having called Begin even when there were no objects; otherwise this
        // would close a Result that was not opened.
        upnp::SendActionArgument(connection, "Result", kDidlLiteClosing.data(),
                                 kDidlLiteClosing.size(), net::NetBufferMode::kStatic, false, true);
        // A Search answers the update id of the container it searched in.
        const uint32_t updateId =
            updates_.UpdateIDOf(ParseObjectID(query.objectId).value_or(ObjectRef{}));
        // The braced list needs one common element type, so both counts must keep the same type as
        // updateId or the loop will not compile.
        for (auto [name, value] : {std::pair{"NumberReturned", outcome.Counts.NumberReturned},
                                   std::pair{"TotalMatches", outcome.Counts.TotalMatches},
                                   std::pair{"UpdateID", updateId}}) {
            const std::string text = std::to_string(value);
            // `text` dies at the end of each round, hence kCopy.
            upnp::SendActionArgument(connection, name, text.data(), text.size(),
                                     net::NetBufferMode::kCopy, true, true);
        }
        upnp::EndActionResponse(connection, action);
        platform::Trace("Query response: number returned=%d total matched=%d updateID=%d\n",
                        static_cast<int>(outcome.Counts.NumberReturned),
                        static_cast<int>(outcome.Counts.TotalMatches), static_cast<int>(updateId));
        return;
    }
    const QueryError& error = QueryErrorOf(outcome.ErrorCode);
    platform::Trace("Error processing the query (%d) '%s'\n", error.traceIndex,
                    query.objectId.c_str());
    // Begun decides how an error can still be told: as a fault while nothing has been sent,
    // otherwise only by breaking the connection.
    if (!outcome.Begun) {
        upnp::SendFault(connection, action == "Search" ? *error.search : *error.browse);
    } else {
        // Part of a success answer is out: the client must not take it as whole.
        net::NetWebServer_GatherSends(connection, false);
        // EndActionResponse is left out on this path, so the response stays visibly unfinished.
        net::NetWebServer_Disconnect(connection);
    }
}

// This and the handlers below answer at once on the calling thread, without going through the
// queue, since they need no catalog query.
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
    // `updates_` is read here on the chain thread and in Answer on the query worker, so it has to
    // stay usable from both.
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

// Whatever identifier is asked for, the answer is the same fault; the number is only traced.
void ContentDirectoryServer::UpnpConnectionManager_GetCurrentConnectionInfo(
    net::NetWebConnection& connection, int32_t connectionId) {
    platform::Trace("UPnP Invoke: UpnpConnectionManager_GetCurrentConnectionInfo(%d)\n",
                    connectionId);
    upnp::SendFault(connection, upnp::kNoSuchConnection);
}

}  // namespace kivo::contentdirectory
