#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The configuration interface shared by the server and its clients: the
// identities under which the server registers, the bus names that stand in for
// COM activation, and the method table of IKivoMediaServerConfig with its
// DISPIDs, argument order and directions.
//
// Thread-safety: constants only.
namespace kivo::common {

// HRESULT values that cross the automation boundary and become exit codes.
using HResult = int32_t;
inline constexpr HResult kS_OK = 0;
inline constexpr HResult kE_FAIL = static_cast<HResult>(0x80004005u);

// Registered identities.
inline constexpr std::string_view kAppId = "{91556716-97AA-4787-8EE7-D8D648886E24}";
inline constexpr std::string_view kAppIdName = "KivoMediaServerService";
inline constexpr std::string_view kAppIdExecutableKey = "KivoMediaServerService.EXE";
inline constexpr std::string_view kClsid = "{39F317C9-7C86-47ae-B10E-8D72A1BEA12A}";
inline constexpr std::string_view kClassName = "KivoMediaServerConfig Class";
inline constexpr std::string_view kProgId = "KivoMediaServer.KivoMediaSer.1";
inline constexpr std::string_view kVersionIndependentProgId = "KivoMediaServer.KivoMediaServe";
inline constexpr std::string_view kLibId = "{3E13A53E-3089-4f41-9C86-E51C61D0B845}";
inline constexpr std::string_view kTypeLibName = "KivoMediaServerLib";
inline constexpr std::string_view kTypeLibHelpString = "KivoMediaServer 1.0 Type Library";
inline constexpr std::string_view kIid = "{313662F0-D5F2-48EB-8906-9E641571EF68}";
inline constexpr std::string_view kEventsDiid = "{D7DD9B43-59E8-49B2-AED9-0A685E47B477}";
inline constexpr std::string_view kServerInstanceLockName =
    "Global\\Kivo Media Server-313662F0-D5F2-48eb-8906-9E641571EF68";

// The bus side of activation. The server owns kBusName; the class object lives
// at kFactoryPath; every CreateInstance answers a new object below
// kConfigPathPrefix ("…/Config/1", "…/Config/2", …).
inline constexpr const char* kBusName = "com.kivo.KivoMediaServer";
inline constexpr const char* kFactoryPath = "/com/kivo/KivoMediaServer";
inline constexpr const char* kFactoryInterface = "com.kivo.ClassFactory";
inline constexpr const char* kConfigPathPrefix = "/com/kivo/KivoMediaServer/Config/";
inline constexpr const char* kConfigInterface = "com.kivo.IKivoMediaServerConfig";
inline constexpr const char* kEventsInterface = "com.kivo._IKivoMediaServerConfigEvents";
inline constexpr const char* kDispIdAnnotation = "com.kivo.DispId";
inline constexpr const char* kActivationFileName = "com.kivo.KivoMediaServer.service";
// Releases an object; not part of the automation interface's DISPID table.
inline constexpr const char* kReleaseMethod = "Release";
inline constexpr const char* kServerLogEvent = "ServerLogEvent";
inline constexpr int32_t kServerLogEventDispId = 1;

// One argument of a method. BSTR crosses as "s" (its characters as UTF-8),
// long as "i"; [out] and [out, retval] arguments are out arguments.
enum class ArgType { Bstr, Long };
enum class ArgDirection { In, Out };

struct ArgSpec {
    std::string_view name;
    ArgType type;
    ArgDirection direction;
};

struct MethodSpec {
    int32_t dispId;
    std::string_view name;
    std::array<ArgSpec, 2> args;  // the first argCount are used
    int argCount;
    std::string_view helpString;
};

namespace detail {
inline constexpr ArgSpec kNoArg{"", ArgType::Long, ArgDirection::In};
}

// IKivoMediaServerConfig in DISPID order. AddSharedFolder takes its output
// first and its input second.
inline constexpr std::array<MethodSpec, 11> kConfigMethods{{
    {1,
     "GetVersionInfo",
     {{{"info", ArgType::Bstr, ArgDirection::Out}, detail::kNoArg}},
     1,
     "method GetVersionInfo"},
    {2,
     "GetSharedFolders",
     {{{"Folders", ArgType::Bstr, ArgDirection::Out}, detail::kNoArg}},
     1,
     "method GetSharedFolders"},
    {3,
     "AddSharedFolder",
     {{{"ID", ArgType::Long, ArgDirection::Out}, {"Folder", ArgType::Bstr, ArgDirection::In}}},
     2,
     "method AddSharedFolder"},
    {4,
     "RemoveSharedFolder",
     {{{"Folder", ArgType::Bstr, ArgDirection::In}, detail::kNoArg}},
     1,
     "method RemoveSharedFolder"},
    {5, "ForceUpdate", {{detail::kNoArg, detail::kNoArg}}, 0, "method ForceUpdate"},
    {6,
     "SetScanInterval",
     {{{"Sec", ArgType::Long, ArgDirection::In}, detail::kNoArg}},
     1,
     "method SetScanInterval"},
    {7,
     "GetScanInterval",
     {{{"Sec", ArgType::Long, ArgDirection::Out}, detail::kNoArg}},
     1,
     "method GetScanInterval"},
    {8,
     "GetPath",
     {{{"ID", ArgType::Long, ArgDirection::In}, {"Path", ArgType::Bstr, ArgDirection::Out}}},
     2,
     "method GetPath"},
    {9,
     "GetTitle",
     {{{"ID", ArgType::Long, ArgDirection::In}, {"Title", ArgType::Bstr, ArgDirection::Out}}},
     2,
     "method GetTitle"},
    {10,
     "GetCreator",
     {{{"ID", ArgType::Long, ArgDirection::In}, {"Creator", ArgType::Bstr, ArgDirection::Out}}},
     2,
     "method GetCreator"},
    {11,
     "GetDuration",
     {{{"ID", ArgType::Long, ArgDirection::In}, {"Duration", ArgType::Long, ArgDirection::Out}}},
     2,
     "method GetDuration"},
}};

// Beyond the 11 methods above, whose names and DISPIDs stay as they are: what
// the server is doing, for `kivo-config status`. GetStatus() answers one
// dictionary (a{sv}) with the keys below; a client ignores keys it does not
// know, and a key it misses counts as 0 or empty.
inline constexpr const char* kStatusMethod = "GetStatus";
inline constexpr int32_t kStatusDispId = 12;
inline constexpr const char* kStatusSignature = "a{sv}";
namespace status {
inline constexpr const char* kPassRunning = "PassRunning";  // b
inline constexpr const char* kFoldersSeen = "FoldersSeen";  // x, by the pass under way
inline constexpr const char* kFilesSeen = "FilesSeen";      // x, by the pass under way
inline constexpr const char* kAudioItems = "AudioItems";    // x, rows in the catalog
inline constexpr const char* kImageItems = "ImageItems";    // x
inline constexpr const char* kVideoItems = "VideoItems";    // x
inline constexpr const char* kOtherItems = "OtherItems";    // x
inline constexpr const char* kFolders = "Folders";          // x
// The last pass that ended: its start (seconds since 1970, 0: none yet),
// length in milliseconds, result ("none", "completed", "interrupted",
// "failed"), error text, and its counts.
inline constexpr const char* kLastPassStart = "LastPassStart";              // x
inline constexpr const char* kLastPassLength = "LastPassLength";            // x
inline constexpr const char* kLastPassResult = "LastPassResult";            // s
inline constexpr const char* kLastPassError = "LastPassError";              // s
inline constexpr const char* kLastPassFoldersSeen = "LastPassFoldersSeen";  // x
inline constexpr const char* kLastPassFilesSeen = "LastPassFilesSeen";      // x
inline constexpr const char* kLastPassFilesAdded = "LastPassFilesAdded";    // x
inline constexpr const char* kLastPassFilesUnread = "LastPassFilesUnread";  // x
inline constexpr const char* kDeviceUrls = "DeviceUrls";                    // as
inline constexpr const char* kCatalogFolder = "CatalogFolder";              // s
inline constexpr const char* kVersion = "Version";                          // s
// The watch on the shared folders: whether it runs, the folders watched, those
// left to the timed passes because the watch limit is reached, the watched
// ones on network file systems, the folders waiting for a visit, and the
// times the kernel's event queue overflowed.
inline constexpr const char* kWatching = "Watching";                  // b
inline constexpr const char* kWatchedFolders = "WatchedFolders";      // x
inline constexpr const char* kUnwatchedFolders = "UnwatchedFolders";  // x
inline constexpr const char* kNetworkFolders = "NetworkFolders";      // x
inline constexpr const char* kPendingFolders = "PendingFolders";      // x
inline constexpr const char* kWatchOverflows = "WatchOverflows";      // x
}  // namespace status

// The method of that name (compared without regard to ASCII case, as
// late-bound name look-ups are), or nullptr.
constexpr const MethodSpec* FindConfigMethod(std::string_view name) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    for (const MethodSpec& m : kConfigMethods) {
        if (m.name.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = lower(m.name[i]) == lower(name[i]);
        if (same)
            return &m;
    }
    return nullptr;
}

// The D-Bus signature character of an argument type.
constexpr char BusSignature(ArgType type) {
    return type == ArgType::Bstr ? 's' : 'i';
}

}  // namespace kivo::common
