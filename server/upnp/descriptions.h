#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The device's description documents.
//
// Thread-safety: pure functions and constant texts, callable from any thread.
namespace kivo::upnp {

// The answers to GET of the two service descriptions: status line, headers
// and the XML (3495 and 3395 bytes), formed once.
std::string_view ContentDirectoryScpdResponse();
std::string_view ConnectionManagerScpdResponse();

// The content type of the descriptions and the SOAP answers.
inline constexpr std::string_view kXmlContentType = "text/xml; charset=\"utf-8\"";

// One icon of the device. The build draws each file beside the server and
// the IconItems directory serves it under its name.
struct DeviceIcon {
    std::string_view fileName;
    std::string_view mimeType;
    int width;
    int height;
    int depth;
};

// The icons in the order the description lists them: PNG and JPEG in the
// two sizes control points look for (120 and 48 pixels), then the GIF.
inline constexpr DeviceIcon kDeviceIcons[] = {
    {"icon-120.png", "image/png", 120, 120, 24},  {"icon-48.png", "image/png", 48, 48, 24},
    {"icon-120.jpg", "image/jpeg", 120, 120, 24}, {"icon-48.jpg", "image/jpeg", 48, 48, 24},
    {"icon.gif", "image/gif", 64, 64, 8},
};

// The icon list of the description, one entry per icon. The URLs are
// relative to the description ("IconItems/icon.gif"), like the service URLs,
// so they hold on every address and after addresses change.
std::string BuildIconList();

// The one-line device description document. The texts are inserted as they
// are, except the friendly name and the manufacturer URL, which are escaped.
std::string BuildDeviceDescription(std::string_view iconList, std::string_view friendlyName,
                                   std::string_view manufacturerUrl, std::string_view serialNumber,
                                   std::string_view bareUdn);

}  // namespace kivo::upnp
