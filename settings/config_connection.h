#pragma once

#include <QString>

#include <stdexcept>
#include <string>

// The settings program's view of the server's configuration object: the
// eleven methods of the configuration interface, called by name.
//
// Strings are the interface's own strings: a folder path crosses as its UTF-8
// bytes, one character per byte (U+0000..U+00FF); the caller converts with the
// path forms. Every call either answers or throws ConfigError (no server, a
// broken connection, an error answer); a "null" string answer is empty.
//
// Thread safety: an implementation is used from the user-interface thread only.
namespace kivo::settings {

class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ConfigConnection {
  public:
    virtual ~ConfigConnection() = default;

    virtual QString GetVersionInfo() = 0;
    virtual QString GetSharedFolders() = 0;
    // Returns the identifier: 1 when the folder was added or revived, 0 when it
    // was already shared.
    virtual int AddSharedFolder(const QString& folder) = 0;
    virtual void RemoveSharedFolder(const QString& folder) = 0;
    virtual void ForceUpdate() = 0;
    virtual void SetScanInterval(int seconds) = 0;
    virtual int GetScanInterval() = 0;
    virtual QString GetPath(int id) = 0;
    virtual QString GetTitle(int id) = 0;
    virtual QString GetCreator(int id) = 0;
    virtual int GetDuration(int id) = 0;
};

}  // namespace kivo::settings
