/*
 * Serves the configuration interface over sd-bus from a single poll loop. RegisterClassObject sets
 * up the connection, the name-owner watch and the factory object; RunEventLoop then pumps
 * messages, which reach the factory handler or a ConfigObject through C callbacks whose userdata
 * is the C++ object. A ConfigObject matches each call against the method table, asks the host
 * about the caller's rights, and passes the call to the media server core. Live objects and client
 * locks each hold one count in lifetime_, so code that drops one while the host keeps running
 * pairs it with one Unlock. Handlers queue the removal of objects, and the loop carries it out
 * between messages.
 */
#include "server/host/automation_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/bstr_text.h"
#include "platform/log.h"
#include "platform/trace.h"
#include "server/host/caller_rights.h"
#include "server/host/introspection.h"
#include "server/host/status_reply.h"
#include "server/library/media_server_core.h"

namespace kivo::host {

namespace {

// sd-bus answers a positive number for a match, 0 for none and a negative errno on failure, so the
// comparison turns a failure into "no match". A null member matches any method of the interface.
bool IsCall(sd_bus_message* m, const char* interface, const char* member) {
    return sd_bus_message_is_method_call(m, interface, member) > 0;
}

bool IsIntrospect(sd_bus_message* m) {
    return IsCall(m, "org.freedesktop.DBus.Introspectable", "Introspect");
}

// A message without a sender gives an empty string, which CallerMayConfigure takes care not to
// remember as a client.
std::string Sender(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    return sender != nullptr ? sender : "";
}

// The in-arguments of a method as a bus signature ("s", "i" or "").
std::string InSignature(const common::MethodSpec& method) {
    std::string signature;
    for (int i = 0; i < method.argCount; ++i) {
        const common::ArgSpec& arg = method.args[static_cast<std::size_t>(i)];
        if (arg.direction == common::ArgDirection::In)
            signature += common::BusSignature(arg.type);
    }
    return signature;
}

// The result points into the kConfigMethods table, so nobody frees it; null means the table has no
// such method.
const common::MethodSpec* MethodNamed(const char* member) {
    if (member == nullptr)
        return nullptr;
    for (const common::MethodSpec& method : common::kConfigMethods) {
        if (method.name == member)
            return &method;
    }
    return nullptr;
}

int ReplyText(sd_bus_message* m, const std::u16string& text) {
    return sd_bus_reply_method_return(m, "s", common::EncodeUtf8(text).c_str());
}

int ReplyLong(sd_bus_message* m, int32_t value) {
    return sd_bus_reply_method_return(m, "i", value);
}

// sd-bus needs its own connection to the bus that started us, so that an
// activated server answers on that bus even when the environment also names
// another one.
sd_bus* ConnectToBus() {
    // When a starter address is set but cannot be reached, the answer is null rather than another
    // bus: the client that caused the activation would not find the server there.
    sd_bus* bus = nullptr;
    if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS"); starter && *starter) {
        // Bus-client mode has to be set before the start, because it makes sd-bus say Hello to the
        // daemon and obtain a unique name; without it the connection would be treated as a direct
        // peer.
        if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, starter) >= 0 &&
            sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
            return bus;
        }
        sd_bus_unref(bus);
        return nullptr;
    }
    if (sd_bus_open_user(&bus) >= 0)
        return bus;
    bus = nullptr;
    if (sd_bus_open_system(&bus) >= 0)
        return bus;
    return nullptr;
}

}  // namespace

// One KivoMediaServerConfig object: the configuration interface at its own
// path, on behalf of the client that created it. It holds no state beyond its
// identity; the method bodies act on the process's MediaServerCore.
//
// Runs on: the main thread.
class AutomationHost::ConfigObject {
  public:
    ConfigObject(AutomationHost& host, std::string path, std::string creator)
        : host_(host), path_(std::move(path)), creator_(std::move(creator)) {}

