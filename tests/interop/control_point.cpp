/*
 * Plays the client side of a UPnP media server through GUPnP, and gathers the warnings and XML
 * errors that the libraries raise meanwhile. Discovery fills one shared state with the device and
 * its two services, and the action calls, the device details and the subscriptions all use that
 * state, so a successful WaitForServer has to come first. Signals, timers and asynchronous answers
 * are delivered on the default main context while RunUntil turns it. DIDL-Lite and protocolInfo
 * strings become plain structs that own their text, so nothing handed to a test points into
 * library memory. Plain HTTP fetches need no discovered device.
 */
#include "control_point.h"

#include <libgupnp-av/gupnp-av.h>
#include <libgupnp/gupnp.h>
#include <libsoup/soup.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kivo::test {
namespace {

// Gives up exactly one reference, so a GPtr must be handed a reference of its own. A borrowed
// pointer needs g_object_ref first, as OnDevice does with the device proxy.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// For strings the library allocated for the caller: copies, then frees the original. Text is the
// counterpart for strings the library still owns. Swapping the two would leak or free memory that
// is still in use. Both turn null into an empty string.
std::string TakeText(char* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string Text(const char* text) {
    return text ? text : "";
}

// Complaints arrive on any thread (libsoup and GIO have workers).
std::mutex complaintsMutex;
std::vector<std::string> complaints;  // guarded by complaintsMutex
// Set on the testing thread while a strict well-formedness check runs, so its
// libxml2 errors go to that check and not to the complaints.
thread_local std::string* strictXmlErrors = nullptr;

void Complain(std::string text) {
    std::lock_guard lock(complaintsMutex);
    complaints.push_back(std::move(text));
}

// Sees the structured GLib messages of the process, from whichever thread logs them. Errors,
// criticals and warnings are recorded as "domain: message"; every message then goes on to GLib's
// default writer, so the usual output is kept.
GLogWriterOutput RecordingWriter(GLogLevelFlags level, const GLogField* fields, gsize count,
                                 gpointer) {
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
        std::string domain;
        std::string message;
        for (gsize i = 0; i < count; ++i) {
            const std::string key = fields[i].key;
            const auto* value = static_cast<const char*>(fields[i].value);
            if (!value)
                continue;
            // GLib marks a null-terminated field with a negative length (-1); any other length is
            // a byte count and the value need not end in a null.
            const std::string text =
                fields[i].length < 0 ? std::string(value)
                                     : std::string(value, static_cast<size_t>(fields[i].length));
            if (key == "GLIB_DOMAIN")
                domain = text;
            if (key == "MESSAGE")
                message = text;
        }
        Complain((domain.empty() ? std::string("(no domain)") : domain) + ": " + message);
    }
    return g_log_writer_default(level, fields, count, nullptr);
}

void RecordXmlError(void*, xmlErrorPtr error) {
    std::string text = error && error->message ? error->message : "unknown libxml2 error";
    // libxml2 ends its messages with a newline; without this the joined texts would break over
    // several lines.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (strictXmlErrors) {
        if (!strictXmlErrors->empty())
            *strictXmlErrors += "; ";
        *strictXmlErrors += text + " (line " + std::to_string(error ? error->line : 0) + ")";
        return;
    }
    Complain("libxml2: " + text);
}

// Fills only the fields that come from protocolInfo and leaves the address, size and other
// attributes of the resource as they were.
void ReadProtocolInfo(GUPnPProtocolInfo* info, DidlResource& r) {
    r.protocolInfo = TakeText(gupnp_protocol_info_to_string(info));
    r.mimeType = Text(gupnp_protocol_info_get_mime_type(info));
    r.dlnaProfile = Text(gupnp_protocol_info_get_dlna_profile(info));
    // The operation value is a set of bits, and only the range bit counts here: DLNA.ORG_OP=01
    // gives true, while DLNA.ORG_OP=10, time seek alone, gives false.
    r.byteSeek = (gupnp_protocol_info_get_dlna_operation(info) & GUPNP_DLNA_OPERATION_RANGE) != 0;
    r.dlnaFlags = static_cast<unsigned>(gupnp_protocol_info_get_dlna_flags(info));
}

}  // namespace

