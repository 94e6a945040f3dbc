/*
 * Forwards each configuration call to a client object held in client_, converting text between
 * QString and UTF-16 on the way. Every public call passes through Run, which gets the object from
 * Client, creating it if needed, and rethrows client errors as ConfigError. An error that means
 * the object is gone also clears client_, so the following call builds a new one.
 */
#include "settings/server_connection.h"

#include "client/config_client.h"

#include <string_view>

namespace kivo::settings {

namespace {

// Errors after which the object cannot be there any more.
bool ObjectIsGone(const client::ConfigError& error) {
    constexpr std::string_view kGone[] = {
        "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.UnknownObject",
        "org.freedesktop.DBus.Error.NoReply",
        "org.freedesktop.DBus.Error.Disconnected",
    };
    // Names are compared whole and by content; an error with any other name leaves the current
    // client in use.
    for (std::string_view name : kGone) {
        if (error.name() == name)
            return true;
    }
    return false;
}

QString FromClient(const std::u16string& text) {
    return QString::fromStdU16String(text);
}

std::u16string ToClient(const QString& text) {
    return text.toStdU16String();
}

}  // namespace

ServerConnection::ServerConnection() {
    try {
        // Client has already turned a client::ConfigError into ConfigError, so the one handler
        // below covers a failed creation.
        Client();
    } catch (const ConfigError&) {
        // Left empty; the calls try again.
    }
}

// Defaulted here because unique_ptr needs the complete ConfigClient to delete it, and the header
// only declares that class.
ServerConnection::~ServerConnection() = default;

client::ConfigClient& ServerConnection::Client() {
    if (!client_) {
        try {
            // If the constructor throws, the assignment never happens and client_ stays null,
            // which is what makes the next call try again.
            client_ = std::make_unique<client::ConfigClient>();
        } catch (const client::ConfigError& error) {
            throw ConfigError(error.what());
        }
    }
    return *client_;
}

template <typename Call>
auto ServerConnection::Run(Call&& call) -> decltype(call(std::declval<client::ConfigClient&>())) {
    // Stays outside the try: a creation failure arrives as ConfigError already, and there is no
    // client to drop.
    client::ConfigClient& client = Client();
    try {
        return call(client);
    } catch (const client::ConfigError& error) {
        // The failed call is not repeated here; it still throws, and only a later call reconnects.
        // The local reference dangles after the reset, so it must not be used below.
        if (ObjectIsGone(error))
            client_.reset();
        throw ConfigError(error.what());
    }
}

QString ServerConnection::GetVersionInfo() {
    return FromClient(Run([](client::ConfigClient& c) { return c.GetVersionInfo(); }));
}

QString ServerConnection::GetSharedFolders() {
    return FromClient(Run([](client::ConfigClient& c) { return c.GetSharedFolders(); }));
}

int ServerConnection::AddSharedFolder(const QString& folder) {
    // Capturing by reference is fine because Run invokes the lambda before it returns.
    return Run([&](client::ConfigClient& c) { return c.AddSharedFolder(ToClient(folder)); });
}

void ServerConnection::RemoveSharedFolder(const QString& folder) {
    Run([&](client::ConfigClient& c) { c.RemoveSharedFolder(ToClient(folder)); });
}

void ServerConnection::ForceUpdate() {
    Run([](client::ConfigClient& c) { c.ForceUpdate(); });
}

void ServerConnection::SetScanInterval(int seconds) {
    Run([&](client::ConfigClient& c) { c.SetScanInterval(seconds); });
}

int ServerConnection::GetScanInterval() {
    return Run([](client::ConfigClient& c) { return c.GetScanInterval(); });
}

QString ServerConnection::GetPath(int id) {
    return FromClient(Run([&](client::ConfigClient& c) { return c.GetPath(id); }));
}

QString ServerConnection::GetTitle(int id) {
    return FromClient(Run([&](client::ConfigClient& c) { return c.GetTitle(id); }));
}

QString ServerConnection::GetCreator(int id) {
    return FromClient(Run([&](client::ConfigClient& c) { return c.GetCreator(id); }));
}

int ServerConnection::GetDuration(int id) {
    return Run([&](client::ConfigClient& c) { return c.GetDuration(id); });
}

}  // namespace kivo::settings
