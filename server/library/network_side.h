#pragma once

// The network side of the media server: the content directory with its query
// worker and UPnP thread (device stack, event chain, rescan timer, address
// monitor), and the three HTTP virtual directories registered on the
// device's web server and as the content directory's resource producers.
//
// MediaServerCore::Start calls NetworkSideUp after the catalog is open;
// MediaServerCore::Stop calls NetworkSideDown before the catalog is closed.
// The rescan timer handle lives as long as this object: before the network
// side is up and after it is down, its operations do nothing.
//
// Thread-safety: NetworkSideUp and NetworkSideDown on the owner's threads,
// one at a time (start-up thread, then main thread). GetRescanTimer() and
// the timer's operations from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/semaphore.h"
#include "server/catalog/catalog_store.h"
#include "server/contentdirectory/content_directory_server.h"
#include "server/library/rescan_timer.h"

namespace kivo::library {

class ThumbnailCache;

class NetworkSide {
  public:
    struct Options {
        contentdirectory::ContentDirectoryServer::Options server;
        // Folder of the device icons, ending in "/"; empty: the folder they ship in.
        std::string iconFolder;
        // Folder the thumbnails are kept in (a system path ending in "/",
        // beside the catalog); empty: no thumbnails and no album art.
        std::string thumbnailFolder;
    };

    NetworkSide();
    explicit NetworkSide(Options options);
    ~NetworkSide();  // takes the network side down if it is up
    NetworkSide(const NetworkSide&) = delete;
    NetworkSide& operator=(const NetworkSide&) = delete;

    // Creates the content directory (which brings up the UPnP thread) and
    // registers HttpItems, HttpContainer and IconItems with the device icons,
    // and Thumbnails with its cache when there is a thumbnail folder. When
    // the UPnP thread does not come up, the directories are left out: the
    // catalog and the rescans go on without a device. `queryWorkerDone` is
    // released by the query worker when it ends; it must outlive
    // NetworkSideDown.
    void NetworkSideUp(catalog::CatalogStore& catalog, platform::Semaphore& queryWorkerDone);

    // Stops the content directory (the Browse in hand is answered first, the
    // device says byebye), waits for `queryWorkerDone`, releases the content
    // directory and the virtual directories. Nothing when not up.
    void NetworkSideDown();

    RescanTimer& GetRescanTimer() { return rescanTimer_; }
    // The device description URL on each local address now ("http://A:P/");
    // none while the device does not exist. Any thread while up.
    std::vector<std::string> DescriptionUrls() const;
    // The content directory while up (tests).
    contentdirectory::ContentDirectoryServer* Server() const { return server_.get(); }

  private:
    void AnnounceDescriptionUrls(uint16_t port);

    Options options_;
    RescanTimer rescanTimer_;
    platform::Semaphore* queryWorkerDone_ = nullptr;
    std::atomic<uint16_t> port_{0};  // the device's web server port; 0 without a device
    std::unique_ptr<contentdirectory::ContentDirectoryServer> server_;
    // Shared with the Thumbnails directory; stopped before the web server goes.
    std::shared_ptr<ThumbnailCache> thumbnails_;
    catalog::CatalogStore* catalog_ = nullptr;  // while up
};

}  // namespace kivo::library
