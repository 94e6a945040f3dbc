// The web server's two public objects, the server and its connections; the
// work is done in web_server_listen.cpp, web_server_read.cpp and
// web_server_send.cpp.

#include "server/net/web_server.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "server/net/web_server_internals.h"

namespace kivo::net {

// Keeps a plain reference to the server, which does not extend its life, and takes ownership of
// `fd`, closed at the latest by the destructor.
NetWebConnection::NetWebConnection(NetWebServer& server, int fd, const sockaddr_in& local,
                                   const sockaddr_in& remote)
    : server_(server), local_(local), remote_(remote), state_(std::make_unique<State>()) {
    state_->fd = fd;
    state_->chain = &server.Chain();
}

NetWebConnection::~NetWebConnection() {
    if (state_->fd >= 0) {
        close(state_->fd);
    }
}

// The three setters store without taking the state's mutex, hence their restriction to the chain
// thread.
void NetWebConnection::SetReceive(NetReceiveCallback callback) {
    state_->receive = std::move(callback);
}
void NetWebConnection::SetSendComplete(NetConnectionCallback callback) {
    state_->sendComplete = std::move(callback);
}
void NetWebConnection::SetDisconnect(NetConnectionCallback callback) {
    state_->disconnect = std::move(callback);
}

// Turns false as soon as `closing` is set, even while the descriptor is still open.
bool NetWebConnection::Open() const {
    std::lock_guard lock(state_->mutex);
    return state_->fd >= 0 && !state_->closing;
}

NetWebServer::NetWebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Leaves the chain first, then closes the connections, and the listening socket last; `impl_`
// still exists throughout, as members are destroyed after this body.
NetWebServer::~NetWebServer() {
    if (impl_->inChain) {
        impl_->chain.Remove(impl_.get());
    }
    impl_->CloseAll();
    if (impl_->listenFd >= 0) {
        close(impl_->listenFd);
    }
}

uint16_t NetWebServer::Port() const {
    return impl_->port;
}

NetChain& NetWebServer::Chain() const {
    return impl_->chain;
}

size_t NetWebServer::ConnectionCount() const {
    return impl_->connections.size();
}

NetWebServer::Impl::~Impl() = default;

// A name holding "/" could never equal a single path segment, so it is refused, as are an empty
// name and an empty handler.
bool NetWebServer_RegisterVirtualDirectory(NetWebServer& server, std::string_view name,
                                           NetReceiveCallback handler) {
    if (name.empty() || name.find('/') != std::string_view::npos || !handler) {
        return false;
    }
    std::lock_guard lock(server.impl_->directoriesMutex);
    // try_emplace leaves an existing entry alone and reports false in `second`.
    return server.impl_->directories
        .try_emplace(std::string(name), std::make_shared<NetReceiveCallback>(std::move(handler)))
        .second;
}

}  // namespace kivo::net