// GLib accepts a writer function only once per process, hence the once flag. libxml2 keeps its
// error handler per thread when built with threads, so that one is set on every call, for the
// thread that calls.
void Complaints::Install() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(RecordingWriter, nullptr, nullptr); });
    xmlSetStructuredErrorFunc(nullptr, RecordXmlError);
}

// Hands over what has gathered so far and leaves the list empty in one locked step, so no
// complaint is returned twice or lost between reading and clearing.
std::vector<std::string> Complaints::Take() {
    std::lock_guard lock(complaintsMutex);
    return std::exchange(complaints, {});
}

void KeepRunningWhenSessionBusCloses() {
    // The connection is GLib's shared singleton: every later user gets this
    // one, and the reference kept here keeps the setting.
    static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A shared bus connection from g_bus_get_sync ends the process by default when the bus closes,
    // which would take the test program down with a private bus. Without any session bus the
    // pointer is null and there is nothing to set.
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
}

// Turns the default main context until the condition holds or the limit passes. The condition is
// asked again after each dispatch and once more at the end, so it must stand being called after it
// has already been true. A condition that is always false makes this a pause during which
// callbacks still run. Calls may be nested: an inner loop also dispatches the outer timer, which
// just sets the outer flag.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    bool expired = false;
    const guint timer = g_timeout_add(
        static_cast<guint>(limit.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    // The iteration blocks until some source is ready. The timer is such a source, so the loop
    // wakes at the limit even when nothing else happens.
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    // A timer that fired has already removed itself, and removing it again would log a critical
    // message. One that did not fire must go now, because it points at a flag on this stack frame.
    if (!expired)
        g_source_remove(timer);
    // Asked afresh instead of returning "not expired", so a condition that came true in the same
    // turn as the timer still counts as success.
    return done();
}

// Gives no value for a string GUPnP cannot parse, and drops the reason. In a result only the
// protocolInfo fields are set.
std::optional<DidlResource> ParseProtocolInfo(const std::string& protocolInfo) {
    GError* e = nullptr;
    GPtr<GUPnPProtocolInfo> info(gupnp_protocol_info_new_from_string(protocolInfo.c_str(), &e));
    g_clear_error(&e);
    if (!info)
        return std::nullopt;
    DidlResource r;
    ReadProtocolInfo(info.get(), r);
    return r;
}

// False has two meanings that the error text tells apart: with a text, one of the strings did not
// parse; with an empty text, both parsed but do not match.
bool ProtocolInfoCompatible(const std::string& source, const std::string& sink,
                            std::string* error) {
    error->clear();
    GError* e = nullptr;
    GPtr<GUPnPProtocolInfo> a(gupnp_protocol_info_new_from_string(source.c_str(), &e));
    if (!a) {
        *error = "source " + source + ": " + (e ? e->message : "unparsable");
        g_clear_error(&e);
        return false;
    }
    GPtr<GUPnPProtocolInfo> b(gupnp_protocol_info_new_from_string(sink.c_str(), &e));
    if (!b) {
        *error = "sink " + sink + ": " + (e ? e->message : "unparsable");
        g_clear_error(&e);
        return false;
    }
    return gupnp_protocol_info_is_compatible(a.get(), b.get());
}

// Reads the text twice: first strictly, only to judge it, then with GUPnP-AV to build the objects.
// Objects can therefore come back together with an error, and a caller has to look at both. If
// both readings fail, their messages are joined by "; ".
std::vector<DidlObject> ParseDidl(const std::string& xml, std::string* error) {
    std::vector<DidlObject> objects;
    error->clear();

    // GUPnP-AV reads with libxml2's recovering parser; a control point with a
    // strict parser would refuse what it silently mends.
    {
        // The details arrive through RecordXmlError, so they are gathered only where
        // Complaints::Install has set that handler for this thread. Without it a malformed text
        // still shows as a null document.
        std::string strict;
        strictXmlErrors = &strict;
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "Result", "UTF-8",
                                      XML_PARSE_NONET);
        // Must be cleared before the string it points at goes out of scope, or the next libxml2
        // error on this thread would write to a dead object.
        strictXmlErrors = nullptr;
        if (doc)
            xmlFreeDoc(doc);
        // Both tests are needed: an undeclared namespace prefix, for instance, is reported as an
        // error although libxml2 still returns a document.
        if (!doc || !strict.empty())
            *error = "not well-formed: " + strict;
    }

    GPtr<GUPnPDIDLLiteParser> parser(gupnp_didl_lite_parser_new());
    // Runs once for each item or container, inside the parse call below, so it may write to the
    // local list through the data pointer. The plus sign turns the lambda into a plain function
    // pointer, which G_CALLBACK can cast; it therefore captures nothing.
    auto onObject = +[](GUPnPDIDLLiteParser*, GUPnPDIDLLiteObject* object, gpointer data) {
        DidlObject out;
        out.container = GUPNP_IS_DIDL_LITE_CONTAINER(object);
        out.id = Text(gupnp_didl_lite_object_get_id(object));
        out.parentId = Text(gupnp_didl_lite_object_get_parent_id(object));
        if (GUPNP_IS_DIDL_LITE_ITEM(object))
            out.refId = Text(gupnp_didl_lite_item_get_ref_id(GUPNP_DIDL_LITE_ITEM(object)));
        out.title = Text(gupnp_didl_lite_object_get_title(object));
        out.upnpClass = Text(gupnp_didl_lite_object_get_upnp_class(object));
        out.creator = Text(gupnp_didl_lite_object_get_creator(object));
        out.album = Text(gupnp_didl_lite_object_get_album(object));
        out.date = Text(gupnp_didl_lite_object_get_date(object));
        out.restricted = gupnp_didl_lite_object_get_restricted(object);
        out.albumArt = Text(gupnp_didl_lite_object_get_album_art(object));
        // The album art getter gives only the address, so the profile is read from the XML node
        // itself. The element is matched by its local name, the attribute also by its DLNA
        // namespace; a profileID outside that namespace leaves the field unset. With several
        // matching elements the last profile stays.
        for (xmlNode* node = gupnp_didl_lite_object_get_xml_node(object)->children; node;
             node = node->next) {
            if (node->type != XML_ELEMENT_NODE ||
                xmlStrcmp(node->name, BAD_CAST "albumArtURI") != 0)
                continue;
            if (xmlChar* profile = xmlGetNsProp(node, BAD_CAST "profileID",
                                                BAD_CAST "urn:schemas-dlna-org:metadata-1-0/")) {
                out.albumArtProfile = reinterpret_cast<const char*>(profile);
                xmlFree(profile);
            }
        }
        if (out.container)
            out.childCount =
                gupnp_didl_lite_container_get_child_count(GUPNP_DIDL_LITE_CONTAINER(object));
        // The list and one reference to each resource belong to the caller, so each is released in
        // the loop and the list itself after it.
        GList* resources = gupnp_didl_lite_object_get_resources(object);
        for (GList* l = resources; l; l = l->next) {
            auto* resource = static_cast<GUPnPDIDLLiteResource*>(l->data);
            DidlResource r;
            r.uri = Text(gupnp_didl_lite_resource_get_uri(resource));
            r.size = gupnp_didl_lite_resource_get_size64(resource);
            r.duration = gupnp_didl_lite_resource_get_duration(resource);
            r.width = gupnp_didl_lite_resource_get_width(resource);
            r.height = gupnp_didl_lite_resource_get_height(resource);
            r.bitrate = gupnp_didl_lite_resource_get_bitrate(resource);
            r.audioChannels = gupnp_didl_lite_resource_get_audio_channels(resource);
            r.sampleFrequency = gupnp_didl_lite_resource_get_sample_freq(resource);
            // This object is borrowed from the resource and must not be unreferenced or put in a
            // GPtr. A resource without protocolInfo keeps the default values in those fields.
            if (GUPnPProtocolInfo* info = gupnp_didl_lite_resource_get_protocol_info(resource))
                ReadProtocolInfo(info, r);
            out.resources.push_back(std::move(r));
            g_object_unref(resource);
        }
        g_list_free(resources);
        static_cast<std::vector<DidlObject>*>(data)->push_back(std::move(out));
    };
    g_signal_connect(parser.get(), "object-available", G_CALLBACK(onObject), &objects);
    GError* parseError = nullptr;
    if (!gupnp_didl_lite_parser_parse_didl(parser.get(), xml.c_str(), &parseError)) {
        if (!error->empty())
            *error += "; ";
        *error +=
            std::string("GUPnPDIDLLiteParser: ") + (parseError ? parseError->message : "failed");
        g_clear_error(&parseError);
    }
    return objects;
}

