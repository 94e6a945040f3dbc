/*
 * Brings up the content directory server with its HTTP producers and takes it down again, in an
 * order that keeps shared objects alive while other threads may use them. NetworkSideUp builds the
 * server, registers the producers on its web server and stores the port, from which
 * DescriptionUrls builds its answers. NetworkSideDown cuts the catalog's listener, stops the
 * server, waits for the query worker's semaphore and only then frees the cache and the server. A
 * null server_ means down, and a further NetworkSideDown then does nothing.
 */
#include "server/library/network_side.h"

#include <cstdio>

#include "platform/trace.h"
#include "server/http/http_container.h"
#include "server/http/http_items.h"
#include "server/http/icon_items.h"
#include "server/http/thumbnail_items.h"
#include "server/library/thumbnail_cache.h"
#include "server/net/local_addresses.h"

namespace kivo::library {

NetworkSide::NetworkSide() : NetworkSide(Options{}) {}

NetworkSide::NetworkSide(Options options) : options_(std::move(options)) {
    // The hook captures this, which holds because the object can be neither copied nor moved. A
    // list attaches the timer to it; null detaches the timer.
    options_.server.rescanTimerList = [this](net::NetLifetime* list) {
        if (list != nullptr)
            rescanTimer_.Attach(*list);
        else
            rescanTimer_.Detach();
    };
}

NetworkSide::~NetworkSide() {
    NetworkSideDown();
}

void NetworkSide::NetworkSideUp(catalog::CatalogStore& catalog,
                                platform::Semaphore& queryWorkerDone) {
    if (server_)
        return;
    queryWorkerDone_ = &queryWorkerDone;
    server_ = std::make_unique<contentdirectory::ContentDirectoryServer>(catalog, queryWorkerDone,
                                                                         options_.server);
    net::NetWebServer* webServer = server_->WebServer();
    // server_ stays set on this path, so NetworkSideDown still stops it and takes the semaphore.
    // port_ stays 0, so DescriptionUrls returns an empty list.
    if (webServer == nullptr) {
        platform::Trace("Kivo media server: no device; media directories not registered\n");
        return;
    }
    // The content directory holds the directories as its producers, in this
    // order, and releases them with itself, after its worker has ended.
    auto items = std::make_shared<http::HttpItems>(*webServer, catalog);
    // Takes a reference to the items object, so it must be built before items is moved into the
    // server below.
    auto container = std::make_shared<http::HttpContainer>(*webServer, catalog, *items);
    auto icons = std::make_shared<http::IconItems>(
        *webServer, options_.iconFolder.empty() ? http::DefaultIconFolder() : options_.iconFolder);
    icons->AddDeviceIcons();
    server_->RegisterProducer(std::move(items));
    server_->RegisterProducer(std::move(container));
    server_->RegisterProducer(std::move(icons));
    if (!options_.thumbnailFolder.empty()) {
        thumbnails_ = std::make_shared<ThumbnailCache>(catalog, options_.thumbnailFolder);
        catalog_ = &catalog;
        // The listener holds a bare pointer; thumbnails_ keeps the cache alive until
        // NetworkSideDown has replaced the listener.
        catalog.SetItemRemovalListener(
            [cache = thumbnails_.get()](std::span<const int32_t> keys) { cache->Forget(keys); });
        server_->RegisterProducer(std::make_shared<http::ThumbnailItems>(*webServer, thumbnails_));
    }
    port_ = webServer->Port();
    AnnounceDescriptionUrls(port_);
}

std::vector<std::string> NetworkSide::DescriptionUrls() const {
    std::vector<std::string> urls;
    // Read once, so that the test for 0 and the URLs use the same value.
    const uint16_t port = port_;
    if (port == 0)
        return urls;
    for (uint32_t address : net::NetGetLocalAddresses())
        urls.push_back("http://" + net::NetFormatAddress(address) + ":" + std::to_string(port) +
                       "/");
    return urls;
}

// The server has no window: whoever started it by hand learns from standard
// error where control points will find the device.
void NetworkSide::AnnounceDescriptionUrls(uint16_t port) {
    std::vector<uint32_t> addresses = net::NetGetLocalAddresses();
    if (addresses.empty()) {
        std::fprintf(stderr,
                     "Kivo Media Server: no network address yet; the device is announced once "
                     "an interface comes up (port %u)\n",
                     static_cast<unsigned>(port));
        return;
    }
    for (uint32_t address : addresses) {
        std::fprintf(stderr, "Kivo Media Server: device description at http://%s:%u/\n",
                     net::NetFormatAddress(address).c_str(), static_cast<unsigned>(port));
    }
}

void NetworkSide::NetworkSideDown() {
    if (!server_)
        return;
    if (catalog_ != nullptr) {
        catalog_->SetItemRemovalListener({});
        catalog_ = nullptr;
    }
    server_->Stop();
    // Blocks until the worker releases the semaphore, so that neither the cache nor the server is
    // freed before then.
    queryWorkerDone_->Acquire();
    // No thumbnail callback may reach the chain once it is destroyed.
    if (thumbnails_) {
        thumbnails_->Stop();
        thumbnails_.reset();
    }
    server_.reset();
    queryWorkerDone_ = nullptr;
    port_ = 0;
}

}  // namespace kivo::library
