#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/config_interface.h"
#include "server/host/module_lifetime.h"

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace kivo::library {
class MediaServerCore;
}

// The automation host on the bus: the class object of KivoMediaServerConfig
// (com.kivo.ClassFactory at the factory path, owning the bus name), one bus
// object per CreateInstance, and the main thread's event loop through which
// every call arrives, one at a time.
//
// The module lock count (ModuleLifetime) counts live objects and client locks
// of the class object. An object ends with its Release or when the client that
// created it leaves the bus; a vanished client's class locks are dropped too.
//
// Every configuration call, CreateInstance and LockServer is first checked
// against the rights rule with the caller's unix user and groups as the bus
// reports them (caller_rights.h); a refused caller gets
// org.freedesktop.DBus.Error.AccessDenied. Introspection stays open.
//
// Threads: everything runs on the main thread except PostQuit, which any
// thread may call (the shutdown monitor does).
namespace kivo::host {

using CoreReference = std::atomic<library::MediaServerCore*>;

class AutomationHost {
  public:
    // `core` is the process-wide reference, null until the start-up thread
    // has created the media server object. `shutdownTimeout` is the module's
    // quit delay (ModuleLifetime).
    explicit AutomationHost(const CoreReference& core, std::chrono::milliseconds shutdownTimeout =
                                                           ModuleLifetime::kShutdownTimeout);
    ~AutomationHost();
    AutomationHost(const AutomationHost&) = delete;
    AutomationHost& operator=(const AutomationHost&) = delete;

    ModuleLifetime& Lifetime() { return lifetime_; }

    // Connects to the bus (the activating bus, else the session bus, else the
    // system bus), registers the class object and takes the bus name. kS_OK
    // or kE_FAIL.
    common::HResult RegisterClassObject();

    // Runs until the quit request, a signal read from signalFd (which may be
    // -1), or the loss of the bus connection.
    void RunEventLoop(int signalFd);

    // The quit message: makes RunEventLoop return. Any thread.
    void PostQuit();

    // Gives up the bus name, drops every object and closes the connection.
    common::HResult RevokeClassObject();

  private:
    class ConfigObject;
    struct BusCloser {
        void operator()(sd_bus* bus) const;
    };
    struct SlotCloser {
        void operator()(sd_bus_slot* slot) const;
    };
    using SlotPtr = std::unique_ptr<sd_bus_slot, SlotCloser>;

    friend struct BusCallbacks;  // the sd-bus handlers, in the .cpp
    int CreateInstance(sd_bus_message* m);
    // Whether the caller of `m` may configure the server (caller_rights.h);
    // a refusal is logged.
    bool CallerMayConfigure(sd_bus_message* m);
    int LockServer(sd_bus_message* m);
    // Marks the object for release; it is destroyed after the current
    // dispatch, so no handler ever runs on a destroyed object.
    void ScheduleRelease(const std::string& path);
    void ReleaseScheduled();
    void ClientVanished(const std::string& client);

    const CoreReference& core_;
    ModuleLifetime lifetime_;
    int quitFd_ = -1;  // eventfd; written by PostQuit from any thread

    // Main thread only, from here on.
    std::unique_ptr<sd_bus, BusCloser> bus_;
    SlotPtr factorySlot_;
    SlotPtr nameOwnerSlot_;
    uint64_t nextObjectNumber_ = 1;
    std::map<std::string, std::unique_ptr<ConfigObject>> objects_;  // by object path
    std::vector<std::string> scheduledReleases_;
    std::map<std::string, long> clientLocks_;   // LockServer(true) count per client
    std::map<std::string, bool> callerRights_;  // CallerMayConfigure's answer per client
};

}  // namespace kivo::host
