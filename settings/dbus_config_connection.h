#pragma once

#include "settings/config_connection.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

// The configuration object reached over D-Bus: CreateInstance on the server's
// class factory (bus activation starts the server when it is not running)
// gives one object, which is called by method name and released when this
// connection ends.
//
// A failed creation is not reported: the connection stays empty and each
// later call tries the creation again before it fails, so a server that comes
// up late is still reached by the caller's retries.
//
// Thread safety: the thread that created it (the user-interface thread).
namespace kivo::settings {

class DbusConfigConnection : public ConfigConnection {
  public:
    // The session bus, or the system bus where there is no session bus.
    static QDBusConnection DefaultBus();

    explicit DbusConfigConnection(QDBusConnection bus = DefaultBus());
    ~DbusConfigConnection() override;
    DbusConfigConnection(const DbusConfigConnection&) = delete;
    DbusConfigConnection& operator=(const DbusConfigConnection&) = delete;

    bool Connected() const { return !objectPath_.isEmpty(); }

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
    // Creates the object if there is none yet; throws ConfigError on failure.
    void EnsureObject();
    // Calls `method` on the object and answers the reply; throws ConfigError.
    QDBusMessage Call(const char* method, const QVariantList& arguments, int timeoutMs = -1);

    QDBusConnection bus_;
    QString objectPath_;  // empty while no object has been created
};

}  // namespace kivo::settings
