#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// A client of the server's configuration interface over the bus, in place of
// an automation client: ConfigClient creates one KivoMediaServerConfig object
// (which starts the server through bus activation when it is not running and
// keeps it running while the object lives) and calls its methods by name.
//
// Strings are automation strings (UTF-16). Folder paths, titles and creators
// cross one byte of the catalog's UTF-8 per character: use
// common::WidenBytes / common::NarrowCharacters (common/bstr_text.h) on them.
// An empty string stands for a null result.
//
// Every failed call (no bus, server cannot start, call refused, time-out)
// throws ConfigError.
//
// Thread-safety: one object belongs to one thread at a time.
namespace kivo::client {

class ConfigError : public std::runtime_error {
  public:
    ConfigError(const std::string& name, const std::string& message)
        : std::runtime_error(name.empty() ? message : name + ": " + message), name_(name) {}
    // The bus error name ("org.freedesktop.DBus.Error.ServiceUnknown"), or empty.
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// The bus a client uses: the address given, else the bus named by `which`;
// kAny is the session bus, falling back to the system bus.
struct BusChoice {
    enum class Which { kAny, kSession, kSystem };
    std::string address;  // empty: as `which` says
    Which which = Which::kAny;
};

// What the server is doing: the answer of GetStatus (see
// common/config_interface.h for the meaning of each value).
struct ServerStatus {
    std::string version;
    bool passRunning = false;
    int64_t foldersSeen = 0;  // by the pass under way
    int64_t filesSeen = 0;
    int64_t audioItems = 0;  // rows in the catalog
    int64_t imageItems = 0;
    int64_t videoItems = 0;
    int64_t otherItems = 0;
    int64_t folders = 0;
    int64_t lastPassStart = 0;  // seconds since 1970; 0: no pass has ended yet
    int64_t lastPassLengthMs = 0;
    std::string lastPassResult;  // "none", "completed", "interrupted", "failed"
    std::string lastPassError;
    int64_t lastPassFoldersSeen = 0;
    int64_t lastPassFilesSeen = 0;
    int64_t lastPassFilesAdded = 0;
    int64_t lastPassFilesUnread = 0;
    std::string catalogFolder;
    std::vector<std::string> deviceUrls;
    bool watching = false;  // the shared folders are watched
    int64_t watchedFolders = 0;
    int64_t unwatchedFolders = 0;  // left to the timed passes: the watch limit is reached
    int64_t networkFolders = 0;    // watched, on network file systems
    int64_t pendingFolders = 0;    // changed, waiting for a visit
    int64_t watchOverflows = 0;
};

// True when a server owns its bus name on that bus now; nothing is started.
// Throws ConfigError when the bus cannot be reached.
bool ServerRunning(const BusChoice& bus);

class ConfigClient {
  public:
    // Connects and creates one object. Throws ConfigError.
    explicit ConfigClient(const BusChoice& bus = {});
    // Releases the object (errors are ignored: the server drops the object
    // anyway when this client leaves the bus).
    ~ConfigClient();
    ConfigClient(const ConfigClient&) = delete;
    ConfigClient& operator=(const ConfigClient&) = delete;

    // The object's path on the bus.
    const std::string& ObjectPath() const;

    std::u16string GetVersionInfo();
    std::u16string GetSharedFolders();
    int32_t AddSharedFolder(const std::u16string& Folder);  // ID: 1 added, 0 already shared
    void RemoveSharedFolder(const std::u16string& Folder);
    void ForceUpdate();
    void SetScanInterval(int32_t Sec);
    int32_t GetScanInterval();
    std::u16string GetPath(int32_t ID);
    std::u16string GetTitle(int32_t ID);
    std::u16string GetCreator(int32_t ID);
    int32_t GetDuration(int32_t ID);
    ServerStatus GetStatus();

    // Late-bound call by method name (any letter case) with the in-arguments
    // in order; answers the out-arguments in order. Throws ConfigError for an
    // unknown name or arguments of the wrong number or type.
    using Value = std::variant<int32_t, std::u16string>;
    std::vector<Value> Invoke(const std::string& method, const std::vector<Value>& inArguments);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A client lock on the server's class object (LockServer): keeps the server
// running while it is held, without creating an object. Throws ConfigError.
class ServerLock {
  public:
    explicit ServerLock(const BusChoice& bus = {});
    ~ServerLock();  // unlocks
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;

    // True while the server still owns its bus name.
    bool ServerPresent();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::client