    // The bus keeps the raw `this` as userdata, so the object must stay at one address while slot_
    // lives. Dropping slot_ takes the path off the bus again.
    bool Register(sd_bus* bus) {
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_object(bus, &slot, path_.c_str(), &ConfigObject::OnMessage, this) < 0) {
            return false;
        }
        slot_.reset(slot);
        return true;
    }

    const std::string& Creator() const { return creator_; }

  private:
    static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        return static_cast<ConfigObject*>(userdata)->Dispatch(m, error);
    }

    // The order of the checks matters: introspection is answered before any rights check, Release
    // is judged by who created the object instead of by rights, and an unknown member returns 0
    // before the caller's credentials are looked up.
    int Dispatch(sd_bus_message* m, sd_bus_error* error) {
        if (IsIntrospect(m)) {
            return sd_bus_reply_method_return(m, "s", ConfigObjectIntrospection().c_str());
        }
        if (!IsCall(m, common::kConfigInterface, nullptr)) {
            return 0;  // the bus answers with its standard error
        }
        const char* member = sd_bus_message_get_member(m);
        if (member != nullptr && std::strcmp(member, common::kReleaseMethod) == 0) {
            return Release(m, error);
        }
        // The status method is kept apart from the table lookup because it has its own reply
        // builder and no dispId for Invoke.
        const bool status = member != nullptr && std::strcmp(member, common::kStatusMethod) == 0;
        const common::MethodSpec* method = status ? nullptr : MethodNamed(member);
        if (method == nullptr && !status)
            return 0;
        // Rights come before the argument check, so a refused caller gets AccessDenied even when
        // its arguments are wrong too.
        if (!host_.CallerMayConfigure(m))
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, kAccessDeniedText);
        if (status) {
            if (sd_bus_message_has_signature(m, "") <= 0) {
                return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s takes no arguments",
                                         member);
            }
            // The pointer is loaded once, so the null test and the call use the same value even if
            // the start-up thread sets it in between. Until then the reply carries a default
            // ServerStatus.
            library::MediaServerCore* core = host_.core_.load();
            return ReplyStatus(m, core ? core->Status() : library::ServerStatus{});
        }
        // Invoke reads its arguments without looking at the read results, and relies on this match
        // of the signature. A new method needs its in-arguments in the table to agree with the
        // reads in its case.
        if (sd_bus_message_has_signature(m, InSignature(*method).c_str()) <= 0) {
            return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                                     "%s takes the arguments \"%s\"", member,
                                     InSignature(*method).c_str());
        }
        return Invoke(*method, m);
    }

    // Only the creating client may end its object.
    int Release(sd_bus_message* m, sd_bus_error* error) {
        // Bus names are compared, not users: a second connection of the same user is refused as
        // well.
        if (Sender(m) != creator_) {
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                                    "Only the client that created the object may release it");
        }
        host_.ScheduleRelease(path_);
        return sd_bus_reply_method_return(m, "");
    }

    // Expects a method from the table and a message whose signature Dispatch has matched. While
    // the core is null, getters answer an empty text or 0, and calls without a result still answer
    // success. Strings read from the message belong to it, so they are decoded before the message
    // goes away.
    int Invoke(const common::MethodSpec& method, sd_bus_message* m) {
        library::MediaServerCore* core = host_.core_.load();
        int32_t number = 0;
        const char* text = "";
        switch (method.dispId) {
            case 1:  // GetVersionInfo
                FireServerLogEvent("GetVersionInfo() called");
                return ReplyText(m, core ? core->GetVersionInfo() : std::u16string());
            case 2:  // GetSharedFolders
                return ReplyText(m, core ? core->GetSharedFolders() : std::u16string());
            case 3:  // AddSharedFolder
                sd_bus_message_read(m, "s", &text);
                return ReplyLong(m, core ? core->AddSharedFolder(common::DecodeUtf8(text)) : 0);
            case 4:  // RemoveSharedFolder
                sd_bus_message_read(m, "s", &text);
                if (core)
                    core->RemoveSharedFolder(common::DecodeUtf8(text));
                return sd_bus_reply_method_return(m, "");
            case 5:  // ForceUpdate
                if (core)
                    core->ForceUpdate();
                return sd_bus_reply_method_return(m, "");
            case 6:  // SetScanInterval
                sd_bus_message_read(m, "i", &number);
                if (core)
                    core->SetScanInterval(number);
                return sd_bus_reply_method_return(m, "");
            case 7:  // GetScanInterval
                return ReplyLong(m, core ? core->GetScanInterval() : 0);
            case 8:  // GetPath
                sd_bus_message_read(m, "i", &number);
                return ReplyText(m, core ? core->GetPath(number) : std::u16string());
            case 9:  // GetTitle
                sd_bus_message_read(m, "i", &number);
                return ReplyText(m, core ? core->GetTitle(number) : std::u16string());
            case 10:  // GetCreator
                sd_bus_message_read(m, "i", &number);
                return ReplyText(m, core ? core->GetCreator(number) : std::u16string());
            case 11:  // GetDuration
                sd_bus_message_read(m, "i", &number);
                return ReplyLong(m, core ? core->GetDuration(number) : 0);
            default:
                // A table entry without a case here counts as not handled, and sd-bus answers the
                // caller with an error.
                return 0;
        }
    }

    // The event goes to every client listening on this object; it leaves
    // before the answer of the call that fired it.
    void FireServerLogEvent(const char* message) {
        sd_bus_emit_signal(host_.bus_.get(), path_.c_str(), common::kEventsInterface,
                           common::kServerLogEvent, "s", message);
    }

    AutomationHost& host_;
    const std::string path_;
    const std::string creator_;  // unique bus name of the creating client
    SlotPtr slot_;
};