// The callbacks get the address of this object as their data, so it stays in one place on the
// heap. Members are destroyed in reverse order: the service proxies and the device go before the
// control point, and the context goes last.
struct ControlPoint::Impl {
    GPtr<GUPnPContext> context;
    GPtr<GUPnPControlPoint> controlPoint;
    GPtr<GUPnPDeviceProxy> device;
    GPtr<GUPnPServiceProxy> contentDirectory;
    GPtr<GUPnPServiceProxy> connectionManager;
    std::string namePrefix;
    std::map<std::string, std::string> events;
    std::vector<std::string> subscriptionErrors;
    std::map<std::string, int> rawNotifications;

    // Takes the first server whose friendly name starts with the wanted prefix and ignores every
    // later one. A device whose name does not match leaves the state untouched, so the search goes
    // on.
    static void OnDevice(GUPnPControlPoint*, GUPnPDeviceProxy* proxy, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->device)
            return;
        const std::string name =
            TakeText(gupnp_device_info_get_friendly_name(GUPNP_DEVICE_INFO(proxy)));
        if (name.rfind(self->namePrefix, 0) != 0)
            return;
        // The lookup returns a new reference, which the GPtr takes over, or null if the device
        // lacks the service; WaitForServer checks for that.
        auto service = [proxy](const char* type) {
            return GPtr<GUPnPServiceProxy>(
                GUPNP_SERVICE_PROXY(gupnp_device_info_get_service(GUPNP_DEVICE_INFO(proxy), type)));
        };
        self->contentDirectory = service("urn:schemas-upnp-org:service:ContentDirectory:1");
        self->connectionManager = service("urn:schemas-upnp-org:service:ConnectionManager:1");
        // The proxy in the signal is borrowed, so a reference is added to keep the device after
        // the callback returns.
        self->device.reset(GUPNP_DEVICE_PROXY(g_object_ref(proxy)));
    }

    // Keeps the latest value of each variable as text, whatever its type: a SystemUpdateID of 7 is
    // stored as "7". A later event overwrites the earlier one.
    static void OnNotify(GUPnPServiceProxy*, const char* variable, GValue* value, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GValue text = G_VALUE_INIT;
        g_value_init(&text, G_TYPE_STRING);
        g_value_transform(value, &text);
        self->events[variable] = Text(g_value_get_string(&text));
        g_value_unset(&text);
    }

    // Counts notifications by service type, regardless of which variables they carry. This shows
    // how often a service sent events, which the map of latest values cannot.
    static void OnRaw(GUPnPServiceProxy* proxy, const char*, GValue*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->rawNotifications[Text(
            gupnp_service_info_get_service_type(GUPNP_SERVICE_INFO(proxy)))] += 1;
    }

    static void OnLost(GUPnPServiceProxy* proxy, GError* error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->subscriptionErrors.push_back(
            Text(gupnp_service_info_get_service_type(GUPNP_SERVICE_INFO(proxy))) + ": " +
            (error ? error->message : "lost"));
    }
};

