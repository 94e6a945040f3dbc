/*
 * Answers a GetStatus call by packing a ServerStatus into one a{sv} dictionary and sending it as
 * the method return. ReplyStatus owns the message and opens the outer array, Entry and Strings
 * append one complete key and variant pair per call, and the array is closed before sending. One
 * result code runs through the chain: after the first negative value the remaining appends are
 * skipped and that errno is returned. Containers must be closed in the reverse order of opening,
 * because sd-bus builds the message sequentially.
 */
#include "server/host/status_reply.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/config_interface.h"
#include "server/upnp/server_identity.h"

namespace kivo::host {

namespace {

// Deleter for the reply's unique_ptr, so that every return after the message is created drops the
// reference held here.
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// Appends one "{sv}" entry; `type` is the variant's signature and the rest
// its value, as sd_bus_message_append takes them.
template <typename... Value>
int Entry(sd_bus_message* reply, const char* key, const char* type, Value... value) {
    int r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0)
        r = sd_bus_message_append(reply, "s", key);
    // The values travel through C varargs, so their width must match the signature: "x" reads an
    // int64_t, "b" an int, "s" a pointer to NUL-terminated text. The compiler does not check this
    // here, hence the casts at the call sites.
    if (r >= 0)
        r = sd_bus_message_append(reply, "v", type, value...);
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    return r;
}

// Appends one entry whose variant holds a string array. The containers are opened by hand because
// the number of strings is known only at run time; an empty vector gives an empty array.
int Strings(sd_bus_message* reply, const char* key, const std::vector<std::string>& values) {
    int r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0)
        r = sd_bus_message_append(reply, "s", key);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'v', "as");
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string& value : values) {
        if (r >= 0)
            r = sd_bus_message_append(reply, "s", value.c_str());
    }
    // Closes what was opened above, innermost first: the array, the variant, then the dictionary
    // entry.
    for (int i = 0; i < 3 && r >= 0; ++i)
        r = sd_bus_message_close_container(reply);
    return r;
}

int64_t SecondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

int ReplyStatus(sd_bus_message* call, const library::ServerStatus& status) {
    namespace key = common::status;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_return(call, &raw);
    if (r < 0)
        return r;
    std::unique_ptr<sd_bus_message, MessageUnref> reply(raw);
    sd_bus_message* m = reply.get();
    const library::PassOutcome& last = status.lastPass;
    const bool hadPass = last.result != library::PassResult::kNone;
    const std::string version(upnp::ProductVersion());

    r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0)
        r = Entry(m, key::kVersion, "s", version.c_str());
    if (r >= 0)
        r = Entry(m, key::kPassRunning, "b", static_cast<int>(status.passRunning));
    if (r >= 0)
        r = Entry(m, key::kFoldersSeen, "x", status.foldersSeen);
    if (r >= 0)
        r = Entry(m, key::kFilesSeen, "x", status.filesSeen);
    if (r >= 0)
        r = Entry(m, key::kAudioItems, "x", static_cast<int64_t>(status.items.Audio));
    if (r >= 0)
        r = Entry(m, key::kImageItems, "x", static_cast<int64_t>(status.items.Image));
    if (r >= 0)
        r = Entry(m, key::kVideoItems, "x", static_cast<int64_t>(status.items.Video));
    if (r >= 0)
        r = Entry(m, key::kOtherItems, "x", static_cast<int64_t>(status.items.Other));
    if (r >= 0)
        r = Entry(m, key::kFolders, "x", static_cast<int64_t>(status.items.Folder));
    // Without a finished pass the start is sent as 0. The conditional as a whole has type int64_t,
    // so the literal 0 also reaches the varargs call at full width.
    if (r >= 0)
        r = Entry(m, key::kLastPassStart, "x", hadPass ? SecondsSinceEpoch(last.start) : 0);
    if (r >= 0)
        r = Entry(m, key::kLastPassLength, "x", static_cast<int64_t>(last.length.count()));
    if (r >= 0)
        r = Entry(m, key::kLastPassResult, "s", library::PassResultName(last.result));
    if (r >= 0)
        r = Entry(m, key::kLastPassError, "s", last.error.c_str());
    if (r >= 0)
        r = Entry(m, key::kLastPassFoldersSeen, "x", last.foldersSeen);
    if (r >= 0)
        r = Entry(m, key::kLastPassFilesSeen, "x", last.filesSeen);
    if (r >= 0)
        r = Entry(m, key::kLastPassFilesAdded, "x", last.filesAdded);
    if (r >= 0)
        r = Entry(m, key::kLastPassFilesUnread, "x", last.filesUnread);
    if (r >= 0)
        r = Entry(m, key::kCatalogFolder, "s", status.catalogFolder.c_str());
    if (r >= 0)
        r = Strings(m, key::kDeviceUrls, status.deviceUrls);
    const library::WatchStatus& watch = status.watch;
    if (r >= 0)
        r = Entry(m, key::kWatching, "b", static_cast<int>(watch.running));
    if (r >= 0)
        r = Entry(m, key::kWatchedFolders, "x", static_cast<int64_t>(watch.watched));
    if (r >= 0)
        r = Entry(m, key::kUnwatchedFolders, "x", static_cast<int64_t>(watch.overLimit));
    if (r >= 0)
        r = Entry(m, key::kNetworkFolders, "x", static_cast<int64_t>(watch.network));
    if (r >= 0)
        r = Entry(m, key::kPendingFolders, "x", static_cast<int64_t>(watch.pending));
    if (r >= 0)
        r = Entry(m, key::kWatchOverflows, "x", static_cast<int64_t>(watch.overflows));
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r < 0)
        return r;
    // A null bus selects the one the message belongs to, and a null cookie means no answer to this
    // message is tracked.
    return sd_bus_send(nullptr, m, nullptr);
}

}  // namespace kivo::host
