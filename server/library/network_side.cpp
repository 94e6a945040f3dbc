#include "server/library/network_side.h"

#include "platform/trace.h"
#include "server/http/http_container.h"
#include "server/http/http_items.h"
#include "server/http/icon_items.h"

namespace kivo::library {

NetworkSide::NetworkSide() : NetworkSide(Options{}) {}

NetworkSide::NetworkSide(Options options) : options_(std::move(options)) {
    options_.server.rescanTimer = &rescanTimer_;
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
    if (webServer == nullptr) {
        platform::Trace("Kivo media server: no device; media directories not registered\n");
        return;
    }
    // The content directory holds the directories as its producers, in this
    // order, and releases them with itself, after its worker has ended.
    auto items = std::make_shared<http::HttpItems>(*webServer, catalog);
    auto container = std::make_shared<http::HttpContainer>(*webServer, catalog, *items);
    auto icons = std::make_shared<http::IconItems>(
        *webServer, options_.iconFolder.empty() ? http::DefaultIconFolder() : options_.iconFolder);
    icons->AddIconFile(http::kIconFileName);
    server_->RegisterProducer(std::move(items));
    server_->RegisterProducer(std::move(container));
    server_->RegisterProducer(std::move(icons));
}

void NetworkSide::NetworkSideDown() {
    if (!server_)
        return;
    server_->Stop();
    queryWorkerDone_->Acquire();
    server_.reset();
    queryWorkerDone_ = nullptr;
}

}  // namespace kivo::library