// Port 0 lets the system choose a free port. If the context cannot be made, the constructor throws
// with GLib's reason. Nothing is searched for yet: the device handler is connected here, and
// WaitForServer starts the browsing.
ControlPoint::ControlPoint(const std::string& iface) : impl_(std::make_unique<Impl>()) {
    GError* error = nullptr;
    impl_->context.reset(
        gupnp_context_new_full(iface.c_str(), nullptr, 0, GSSDP_UDA_VERSION_1_0, &error));
    if (!impl_->context) {
        const std::string message = error ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("GUPnP context on " + iface + ": " + message);
    }
    // Bounds every synchronous action call.
    g_object_set(gupnp_context_get_session(impl_->context.get()), "timeout", 10u, nullptr);
    impl_->controlPoint.reset(
        gupnp_control_point_new(impl_->context.get(), "urn:schemas-upnp-org:device:MediaServer:1"));
    g_signal_connect(impl_->controlPoint.get(), "device-proxy-available",
                     G_CALLBACK(Impl::OnDevice), impl_.get());
}

// Signal handlers are cut off first, so neither a late device nor a lost subscription changes the
// state during the teardown. The state itself outlives the final loop run, since members are
// destroyed only after this body. Services that were never found are skipped.
ControlPoint::~ControlPoint() {
    if (impl_->controlPoint)
        g_signal_handlers_disconnect_by_data(impl_->controlPoint.get(), impl_.get());
    for (GUPnPServiceProxy* proxy :
         {impl_->contentDirectory.get(), impl_->connectionManager.get()}) {
        if (!proxy)
            continue;
        g_signal_handlers_disconnect_by_data(proxy, impl_.get());
        gupnp_service_proxy_set_subscribed(proxy, FALSE);
    }
    // Let the unsubscriptions go out before the context is gone.
    RunUntil([] { return false; }, std::chrono::milliseconds(200));
}

