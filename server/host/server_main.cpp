// Process entry of the server, and the one place that says which threads
// the process runs, what each owns, and in which order locks may be taken.
//
// Threads, by the names they give themselves (top -H and gdb show them):
// - main: runs the bus event loop and with it every configuration call, one
//   at a time (AutomationHost). SIGINT and SIGTERM are blocked in every
//   thread and read from a signalfd by that loop, so they end the server
//   along the same path as the quit request. After the loop it owns the
//   media server object and stops it (MediaServerCore::Stop).
// - "kivo-start", the start-up thread: creates MediaServerCore and runs its
//   Start (opens the catalog, starts the folder watcher, brings the network
//   side up, launches the first pass), then ends. The exit path joins it
//   before it stops the object, so the object is never stopped or destroyed
//   while its Start still runs.
// - "kivo-lifetime", the shutdown monitor (ModuleLifetime): once the last
//   lock falls it waits out the quit delay and posts the quit request.
// - "kivo-query", the content directory's query worker: answers each queued
//   Browse and Search from the catalog on its connection. It starts the UPnP
//   thread and ends after it.
// - "kivo-upnp", the UPnP thread: runs the event chain and, on it, all that
//   is registered there and lives no longer than the chain: the device stack
//   (SSDP, GENA, descriptions, SOAP control and the action handlers), the web
//   server's connections (accept, reading, answers in memory, time rules),
//   the handlers of the HTTP directories, the timer lists (the rescan timer:
//   periodic passes are launched from here) and the address monitor.
// - "kivo-send", at most four, started with the first stream: each write of
//   a file range goes out with sendfile(2) on one of them, so that a read
//   waiting for the disk holds up one stream and not the chain. There are no
//   file reader threads.
// - "kivo-commit", the catalog's committer: commits the transaction writers
//   gather once it is old enough (kCommitDelay, longer during a pass), and
//   copies the log into the file on a connection of its own, without the
//   store's lock.
// - "kivo-pass", one per rescan pass with its follow-ups: owned by the
//   library state (LibraryState::StartPassThread), an ended one joined by the
//   next start, all of them by StopLibrary before the catalog closes.
// - "kivo-watch" reads the kernel's inotify events and notes the folders
//   that changed, never touching the catalog; "kivo-watch-pass" visits them
//   as a pass would, under updateLock. LibraryWatch::Stop joins both.
// - "kivo-thumbnails": makes thumbnails on a player's first request and
//   removes those of deleted items; joined when the network side goes down.
// - Metadata and thumbnails are read in extractor processes
//   (kivo-media-extractor), each owned by the pass, visit or thumbnail thread
//   that started it and ending with the server; in each, a "kivo-watchdog"
//   thread bounds the bytes one file may make it read.
//
// Locks, in the order they may be taken: a thread that holds one takes only
// those further down, never one above.
// 1. updateLock (LibraryState), a semaphore held by a pass, a visit or a
//    shared-folder change for all its writes to the catalog.
// 2. The lock of an HTTP directory's entry (VirtualDirectory), held while
//    its handler runs; the listing lock of the Browse counts
//    (BrowseCountCache), held while a kept listing is read; the producer
//    table's lock (ResourceProducerTable), held while the producers describe
//    an object's resources; GENA's subscriber lock (DeviceStack), under which
//    answers and events go out.
// 3. The store's lock (the catalog connection's), taken by every catalog
//    call. Under it the catalog calls its change listener, which only flags
//    the moderated event and wakes the chain, and its item removal listener,
//    which only queues work for the thumbnail thread.
// 4. Locks that call out to nothing: a web connection's (its sends; under it
//    only the send pool's queue and the chain's wake-up), the web client's,
//    the timer lists' (under the rescan timer's own), the thumbnail cache's
//    queue, the folder watcher's, the pass bookkeeping of LibraryState, the
//    lifetime's event lock and the small state locks of MediaServerCore, the
//    content directory and its query queue.
// So nothing waits for updateLock while it holds the store's lock, and
// nothing calls the catalog or a directory while it holds a connection's.

#include "server/host/server_main.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "common/config_interface.h"
#include "platform/data_folder.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/program_path.h"
#include "platform/rights.h"
#include "platform/trace.h"
#include "server/catalog/catalog_store.h"
#include "server/host/automation_host.h"
#include "server/host/command_line.h"
#include "server/host/registration.h"
#include "server/library/media_server_core.h"
#include "server/upnp/server_identity.h"

namespace kivo::host {

namespace {

// The longest program path the server starts from is 259 bytes, the bound it
// has always kept for its own path. A longer one is refused at start rather
// than cut: a cut path would name another folder for the catalog and icons.
constexpr std::size_t kMaxProgramPath = 260;

constexpr const char* kHelpText =
    "Usage: kivo-media-server [--service]\n"
    "       kivo-media-server -RegServer | -UnregServer\n"
    "       kivo-media-server --help | --version\n"
    "\n"
    "Kivo Media Server shares the media files of the folders you choose with the\n"
    "UPnP AV players of your home network. It is configured over D-Bus with\n"
    "kivo-config or lumadesk-settings; `kivo-config status` tells what it is doing.\n"
    "\n"
    "  --service      keep serving after the last configuration client has gone\n"
    "                 (the systemd units start the server so)\n"
    "  -RegServer     register the server for the user (registry entries, D-Bus\n"
    "                 activation file) and end\n"
    "  -UnregServer   remove that registration and end\n"
    "  --help         show this help and end\n"
    "  --version      show the version and end\n"
    "\n"
    "Without an option the server serves until it is ended, or until 5 seconds\n"
    "after its last configuration client has gone.\n"
    "\n"
    "Files: the catalog lives in $XDG_DATA_HOME/kivo/ (~/.local/share/kivo/) for a\n"
    "user's server and in /var/lib/kivo/ for the system service; the first start\n"
    "copies it from the pristine catalog that ships in /usr/share/kivo/.\n"
    "KIVO_HOME=FOLDER keeps every file in that one folder instead.\n"
    "Environment: KIVO_LOG_LEVEL=error|warning|notice|info|debug, KIVO_TRACE=1\n"
    "(protocol trace on standard error).\n"
    "\n"
    "See kivo-media-server(1).\n";

int ExitStatus(common::HResult hr) {
    return static_cast<int>(static_cast<uint32_t>(hr) & 0xFFu);
}

// Owner of the media server object and of the start-up thread that creates and
// starts it. The reference readers see is published before Start is called.
class MediaServerStartup {
  public:
    MediaServerStartup(CoreReference& reference, const library::MediaServerCore::Options& options)
        : reference_(reference), options_(options) {}
    ~MediaServerStartup() { StopAndDestroy(); }

