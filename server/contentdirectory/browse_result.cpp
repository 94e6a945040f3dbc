/*
 * Turns a Browse identifier into a query and the query's result into one page of serialized
 * objects. PrepareBrowse checks the request step by step before it runs the query, so ErrorCode
 * has to be looked at before Result is used. WriteResultObjects walks whichever kinds of result
 * are present, describes each entry and passes it to a Pager, which alone decides what is counted
 * and what reaches the sink; WriteGroupObjects does the same for groups already in memory. Writing
 * uses a QueryResult up, so a second pass over it would find nothing.
 */
#include "server/contentdirectory/browse_result.h"

#include "server/contentdirectory/object_presence.h"

#include "platform/trace.h"
#include "server/contentdirectory/resource_producer.h"

namespace kivo::contentdirectory {
namespace {

// Counts one serialized object and hands it on when it lies in the window.
class Pager {
  public:
    Pager(uint32_t startingIndex, uint32_t requestedCount, const ObjectSink& sink,
          const ChildCounter& countChildren)
        : startingIndex_(startingIndex),
          requestedCount_(requestedCount),
          sink_(sink),
          countChildren_(countChildren) {}

    // TotalMatches doubles as the index of the object at hand, so it is compared first and raised
    // last. With startingIndex 2, requestedCount 2 and five objects that serialize, 0 and 1 are
    // only counted, 2 and 3 go to the sink, 4 is only counted, and the result is 2 returned of 5.
    void Add(ObjectDescription object, FilterMask mask) {
        // The counter runs for containers outside the window too, because an object's position is
        // looked at only after it has been serialized.
        if (countChildren_ && IsContainerCode(object.ClassCode)) {
            if (const std::optional<uint32_t> count = countChildren_(object))
                object.ChildCount = *count;
        }
        const SerializedObject out = SerializeObject(object, mask);
        // Leaving before either counter moves gives the next object this one's index, so the
        // window has no gap.
        if (!out.Ok()) {
            platform::Trace(
                "void ContentDirectoryServer::Handle_OnQuery() failed to serialize object %s. "
                "Reason=%d.\r\n",
                object.Id.c_str(), out.Reason);
            return;
        }
        if (counts_.TotalMatches >= startingIndex_ &&
            (requestedCount_ == 0 || counts_.NumberReturned < requestedCount_)) {
            sink_(out.Text);
            ++counts_.NumberReturned;
        }
        ++counts_.TotalMatches;
    }

    BrowseCounts Counts() const { return counts_; }

  private:
    const uint32_t startingIndex_;
    const uint32_t requestedCount_;
    // Both callbacks are held by reference and must outlive the Pager, which is why it stays local
    // to one call.
    const ObjectSink& sink_;
    const ChildCounter& countChildren_;
    BrowseCounts counts_;
};

}  // namespace

PreparedBrowse PrepareBrowse(catalog::CatalogStore& catalog, std::string_view objectId,
                             BrowseKind kind, catalog::SortSpec sort) {
    PreparedBrowse prepared;
    const auto request = ParseObjectID(objectId);
    if (!request) {
        prepared.ErrorCode = kNoSuchObjectCode;
        return prepared;
    }
    prepared.Request = *request;
    const bool namesItem = request->Form == 2 || request->Form == 4 || request->Form == 5;
    if (namesItem && kind == BrowseKind::Children) {
        prepared.ErrorCode = kNotAContainerCode;
        return prepared;
    }
    if (!NamedObjectExists(catalog, *request)) {
        prepared.ErrorCode = kNoSuchObjectCode;
        return prepared;
    }
    prepared.Result = ResolveQuery(catalog, prepared.Request, kind, sort);
    // One result of the three is enough to go on; only when all are missing is the object unknown.
    if (!prepared.Result.Rows && !prepared.Result.Groups && !prepared.Result.Group)
        prepared.ErrorCode = kNoSuchObjectCode;
    return prepared;
}

BrowseCounts WriteResultObjects(QueryResult& result, ObjectRef request, BrowseKind kind,
                                FilterMask mask, uint32_t startingIndex, uint32_t requestedCount,
                                const ResourceProducer& producers,
                                std::span<const Ipv4Address> addresses, const ObjectSink& sink,
                                const ChildCounter& countChildren) {
    Pager pager(startingIndex, requestedCount, sink, countChildren);
    if (result.Rows) {
        catalog::CatalogRowSet& rows = *result.Rows;
        for (; !rows.AtEnd(); rows.MoveNext()) {
            rows.Normalize();
            // The request is a copy, so each row's key can be put into it without changing the
            // caller's identifier.
            request.ItemKey = static_cast<uint32_t>(rows.Row().Key);
            pager.Add(DescribeRow(rows.Row(), request, kind, producers, addresses), mask);
        }
        rows.Close();
        result.Rows.reset();
    }
    if (result.Groups) {
        catalog::GroupRowSet& groups = *result.Groups;
        for (; !groups.AtEnd(); groups.MoveNext()) {
            // An empty value forms no group container.
            if (groups.Row().Value.empty())
                continue;
            pager.Add(DescribeGroup(groups.Row(), request), mask);
        }
        groups.Close();
        result.Groups.reset();
    }
    if (result.Group) {
        pager.Add(DescribeGroup(*result.Group, request), mask);
        result.Group.reset();
    }
    return pager.Counts();
}

BrowseCounts WriteGroupObjects(std::span<const catalog::GroupRow> groups, const ObjectRef& request,
                               FilterMask mask, uint32_t startingIndex, uint32_t requestedCount,
                               const ObjectSink& sink, const ChildCounter& countChildren) {
    Pager pager(startingIndex, requestedCount, sink, countChildren);
    for (const catalog::GroupRow& group : groups) {
        // An empty value forms no group container.
        if (!group.Value.empty())
            pager.Add(DescribeGroup(group, request), mask);
    }
    return pager.Counts();
}

}  // namespace kivo::contentdirectory