// The prefix has to be stored before browsing starts, because OnDevice compares names against it.
// The result is false on a time-out, and also, without more waiting, when the device was found but
// lacks one of the two services. Once a device is held, another call keeps that one, even for a
// different prefix.
bool ControlPoint::WaitForServer(const std::string& namePrefix, std::chrono::milliseconds limit) {
    impl_->namePrefix = namePrefix;
    gssdp_resource_browser_set_active(GSSDP_RESOURCE_BROWSER(impl_->controlPoint.get()), TRUE);
    return RunUntil([this] { return impl_->device != nullptr; }, limit) &&
           impl_->contentDirectory && impl_->connectionManager;
}

// Like the other device details, this reads from the held device and so needs an earlier
// successful WaitForServer. The friendly and model names are allocated for the caller, hence
// TakeText; the UDN, type and location are borrowed, hence Text.
std::string ControlPoint::FriendlyName() const {
    return TakeText(gupnp_device_info_get_friendly_name(GUPNP_DEVICE_INFO(impl_->device.get())));
}
std::string ControlPoint::ModelName() const {
    return TakeText(gupnp_device_info_get_model_name(GUPNP_DEVICE_INFO(impl_->device.get())));
}
std::string ControlPoint::Udn() const {
    return Text(gupnp_device_info_get_udn(GUPNP_DEVICE_INFO(impl_->device.get())));
}
std::string ControlPoint::DeviceType() const {
    return Text(gupnp_device_info_get_device_type(GUPNP_DEVICE_INFO(impl_->device.get())));
}
std::string ControlPoint::Location() const {
    return Text(gupnp_device_info_get_location(GUPNP_DEVICE_INFO(impl_->device.get())));
}