// The handlers are static members of a struct so that the host can befriend them all by one name;
// they need its private methods, and sd-bus takes plain function pointers.
struct BusCallbacks {
    static int OnFactoryMessage(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
};

// Flushing first sends replies and signals still queued; a plain unref could drop them.
void AutomationHost::BusCloser::operator()(sd_bus* bus) const {
    sd_bus_flush_close_unref(bus);
}

void AutomationHost::SlotCloser::operator()(sd_bus_slot* slot) const {
    sd_bus_slot_unref(slot);
}

// A failed eventfd leaves quitFd_ at -1, which RegisterClassObject later reports as kE_FAIL.
AutomationHost::AutomationHost(const CoreReference& core, std::chrono::milliseconds shutdownTimeout)
    : core_(core),
      lifetime_([this] { PostQuit(); }, shutdownTimeout),
      quitFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The monitor stops first because its thread may call PostQuit, which writes to quitFd_. Objects
// and slots go before the connection they are registered on, and the descriptor is closed last.
AutomationHost::~AutomationHost() {
    lifetime_.StopMonitor();
    objects_.clear();
    factorySlot_.reset();
    nameOwnerSlot_.reset();
    bus_.reset();
    if (quitFd_ >= 0)
        ::close(quitFd_);
}

common::HResult AutomationHost::RegisterClassObject() {
    if (quitFd_ < 0)
        return common::kE_FAIL;
    bus_.reset(ConnectToBus());
    if (!bus_) {
        platform::Trace("Kivo media server: no bus to register on\n");
        return common::kE_FAIL;
    }
    sd_bus_slot* slot = nullptr;
    // The watch and the factory object are in place before the name is requested, since calls may
    // arrive as soon as the name is owned. A failure on the way leaves the earlier steps standing
    // until RevokeClassObject or the destructor clears them.
    if (sd_bus_match_signal(bus_.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameOwnerChanged",
                            &BusCallbacks::OnNameOwnerChanged, this) < 0) {
        return common::kE_FAIL;
    }
    nameOwnerSlot_.reset(slot);
    if (sd_bus_add_object(bus_.get(), &slot, common::kFactoryPath, &BusCallbacks::OnFactoryMessage,
                          this) < 0) {
        return common::kE_FAIL;
    }
    factorySlot_.reset(slot);
    // With flags 0 the request neither queues for the name nor replaces its owner, so a second
    // server fails here while the first one runs.
    if (int r = sd_bus_request_name(bus_.get(), common::kBusName, 0); r < 0) {
        platform::Trace("Kivo media server: cannot own %s (%s)\n", common::kBusName,
                        std::strerror(-r));
        return common::kE_FAIL;
    }
    return common::kS_OK;
}

common::HResult AutomationHost::RevokeClassObject() {
    if (!bus_)
        return common::kE_FAIL;
    // The result is kept until the end, so the teardown is completed even when the bus refuses to
    // release the name.
    const int r = sd_bus_release_name(bus_.get(), common::kBusName);
    // Gives back the count each object took in CreateInstance: three live objects mean three
    // Unlocks before the map is cleared.
    for (std::size_t i = 0; i < objects_.size(); ++i)
        lifetime_.Unlock();
    objects_.clear();
    scheduledReleases_.clear();
    callerRights_.clear();
    factorySlot_.reset();
    nameOwnerSlot_.reset();
    bus_.reset();
    return r < 0 ? common::kE_FAIL : common::kS_OK;
}

// The eventfd keeps its count until it is read, so a quit posted before the loop reaches poll is
// not lost, and several posts end the loop once.
void AutomationHost::PostQuit() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(quitFd_, &one, sizeof one);
}

