/*
 * Turns method calls on the server's configuration object into bus messages, and bus errors into
 * ConfigError. A ConfigClient opens its own connection, has the factory create an object and keeps
 * a proxy to it. Its typed methods go through Invoke, which checks the arguments against the
 * shared method table and decodes the reply by it; GetStatus reads a dictionary instead.
 * ServerLock holds a factory lock on a separate connection. Both give up what they hold in their
 * destructors, where bus errors are dropped.
 */
#include "client/config_client.h"

#include <sdbus-c++/sdbus-c++.h>

#include <map>

#include "common/bstr_text.h"
#include "common/config_interface.h"

namespace kivo::client {

namespace {

// Keeps the bus error's name and text. Being noreturn, it can end a catch block in a function that
// must return a value.
[[noreturn]] void Rethrow(const sdbus::Error& e) {
    throw ConfigError(e.getName(), e.getMessage());
}

// An address takes precedence over the named bus.
std::unique_ptr<sdbus::IConnection> Connect(const BusChoice& bus) {
    try {
        if (!bus.address.empty())
            return sdbus::createSessionBusConnectionWithAddress(bus.address);
        if (bus.which == BusChoice::Which::kSession)
            return sdbus::createSessionBusConnection();
        if (bus.which == BusChoice::Which::kSystem)
            return sdbus::createSystemBusConnection();
        try {
            return sdbus::createSessionBusConnection();
        } catch (const sdbus::Error&) {
            // Reached only when the session bus cannot be opened; a session bus without the server
            // on it does not lead here. If this fails as well, the outer handler reports the
            // system bus's error.
            return sdbus::createSystemBusConnection();
        }
    } catch (const sdbus::Error& e) {
        Rethrow(e);
    }
}

// A value of the status dictionary, or `fallback` when the key is missing or
// holds another type.
template <typename T>
T StatusValue(const std::map<std::string, sdbus::Variant>& values, const char* key, T fallback) {
    auto it = values.find(key);
    // The type must match exactly, as get would throw otherwise: a 32-bit number under a key read
    // as int64_t yields the fallback.
    if (it == values.end() || !it->second.containsValueOfType<T>())
        return fallback;
    return it->second.get<T>();
}

// Asks the bus daemon, not the server, so the question itself does not activate the server.
bool NameHasOwner(sdbus::IConnection& connection) {
    auto driver = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool present = false;
    driver->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(common::kBusName))
        .storeResultsTo(present);
    return present;
}

}  // namespace

bool ServerRunning(const BusChoice& bus) {
    // Outside the try because Connect already throws ConfigError.
    auto connection = Connect(bus);
    try {
        return NameHasOwner(*connection);
    } catch (const sdbus::Error& e) {
        Rethrow(e);
    }
}

// Members are destroyed in reverse order, so the proxy goes before the connection it refers to.
// Keep the connection first.
struct ConfigClient::Impl {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> object;
    std::string path;
};

ConfigClient::ConfigClient(const BusChoice& bus) : impl_(std::make_unique<Impl>()) {
    impl_->connection = Connect(bus);
    try {
        // The factory proxy is needed just for this one call; later calls go to the object whose
        // path it answers.
        auto factory =
            sdbus::createProxy(*impl_->connection, common::kBusName, common::kFactoryPath);
        sdbus::ObjectPath path;
        factory->callMethod("CreateInstance")
            .onInterface(common::kFactoryInterface)
            .storeResultsTo(path);
        impl_->path = path;
        impl_->object = sdbus::createProxy(*impl_->connection, common::kBusName, impl_->path);
    } catch (const sdbus::Error& e) {
        Rethrow(e);
    }
}

ConfigClient::~ConfigClient() {
    try {
        // With no results to store, the call is sent when the temporary invoker is destroyed at
        // the end of this statement, still inside the try.
        impl_->object->callMethod(common::kReleaseMethod).onInterface(common::kConfigInterface);
    } catch (const sdbus::Error&) {
        // The server drops the object when this connection closes.
    }
}

const std::string& ConfigClient::ObjectPath() const {
    return impl_->path;
}

