#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "server/http/streaming_directory.h"

// The IconItems directory: the device icons at "/IconItems/<name>"
// ("/IconItems/icon.gif"), served from a fixed folder (the folder they ship
// in, for the server) with the streaming of StreamingDirectory. Only names added
// with AddIconFile or AddDeviceIcons are served.
//
// Threading rules: as StreamingDirectory; AddIconFile from any thread.
namespace kivo::http {

// The folder the icons ship in (platform::ShippedFolder), ending in "/".
std::string DefaultIconFolder();

class IconItems final : public StreamingDirectory {
  public:
    // Registers "IconItems" (no suffix); icons are looked up in `folder`
    // (ending in "/").
    IconItems(net::NetWebServer& server, std::string folder);
    ~IconItems() override;

    void AddIconFile(std::string_view name);
    // Adds every icon the device description lists.
    void AddDeviceIcons();

    // Icons are not content: no resources.
    std::vector<ResourceDescription> MakeResources(
        const catalog::CatalogRow& row, std::span<const Ipv4Address> addresses) const override;

  protected:
    std::optional<OpenedFile> OpenRequestedFile(const net::HttpPacket& request) override;

  private:
    const std::string folder_;
    mutable std::mutex namesMutex_;  // guards names_
    std::set<std::string, std::less<>> names_;
};

}  // namespace kivo::http
