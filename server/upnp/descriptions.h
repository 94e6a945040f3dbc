#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The device's description documents.
//
// Thread-safety: pure functions and constant texts, callable from any thread.
namespace kivo::upnp {

// The stored answers to GET of the two service descriptions: status line,
// headers and the XML (3495 and 3395 bytes).
std::string_view ContentDirectoryScpdResponse();
std::string_view ConnectionManagerScpdResponse();

// The icon list of the description: one IconItems/icon.gif entry per address.
std::string BuildIconList(uint16_t port, const std::vector<uint32_t>& addresses);

// The one-line device description document. The texts are inserted as they
// are, except the friendly name and the manufacturer URL, which are escaped.
std::string BuildDeviceDescription(std::string_view iconList, std::string_view friendlyName,
                                   std::string_view manufacturerUrl, std::string_view serialNumber,
                                   std::string_view bareUdn);

}  // namespace kivo::upnp