std::string ControlPoint::ServiceId(bool contentDirectory) const {
    GUPnPServiceProxy* proxy =
        contentDirectory ? impl_->contentDirectory.get() : impl_->connectionManager.get();
    return TakeText(gupnp_service_info_get_id(GUPNP_SERVICE_INFO(proxy)));
}

// One number serves as wanted width and height, and the depth of -1 means no preference. An empty
// type is passed as null, which accepts any image type.
std::optional<ControlPoint::Icon> ControlPoint::FindIcon(const std::string& mimeType, int width,
                                                         bool preferBigger) const {
    Icon icon;
    char* mime = nullptr;
    char* url = gupnp_device_info_get_icon_url(
        GUPNP_DEVICE_INFO(impl_->device.get()), mimeType.empty() ? nullptr : mimeType.c_str(), -1,
        width, width, preferBigger, &mime, &icon.depth, &icon.width, &icon.height);
    // Taken before the address is checked, so the type string is freed on the early return as
    // well.
    icon.mimeType = TakeText(mime);
    if (!url)
        return std::nullopt;
    icon.url = TakeText(url);
    return icon;
}

std::vector<std::string> ControlPoint::ActionNames(bool contentDirectory, std::string* error) {
    GUPnPServiceProxy* proxy =
        contentDirectory ? impl_->contentDirectory.get() : impl_->connectionManager.get();
    // Lives on this stack frame while the asynchronous call writes to it, so the function must not
    // return before the callback has run.
    struct Wait {
        bool done = false;
        GPtr<GUPnPServiceIntrospection> introspection;
        std::string error;
    } wait;
    gupnp_service_info_introspect_async(
        GUPNP_SERVICE_INFO(proxy), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            GError* e = nullptr;
            w->introspection.reset(
                gupnp_service_info_introspect_finish(GUPNP_SERVICE_INFO(source), result, &e));
            if (e)
                w->error = e->message;
            g_clear_error(&e);
            w->done = true;
        },
        &wait);
    // The callback is dispatched by this loop, so waiting without it would never see the answer.
    // The error text is written only on failure; on success the caller's string stays as it was.
    if (!RunUntil([&wait] { return wait.done; }, std::chrono::seconds(10))) {
        // The callback still holds `wait`; run until it is done, bounded by
        // the session time-out.
        RunUntil([&wait] { return wait.done; }, std::chrono::seconds(15));
        *error = "service description not fetched in time";
        return {};
    }
    std::vector<std::string> names;
    if (!wait.introspection) {
        *error = wait.error.empty() ? "no introspection" : wait.error;
        return names;
    }
    // The list belongs to the introspection object, so the names are copied out and the list is
    // not freed.
    for (const GList* l = gupnp_service_introspection_list_action_names(wait.introspection.get());
         l; l = l->next)
        names.emplace_back(static_cast<const char*>(l->data));
    return names;
}

namespace {

// Calls Browse or Search (made by the caller) on the content directory and
// reads the four values both answer with; takes the action.
BrowseAnswer CallListingAction(GUPnPServiceProxy* contentDirectory,
                               GUPnPServiceProxyAction* action) {
    // Sending the call and reading its answer can each fail, and both failures land in the same
    // error. The answer is read only if the call went through, since there is nothing to read
    // otherwise.
    BrowseAnswer answer;
    GError* error = nullptr;
    gupnp_service_proxy_call_action(contentDirectory, action, nullptr, &error);
    char* result = nullptr;
    if (!error)
        gupnp_service_proxy_action_get_result(action, &error, "Result", G_TYPE_STRING, &result,
                                              "NumberReturned", G_TYPE_UINT, &answer.numberReturned,
                                              "TotalMatches", G_TYPE_UINT, &answer.totalMatches,
                                              "UpdateID", G_TYPE_UINT, &answer.updateId, nullptr);
    if (error) {
        // The error domain comes first, so a test can tell a fault reported by the server from a
        // failed transfer; the code and the message follow.
        answer.error = std::string(g_quark_to_string(error->domain)) + " " +
                       std::to_string(error->code) + ": " + error->message;
        g_clear_error(&error);
    }
    answer.result = TakeText(result);
    // Releases the reference the caller got when making the action, so Browse and Search must not
    // touch it after the call.
    gupnp_service_proxy_action_unref(action);
    return answer;
}

}  // namespace

