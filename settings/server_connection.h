#pragma once

#include "settings/config_connection.h"

#include <memory>

namespace kivo::client {
class ConfigClient;
}

// The connection to one configuration object of the server over the bus
// (the project's config client): creating it creates the object, which starts
// the server through bus activation when it is not running and keeps it
// running; destroying it releases the object.
//
// A failed creation is not reported: the connection stays empty and each
// later call tries the creation again before it fails, so a server that comes
// up late is still reached by the caller's retries. A call that finds the
// server gone empties the connection the same way.
//
// Thread safety: the thread that created it (the user-interface thread).
namespace kivo::settings {

class ServerConnection : public ConfigConnection {
  public:
    ServerConnection();
    ~ServerConnection() override;
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    bool Connected() const { return client_ != nullptr; }

    QString GetVersionInfo() override;
    QString GetSharedFolders() override;
    int AddSharedFolder(const QString& folder) override;
    void RemoveSharedFolder(const QString& folder) override;
    void ForceUpdate() override;
    void SetScanInterval(int seconds) override;
    int GetScanInterval() override;
    QString GetPath(int id) override;
    QString GetTitle(int id) override;
    QString GetCreator(int id) override;
    int GetDuration(int id) override;

  private:
    // The object, created now if there is none; throws ConfigError.
    client::ConfigClient& Client();
    // Runs one call, turning the client's errors into ConfigError.
    template <typename Call>
    auto Run(Call&& call) -> decltype(call(std::declval<client::ConfigClient&>()));

    std::unique_ptr<client::ConfigClient> client_;  // null while not connected
};

}  // namespace kivo::settings
