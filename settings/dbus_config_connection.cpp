/*
 * Carries each configuration call as a blocking D-Bus method call to one object that the server
 * creates for this connection. The public methods go through Call, which first makes sure the
 * object exists, and those with a result unpack it with FirstArgument. The shared state is
 * objectPath_: EnsureObject fills it, Call empties it when the object seems lost, and the next
 * call then creates a new one. Failures on this path surface as ConfigError.
 */
#include "settings/dbus_config_connection.h"

#include "common/config_interface.h"

#include <QDBusObjectPath>

namespace kivo::settings {

namespace {

// Adding and removing wait for a rescan pass in hand on the server side.
constexpr int kFolderCallTimeoutMs = 10 * 60 * 1000;
// Bounds how long the destructor can hold up its thread when the server does not answer.
constexpr int kReleaseTimeoutMs = 2000;

std::string Describe(const QDBusMessage& reply) {
    return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
}

// Checks before converting, so an empty or unsuitable reply becomes a ConfigError naming the
// method instead of a default value such as 0 or "". Further arguments are ignored.
template <typename T>
T FirstArgument(const QDBusMessage& reply, const char* method) {
    const QVariantList arguments = reply.arguments();
    if (arguments.isEmpty() || !arguments.front().canConvert<T>())
        throw ConfigError(std::string("unexpected answer to ") + method);
    return arguments.front().value<T>();
}

}  // namespace

// With neither bus connected, this still returns the system bus object; EnsureObject then finds it
// unconnected and throws.
QDBusConnection DbusConfigConnection::DefaultBus() {
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected())
        return session;
    return QDBusConnection::systemBus();
}

DbusConfigConnection::DbusConfigConnection(QDBusConnection bus) : bus_(std::move(bus)) {
    try {
        EnsureObject();
    } catch (const ConfigError&) {
        // Left empty; the calls try again.
    }
}

// Sends the release directly instead of through Call, which throws on an error reply, and an
// exception leaving a destructor would end the process. The reply is ignored, and without an
// object there is nothing to release.
DbusConfigConnection::~DbusConfigConnection() {
    if (objectPath_.isEmpty() || !bus_.isConnected())
        return;
    QDBusMessage release = QDBusMessage::createMethodCall(
        QString::fromLatin1(common::kBusName), objectPath_,
        QString::fromLatin1(common::kConfigInterface), QString::fromLatin1(common::kReleaseMethod));
    bus_.call(release, QDBus::Block, kReleaseTimeoutMs);
}

void DbusConfigConnection::EnsureObject() {
    if (!objectPath_.isEmpty())
        return;
    if (!bus_.isConnected())
        throw ConfigError("no message bus to reach Kivo Media Server");
    QDBusMessage create = QDBusMessage::createMethodCall(
        QString::fromLatin1(common::kBusName), QString::fromLatin1(common::kFactoryPath),
        QString::fromLatin1(common::kFactoryInterface), QStringLiteral("CreateInstance"));
    const QDBusMessage reply = bus_.call(create, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw ConfigError(Describe(reply));
    const QVariantList arguments = reply.arguments();
    if (arguments.isEmpty() || !arguments.front().canConvert<QDBusObjectPath>())
        throw ConfigError("unexpected answer to CreateInstance");
    // Stored last, after every check, so a failed creation leaves the path empty and the next call
    // tries again.
    objectPath_ = arguments.front().value<QDBusObjectPath>().path();
}

QDBusMessage DbusConfigConnection::Call(const char* method, const QVariantList& arguments,
                                        int timeoutMs) {
    EnsureObject();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(common::kBusName), objectPath_,
        QString::fromLatin1(common::kConfigInterface), QString::fromLatin1(method));
    call.setArguments(arguments);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, timeoutMs);
    // Only these three errors drop the path; after another error reply the same object stays in
    // use. The failed call is not repeated here: the caller gets ConfigError, and its next call
    // goes through EnsureObject. NoReply is also what an expired timeout yields.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // The object is gone with the server that held it: create a new one
        // on the next call.
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
            objectPath_.clear();
        throw ConfigError(Describe(reply));
    }
    return reply;
}

QString DbusConfigConnection::GetVersionInfo() {
    return FirstArgument<QString>(Call("GetVersionInfo", {}), "GetVersionInfo");
}

QString DbusConfigConnection::GetSharedFolders() {
    return FirstArgument<QString>(Call("GetSharedFolders", {}), "GetSharedFolders");
}

// Waits up to 600000 ms, ten minutes. With the default timeout a long rescan would end in NoReply,
// which also makes Call forget the object.
int DbusConfigConnection::AddSharedFolder(const QString& folder) {
    return FirstArgument<int>(Call("AddSharedFolder", {folder}, kFolderCallTimeoutMs),
                              "AddSharedFolder");
}

// The reply carries nothing that is read, but the call still waits for it, so an error reply
// reaches the caller as ConfigError.
void DbusConfigConnection::RemoveSharedFolder(const QString& folder) {
    Call("RemoveSharedFolder", {folder}, kFolderCallTimeoutMs);
}

void DbusConfigConnection::ForceUpdate() {
    Call("ForceUpdate", {});
}

// The braces build a list with one element, the number of seconds, which travels as a D-Bus 32-bit
// integer.
void DbusConfigConnection::SetScanInterval(int seconds) {
    Call("SetScanInterval", {seconds});
}

int DbusConfigConnection::GetScanInterval() {
    return FirstArgument<int>(Call("GetScanInterval", {}), "GetScanInterval");
}

QString DbusConfigConnection::GetPath(int id) {
    return FirstArgument<QString>(Call("GetPath", {id}), "GetPath");
}

QString DbusConfigConnection::GetTitle(int id) {
    return FirstArgument<QString>(Call("GetTitle", {id}), "GetTitle");
}

QString DbusConfigConnection::GetCreator(int id) {
    return FirstArgument<QString>(Call("GetCreator", {id}), "GetCreator");
}

int DbusConfigConnection::GetDuration(int id) {
    return FirstArgument<int>(Call("GetDuration", {id}), "GetDuration");
}

}  // namespace kivo::settings