BrowseAnswer ControlPoint::Browse(const std::string& objectId, const std::string& flag,
                                  unsigned start, unsigned count, const std::string& filter) {
    // The arguments are name, type and value triples ended by a null pointer. Nothing checks them
    // at compile time, so each value must have exactly the type named before it. By the
    // ContentDirectory standard a RequestedCount of 0 asks for all entries.
    GUPnPServiceProxyAction* action = gupnp_service_proxy_action_new(
        "Browse", "ObjectID", G_TYPE_STRING, objectId.c_str(), "BrowseFlag", G_TYPE_STRING,
        flag.c_str(), "Filter", G_TYPE_STRING, filter.c_str(), "StartingIndex", G_TYPE_UINT, start,
        "RequestedCount", G_TYPE_UINT, count, "SortCriteria", G_TYPE_STRING, "", nullptr);
    return CallListingAction(impl_->contentDirectory.get(), action);
}

std::string ControlPoint::GetProtocolInfoSource(std::string* error) {
    GUPnPServiceProxyAction* action = gupnp_service_proxy_action_new("GetProtocolInfo", nullptr);
    GError* e = nullptr;
    gupnp_service_proxy_call_action(impl_->connectionManager.get(), action, nullptr, &e);
    char* source = nullptr;
    char* sink = nullptr;
    if (!e)
        gupnp_service_proxy_action_get_result(action, &e, "Source", G_TYPE_STRING, &source, "Sink",
                                              G_TYPE_STRING, &sink, nullptr);
    if (e) {
        *error = e->message;
        g_clear_error(&e);
    }
    // Sink is read along with Source but not returned, so it is freed here. After a failed call it
    // is still null, which g_free accepts.
    g_free(sink);
    gupnp_service_proxy_action_unref(action);
    return TakeText(source);
}

BrowseAnswer ControlPoint::Search(const std::string& containerId, const std::string& criteria,
                                  unsigned start, unsigned count, const std::string& sort,
                                  const std::string& filter) {
    GUPnPServiceProxyAction* action = gupnp_service_proxy_action_new(
        "Search", "ContainerID", G_TYPE_STRING, containerId.c_str(), "SearchCriteria",
        G_TYPE_STRING, criteria.c_str(), "Filter", G_TYPE_STRING, filter.c_str(), "StartingIndex",
        G_TYPE_UINT, start, "RequestedCount", G_TYPE_UINT, count, "SortCriteria", G_TYPE_STRING,
        sort.c_str(), nullptr);
    return CallListingAction(impl_->contentDirectory.get(), action);
}

// Serves content directory actions that take no arguments and answer with one string, such as
// GetSearchCapabilities with its SearchCaps. The error text is written only on failure, so the
// caller should start with an empty one to tell a failure from an empty answer.
std::string ControlPoint::TextAction(const std::string& name, const std::string& argument,
                                     std::string* errorText) {
    GUPnPServiceProxyAction* action = gupnp_service_proxy_action_new(name.c_str(), nullptr);
    GError* error = nullptr;
    gupnp_service_proxy_call_action(impl_->contentDirectory.get(), action, nullptr, &error);
    char* text = nullptr;
    if (!error)
        gupnp_service_proxy_action_get_result(action, &error, argument.c_str(), G_TYPE_STRING,
                                              &text, nullptr);
    if (error) {
        *errorText = error->message;
        g_clear_error(&error);
    }
    gupnp_service_proxy_action_unref(action);
    return TakeText(text);
}