std::vector<ConfigClient::Value> ConfigClient::Invoke(const std::string& method,
                                                      const std::vector<Value>& inArguments) {
    // The table's spelling of the name is what goes on the bus below, not the caller's.
    const common::MethodSpec* spec = common::FindConfigMethod(method);
    // An empty error name marks a mistake found here, before anything is sent.
    if (spec == nullptr)
        throw ConfigError("", "unknown method " + method);

    // Splitting by direction keeps the table's order, so inTypes[i] describes inArguments[i] and
    // outTypes follows the reply.
    std::vector<common::ArgType> inTypes;
    std::vector<common::ArgType> outTypes;
    for (int i = 0; i < spec->argCount; ++i) {
        const common::ArgSpec& arg = spec->args[static_cast<std::size_t>(i)];
        (arg.direction == common::ArgDirection::In ? inTypes : outTypes).push_back(arg.type);
    }
    // The loop below indexes inArguments by the length of inTypes, so the counts must agree first.
    if (inArguments.size() != inTypes.size()) {
        throw ConfigError("", std::string(spec->name) + " takes " + std::to_string(inTypes.size()) +
                                  " argument(s)");
    }
    // A ConfigError thrown in this block is not an sdbus::Error and passes the handler unchanged.
    try {
        auto call =
            impl_->object->createMethodCall(common::kConfigInterface, std::string(spec->name));
        for (std::size_t i = 0; i < inTypes.size(); ++i) {
            // Nothing is converted between the two kinds: the text "5" for a number is refused.
            // The message counts in-arguments from 1.
            if (inTypes[i] == common::ArgType::Long) {
                const auto* value = std::get_if<int32_t>(&inArguments[i]);
                if (value == nullptr)
                    throw ConfigError("",
                                      "argument " + std::to_string(i + 1) + " must be a number");
                call << *value;
            } else {
                const auto* value = std::get_if<std::u16string>(&inArguments[i]);
                if (value == nullptr)
                    throw ConfigError("", "argument " + std::to_string(i + 1) + " must be a text");
                // Bus strings are UTF-8, so the UTF-16 text is encoded here and decoded again on
                // the way back.
                call << common::EncodeUtf8(*value);
            }
        }
        auto reply = impl_->object->callMethod(call);
        std::vector<Value> results;
        // Values leave the reply in order and must be read with the type they were sent as; a
        // mismatch raises a bus library error, which becomes ConfigError.
        for (common::ArgType type : outTypes) {
            if (type == common::ArgType::Long) {
                int32_t value = 0;
                reply >> value;
                results.emplace_back(value);
            } else {
                std::string value;
                reply >> value;
                results.emplace_back(common::DecodeUtf8(value));
            }
        }
        return results;
    } catch (const sdbus::Error& e) {
        Rethrow(e);
    }
}

namespace {

// Precondition for this and Number: the method has an out-argument and the first is of this kind.
// Otherwise at or get throws a standard exception, not ConfigError.
std::u16string Text(const std::vector<ConfigClient::Value>& results) {
    return std::get<std::u16string>(results.at(0));
}

int32_t Number(const std::vector<ConfigClient::Value>& results) {
    return std::get<int32_t>(results.at(0));
}

}  // namespace

std::u16string ConfigClient::GetVersionInfo() {
    return Text(Invoke("GetVersionInfo", {}));
}
std::u16string ConfigClient::GetSharedFolders() {
    return Text(Invoke("GetSharedFolders", {}));
}
int32_t ConfigClient::AddSharedFolder(const std::u16string& Folder) {
    return Number(Invoke("AddSharedFolder", {Folder}));
}
void ConfigClient::RemoveSharedFolder(const std::u16string& Folder) {
    // The result is ignored, but Invoke still waits for the reply, so a refused call throws.
    Invoke("RemoveSharedFolder", {Folder});
}
void ConfigClient::ForceUpdate() {
    Invoke("ForceUpdate", {});
}
void ConfigClient::SetScanInterval(int32_t Sec) {
    // The braces make a list of one value, not a vector of Sec elements.
    Invoke("SetScanInterval", {Sec});
}
int32_t ConfigClient::GetScanInterval() {
    return Number(Invoke("GetScanInterval", {}));
}
std::u16string ConfigClient::GetPath(int32_t ID) {
    return Text(Invoke("GetPath", {ID}));
}
std::u16string ConfigClient::GetTitle(int32_t ID) {
    return Text(Invoke("GetTitle", {ID}));
}
std::u16string ConfigClient::GetCreator(int32_t ID) {
    return Text(Invoke("GetCreator", {ID}));
}
int32_t ConfigClient::GetDuration(int32_t ID) {
    return Number(Invoke("GetDuration", {ID}));
}