void AutomationHost::RunEventLoop(int signalFd) {
    for (;;) {
        // Runs until sd-bus reports 0, nothing left to do. Messages it has already read into its
        // own queue would not wake poll, so sleeping earlier could leave a call waiting.
        for (;;) {
            const int r = sd_bus_process(bus_.get(), nullptr);
            // Here the handler has returned, so its object may be destroyed. This comes before the
            // error check, so releases queued in the last step are still carried out.
            ReleaseScheduled();
            if (r < 0) {
                platform::Trace("Kivo media server: bus connection lost (%s)\n", std::strerror(-r));
                return;
            }
            if (r == 0)
                break;
        }
        // Built anew each round because the events sd-bus wants change: it asks for POLLOUT while
        // output is waiting.
        struct pollfd fds[3] = {
            {sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
            {quitFd_, POLLIN, 0},
            {signalFd, POLLIN, 0},
        };
        int timeoutMs = -1;
        uint64_t deadline = 0;
        if (sd_bus_get_timeout(bus_.get(), &deadline) > 0 && deadline != UINT64_MAX) {
            struct timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                                   static_cast<uint64_t>(now.tv_nsec) / 1000u;
            // The deadline is an absolute monotonic time in microseconds, and the wait is rounded
            // up to whole milliseconds: 1500 left gives (1500 + 999) / 1000 = 2. Rounding down
            // would turn 300 left into 0 and spin until the deadline.
            timeoutMs = deadline <= nowUs ? 0 : static_cast<int>((deadline - nowUs + 999) / 1000);
        }
        // Without a signal descriptor the count of 2 leaves the third entry out. After EINTR the
        // revents are still 0, so the loop simply starts another round.
        if (::poll(fds, signalFd >= 0 ? 3 : 2, timeoutMs) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            uint64_t value = 0;
            // Reading sets the counter back to 0, so a later RunEventLoop would not return at once
            // on the same request.
            [[maybe_unused]] ssize_t n = ::read(quitFd_, &value, sizeof value);
            return;
        }
        if (signalFd >= 0 && (fds[2].revents & POLLIN)) {
            struct signalfd_siginfo info {};
            [[maybe_unused]] ssize_t n = ::read(signalFd, &info, sizeof info);
            platform::Trace("Kivo media server: signal %u, quitting\n", info.ssi_signo);
            return;
        }
    }
}

int BusCallbacks::OnFactoryMessage(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<AutomationHost*>(userdata);
    if (IsIntrospect(m)) {
        return sd_bus_reply_method_return(m, "s", FactoryIntrospection().c_str());
    }
    // The signature is part of the match, so a wrong argument list falls through to the bus's
    // error for an unknown method.
    const bool create = IsCall(m, common::kFactoryInterface, "CreateInstance") &&
                        sd_bus_message_has_signature(m, "") > 0;
    const bool lock = IsCall(m, common::kFactoryInterface, "LockServer") &&
                      sd_bus_message_has_signature(m, "b") > 0;
    if (!create && !lock)
        return 0;
    // Objects and locks serve configuration only, and a lock keeps the
    // server running: neither is given to a caller who may not configure.
    if (!self->CallerMayConfigure(m))
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, kAccessDeniedText);
    return create ? self->CreateInstance(m) : self->LockServer(m);
}