// Returns 0 when the call fails, which is also a possible identifier, so only the error text shows
// a failure.
unsigned ControlPoint::GetSystemUpdateID(std::string* error) {
    GUPnPServiceProxyAction* action = gupnp_service_proxy_action_new("GetSystemUpdateID", nullptr);
    GError* e = nullptr;
    gupnp_service_proxy_call_action(impl_->contentDirectory.get(), action, nullptr, &e);
    unsigned id = 0;
    if (!e)
        gupnp_service_proxy_action_get_result(action, &e, "Id", G_TYPE_UINT, &id, nullptr);
    if (e) {
        *error = e->message;
        g_clear_error(&e);
    }
    gupnp_service_proxy_action_unref(action);
    return id;
}

void ControlPoint::SubscribeBoth() {
    struct Variable {
        GUPnPServiceProxy* proxy;
        const char* name;
        GType type;
    };
    const Variable variables[] = {
        {impl_->contentDirectory.get(), "SystemUpdateID", G_TYPE_UINT},
        {impl_->connectionManager.get(), "SourceProtocolInfo", G_TYPE_STRING},
        {impl_->connectionManager.get(), "SinkProtocolInfo", G_TYPE_STRING},
        {impl_->connectionManager.get(), "CurrentConnectionIDs", G_TYPE_STRING},
    };
    // The callbacks are registered before the subscription is switched on below, because the first
    // event message of a UPnP subscription carries the starting values of the variables.
    for (const Variable& v : variables)
        gupnp_service_proxy_add_notify(v.proxy, v.name, v.type, Impl::OnNotify, impl_.get());
    for (GUPnPServiceProxy* proxy :
         {impl_->contentDirectory.get(), impl_->connectionManager.get()}) {
        gupnp_service_proxy_add_raw_notify(proxy, Impl::OnRaw, impl_.get(), nullptr);
        g_signal_connect(proxy, "subscription-lost", G_CALLBACK(Impl::OnLost), impl_.get());
        gupnp_service_proxy_set_subscribed(proxy, TRUE);
    }
}

// This and the next two return references to live data that grows or changes whenever the main
// loop dispatches an event. To compare before and after, a caller has to copy first.
const std::map<std::string, std::string>& ControlPoint::Events() const {
    return impl_->events;
}
const std::vector<std::string>& ControlPoint::SubscriptionErrors() const {
    return impl_->subscriptionErrors;
}
const std::map<std::string, int>& ControlPoint::RawNotifications() const {
    return impl_->rawNotifications;
}

// Each call uses its own session, so no connection or setting carries over from one fetch to the
// next. An HTTP status such as 404 is not an error here: the error text stays empty and the status
// tells. The text is set for an address that does not parse or a transfer that fails.
HttpAnswer ControlPoint::Get(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
    HttpAnswer answer;
    GPtr<SoupSession> session(soup_session_new_with_options("timeout", 10u, nullptr));
    GPtr<SoupMessage> message(soup_message_new("GET", url.c_str()));
    if (!message) {
        answer.error = "bad URL " + url;
        return answer;
    }
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_message_get_request_headers(message.get()), name.c_str(),
                                    value.c_str());
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read(session.get(), message.get(), nullptr, &error);
    if (error) {
        answer.error = error->message;
        g_clear_error(&error);
    }
    if (body) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        // Copied by length, so null bytes inside a JPEG survive. An empty body may have a null
        // data pointer, which is replaced because a string cannot be assigned from null.
        answer.body.assign(data ? data : "", size);
        g_bytes_unref(body);
    }
    answer.status = soup_message_get_status(message.get());
    soup_message_headers_foreach(
        soup_message_get_response_headers(message.get()),
        +[](const char* name, const char* value, gpointer data) {
            // Header names have no fixed case in HTTP, so they are stored in lower case:
            // "Content-Length" is found under "content-length". If a header is repeated, the last
            // value stays.
            std::string key = name;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            (*static_cast<std::map<std::string, std::string>*>(data))[key] = value;
        },
        &answer.headers);
    return answer;
}

}  // namespace kivo::test