ServerStatus ConfigClient::GetStatus() {
    namespace key = common::status;
    // The dictionary holds booleans, 64-bit numbers and lists, which Invoke's Value cannot carry,
    // so this call is made directly.
    std::map<std::string, sdbus::Variant> values;
    try {
        impl_->object->callMethod(common::kStatusMethod)
            .onInterface(common::kConfigInterface)
            .storeResultsTo(values);
    } catch (const sdbus::Error& e) {
        Rethrow(e);
    }
    // From here on nothing fails for a missing key: the field takes its fallback, so a server that
    // sends fewer keys still gives a usable answer.
    ServerStatus status;
    status.version = StatusValue<std::string>(values, key::kVersion, "");
    status.passRunning = StatusValue<bool>(values, key::kPassRunning, false);
    status.foldersSeen = StatusValue<int64_t>(values, key::kFoldersSeen, 0);
    status.filesSeen = StatusValue<int64_t>(values, key::kFilesSeen, 0);
    status.audioItems = StatusValue<int64_t>(values, key::kAudioItems, 0);
    status.imageItems = StatusValue<int64_t>(values, key::kImageItems, 0);
    status.videoItems = StatusValue<int64_t>(values, key::kVideoItems, 0);
    status.otherItems = StatusValue<int64_t>(values, key::kOtherItems, 0);
    status.folders = StatusValue<int64_t>(values, key::kFolders, 0);
    status.lastPassStart = StatusValue<int64_t>(values, key::kLastPassStart, 0);
    status.lastPassLengthMs = StatusValue<int64_t>(values, key::kLastPassLength, 0);
    status.lastPassResult = StatusValue<std::string>(values, key::kLastPassResult, "none");
    status.lastPassError = StatusValue<std::string>(values, key::kLastPassError, "");
    status.lastPassFoldersSeen = StatusValue<int64_t>(values, key::kLastPassFoldersSeen, 0);
    status.lastPassFilesSeen = StatusValue<int64_t>(values, key::kLastPassFilesSeen, 0);
    status.lastPassFilesAdded = StatusValue<int64_t>(values, key::kLastPassFilesAdded, 0);
    status.lastPassFilesUnread = StatusValue<int64_t>(values, key::kLastPassFilesUnread, 0);
    status.catalogFolder = StatusValue<std::string>(values, key::kCatalogFolder, "");
    status.deviceUrls = StatusValue<std::vector<std::string>>(values, key::kDeviceUrls, {});
    status.watching = StatusValue<bool>(values, key::kWatching, false);
    status.watchedFolders = StatusValue<int64_t>(values, key::kWatchedFolders, 0);
    status.unwatchedFolders = StatusValue<int64_t>(values, key::kUnwatchedFolders, 0);
    status.networkFolders = StatusValue<int64_t>(values, key::kNetworkFolders, 0);
    status.pendingFolders = StatusValue<int64_t>(values, key::kPendingFolders, 0);
    status.watchOverflows = StatusValue<int64_t>(values, key::kWatchOverflows, 0);
    return status;
}

// As in ConfigClient, the connection comes first so that it outlives both proxies.
struct ServerLock::Impl {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> factory;
    std::unique_ptr<sdbus::IProxy> driver;
};

ServerLock::ServerLock(const BusChoice& bus) : impl_(std::make_unique<Impl>()) {
    impl_->connection = Connect(bus);
    try {
        impl_->factory =
            sdbus::createProxy(*impl_->connection, common::kBusName, common::kFactoryPath);
        impl_->factory->callMethod("LockServer")
            .onInterface(common::kFactoryInterface)
            .withArguments(true);
        // Made once for the repeated questions of ServerPresent. If this throws, the destructor
        // does not run, but the connection closes and the lock goes with it.
        impl_->driver =
            sdbus::createProxy(*impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    } catch (const sdbus::Error& e) {
        Rethrow(e);
    }
}

ServerLock::~ServerLock() {
    try {
        // Balances the one lock the constructor took.
        impl_->factory->callMethod("LockServer")
            .onInterface(common::kFactoryInterface)
            .withArguments(false);
    } catch (const sdbus::Error&) {
        // The server drops this client's locks when the connection closes.
    }
}

bool ServerLock::ServerPresent() {
    try {
        bool present = false;
        // Goes to the bus daemon because a call to the server's own name could start it again and
        // hide that it had left.
        impl_->driver->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(common::kBusName))
            .storeResultsTo(present);
        return present;
    } catch (const sdbus::Error& e) {
        Rethrow(e);
    }
}

}  // namespace kivo::client
