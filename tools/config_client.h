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
namespace kivo::tools {

class ConfigError : public std::runtime_error {
  public:
    ConfigError(const std::string& name, const std::string& message)
        : std::runtime_error(name.empty() ? message : name + ": " + message), name_(name) {}
    // The bus error name ("org.freedesktop.DBus.Error.ServiceUnknown"), or empty.
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// The bus a client uses: the address given, else the session bus, else the
// system bus.
struct BusChoice {
    std::string address;  // empty: session bus, falling back to the system bus
};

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

}  // namespace kivo::tools