    // Returns once the object exists and its reference is published: the
    // class object is registered after this, so the call that activated the
    // server never finds the reference still null (it would be answered with
    // nothing, as if the catalog were empty). Start itself runs on.
    bool Begin() {
        std::promise<void> created;
        std::future<void> published = created.get_future();
        try {
            thread_ = std::thread([this, &created] { Run(created); });
        } catch (const std::system_error&) {
            return false;
        }
        published.wait();
        return true;
    }

    // Main thread, exit path: waits for a start still under way, then stops.
    void StopAndDestroy() {
        if (thread_.joinable())
            thread_.join();
        if (core_) {
            reference_ = nullptr;
            if (!core_->Stop()) {
                // A pass thread still uses the object: end without running
                // any destructor under it. The catalog stays whole.
                std::fflush(nullptr);
                ::_exit(ExitStatus(common::kE_FAIL));
            }
            core_.reset();
        }
    }

  private:
    void Run(std::promise<void>& created) {
        ::pthread_setname_np(::pthread_self(), "kivo-start");
        core_ = std::make_unique<library::MediaServerCore>(options_);
        reference_ = core_.get();
        created.set_value();  // `created` is gone once Begin has returned
        const std::string path = platform::ProgramPath();
        if (path.empty() || path.size() >= kMaxProgramPath) {
            core_->AbandonStart();
            return;
        }
        // The catalog is opened in the data folder, made from the shipped
        // catalog on the first start; a folder that cannot be prepared
        // leaves a start that fails to open the catalog.
        std::string reason;
        std::string folder = platform::PrepareDataFile(catalog::CatalogStore::kFileName, reason);
        if (folder.empty()) {
            platform::Log(platform::LogLevel::kError, "%s", reason.c_str());
            folder = platform::DataFolder();
        }
        core_->Start(folder);
    }

    CoreReference& reference_;
    const library::MediaServerCore::Options options_;
    std::unique_ptr<library::MediaServerCore>
        core_;  // start-up thread, then main thread after join
    std::thread thread_;
};

common::HResult Serve(bool service, const ServerHooks& hooks) {
    // 1. One server per machine.
    platform::InstanceLock instance{std::string(common::kServerInstanceLockName)};
    if (!instance.acquired())
        return common::kE_FAIL;

    // 2. Administrators and power users only.
    if (!platform::IsPrivilegedUser())
        return common::kE_FAIL;

    // Signals are read by the event loop; every thread started from here on
    // inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

    CoreReference core{nullptr};
    MediaServerStartup startup(core, hooks.core);
    AutomationHost host(core, hooks.shutdownTimeout.value_or(ModuleLifetime::kShutdownTimeout));

    // 3. The start-up thread.
    startup.Begin();

    // 4. The class object.
    common::HResult hr = host.RegisterClassObject();
    if (hr != common::kS_OK) {
        host.Lifetime().SetDelayedShutdown(false);
    } else if (host.Lifetime().DelayedShutdown() && !host.Lifetime().StartMonitor()) {
        hr = common::kE_FAIL;
    }

    // A service holds a lock on itself: players rely on it after the last
    // configuration client has gone.
    if (hr == common::kS_OK && service)
        host.Lifetime().Lock();

    // 5. The event loop.
    if (hr == common::kS_OK)
        host.RunEventLoop(signalFd);

    // 6. Revoke, then pause so that clients see the server gone before it
    //    stops its media server object.
    if (hr == common::kS_OK) {
        host.Lifetime().StopMonitor();
        hr = host.RevokeClassObject();
        if (host.Lifetime().DelayedShutdown()) {
            std::this_thread::sleep_for(
                hooks.pauseAfterRevoke.value_or(ModuleLifetime::kPauseAfterRevoke));
        }
    }

    // 7. Stop and destroy the media server object.
    startup.StopAndDestroy();
    if (signalFd >= 0)
        ::close(signalFd);
    return hr;
}

}  // namespace

int RunServer(int argc, const char* const* argv, const ServerHooks& hooks) {
    const ProgramOptions options = ParseProgramOptions(argc, argv);
    if (options.help) {
        std::fputs(kHelpText, stdout);
        return 0;
    }
    if (options.version) {
        std::printf("kivo-media-server (Kivo Media Server) %.*s\n",
                    static_cast<int>(upnp::ProductVersion().size()), upnp::ProductVersion().data());
        return 0;
    }
    switch (ParseCommandLine(JoinArguments(argc, argv))) {
        case CommandLineAction::RegServer:
            return ExitStatus(RegisterServer(platform::ProgramPath()));
        case CommandLineAction::UnregServer:
            return ExitStatus(UnregisterServer());
        case CommandLineAction::Serve:
            break;
    }
    return ExitStatus(Serve(options.service, hooks));
}

}  // namespace kivo::host