// Credentials are looked up once per client and both answers are remembered, so a refusal is
// logged at the client's first call and not at each retry. A caller whose credentials cannot be
// had is refused.
bool AutomationHost::CallerMayConfigure(sd_bus_message* m) {
    const std::string sender = Sender(m);
    if (auto known = callerRights_.find(sender); known != callerRights_.end())
        return known->second;
    const std::optional<CallerCredentials> caller = QueryCallerCredentials(bus_.get(), sender);
    const bool allowed = caller && MayConfigure(*caller);
    if (!allowed) {
        const char* member = sd_bus_message_get_member(m);
        if (caller) {
            platform::Log(platform::LogLevel::kNotice,
                          "Refused %s from user %u: neither an administrator nor a member of "
                          "the group kivo",
                          member ? member : "a call", static_cast<unsigned>(caller->uid));
        } else {
            platform::Log(platform::LogLevel::kWarning,
                          "Refused %s from %s: the bus does not say who the caller is",
                          member ? member : "a call", sender.c_str());
        }
    }
    // A client's credentials are those of its connection, fixed when it
    // connected; the entry goes when the client leaves the bus.
    if (!sender.empty())
        callerRights_[sender] = allowed;
    return allowed;
}

// Numbers only go up, so a path is not reused within the process, even after its object is
// released or fails to register. Registration precedes the map entry and the Lock, so a failure
// leaves nothing to undo.
int AutomationHost::CreateInstance(sd_bus_message* m) {
    const std::string path = common::kConfigPathPrefix + std::to_string(nextObjectNumber_++);
    auto object = std::make_unique<ConfigObject>(*this, path, Sender(m));
    if (!object->Register(bus_.get())) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_NO_MEMORY, "cannot create %s",
                                          path.c_str());
    }
    objects_.emplace(path, std::move(object));
    lifetime_.Lock();
    return sd_bus_reply_method_return(m, "o", path.c_str());
}

// Each accepted lock adds one to the client's count and one to lifetime_. After two locks, the
// first unlock takes the count from 2 to 1, the second removes the entry, and a third changes
// nothing but still gets a normal reply.
int AutomationHost::LockServer(sd_bus_message* m) {
    int lock = 0;
    if (sd_bus_message_read(m, "b", &lock) < 0)
        return -EINVAL;
    const std::string client = Sender(m);
    if (lock) {
        ++clientLocks_[client];
        lifetime_.Lock();
    } else if (auto it = clientLocks_.find(client); it != clientLocks_.end()) {
        // An unlock without a lock of the same client is ignored: one client
        // cannot take away another's hold on the server.
        if (--it->second == 0)
            clientLocks_.erase(it);
        lifetime_.Unlock();
    }
    return sd_bus_reply_method_return(m, "");
}

void AutomationHost::ScheduleRelease(const std::string& path) {
    scheduledReleases_.push_back(path);
}

void AutomationHost::ReleaseScheduled() {
    std::vector<std::string> paths;
    paths.swap(scheduledReleases_);
    for (const std::string& path : paths) {
        // A path can be queued twice, by its client's Release and by that client vanishing. The
        // second erase finds nothing, so the count is given back once.
        if (objects_.erase(path) > 0)
            lifetime_.Unlock();
    }
}

int BusCallbacks::OnNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return 0;
    // Names starting with ":" are unique connection names, and an empty new owner means the
    // connection is gone. For example, ":1.42" passing from ":1.42" to "" counts as a client
    // leaving, while a well-known name losing its owner does not.
    if (name != nullptr && name[0] == ':' && newOwner != nullptr && newOwner[0] == '\0') {
        static_cast<AutomationHost*>(userdata)->ClientVanished(name);
    }
    return 0;
}

// Runs inside a bus handler, so the client's objects are queued, which also leaves objects_
// unchanged while it is iterated. The client's locks are returned one by one: three held locks
// give three Unlocks.
void AutomationHost::ClientVanished(const std::string& client) {
    callerRights_.erase(client);
    for (const auto& [path, object] : objects_) {
        if (object->Creator() == client)
            ScheduleRelease(path);
    }
    if (auto it = clientLocks_.find(client); it != clientLocks_.end()) {
        const long locks = it->second;
        clientLocks_.erase(it);
        for (long i = 0; i < locks; ++i)
            lifetime_.Unlock();
    }
}

}  // namespace kivo::host
