#include "daemon/server/QVContentServer.h"

#include "daemon/server/QVServerCore.h"
#include "daemon/server/QVServerListener.h"
#include "platform/Log.h"
#include "platform/ThreadPool.h"

namespace qv {

QVContentServer::QVContentServer(QVContentServerHooks hooks, unsigned threads,
                                 QVServerLimits limits)
    : core_(std::make_shared<Core>(std::move(hooks), limits)) {
    // Threads of its own rather than the shared pool: the pool also runs the operation queues'
    // work, which a device request must not wait behind, and ending this server stops and
    // joins them (see docs/ARCHITECTURE.md).
    if (threads == 0) threads = availableProcessors();
    core_->threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        core_->threads.emplace_back([core = core_.get()] { core->io.run(); });
}

QVContentServer::~QVContentServer() {
    stopListening();
    core_->guard.reset();
    core_->io.stop();
    for (auto& t : core_->threads) t.join();
    core_->threads.clear();
}

bool QVContentServer::startListener() {
    long configured = core_->hooks.port();
    auto port = static_cast<unsigned short>(configured & 0xFFFF);
    auto listener = std::make_shared<QVServerListener>(core_);
    std::string error;
    if (!listener->open(port, error)) {
        log("QV Error: Server startListening error: {} on port: {}", error, core_->hooks.port());
        return false;
    }
    {
        std::lock_guard lock(core_->mutex);
        if (core_->listener) core_->listener->stop();
        core_->listener = listener;
    }
    listener->run();
    return true;
}

bool QVContentServer::rebuildServer() {
    log("QV : Rebuilding Server");
    stopListening();
    return startListener();
}

void QVContentServer::stopListening() {
    std::shared_ptr<QVServerListener> listener;
    {
        std::lock_guard lock(core_->mutex);
        listener.swap(core_->listener);
    }
    if (listener) listener->stop();
}

unsigned short QVContentServer::listeningPort() const {
    std::lock_guard lock(core_->mutex);
    return core_->listener ? core_->listener->port() : 0;
}

std::size_t QVContentServer::openConnections() const {
    return core_->connections.load();
}

std::size_t QVContentServer::idleConnections() const {
    std::lock_guard lock(core_->idleMutex);
    return core_->idle.size();
}

std::uint64_t QVContentServer::acceptErrors() const {
    return core_->acceptErrors.load();
}

}  // namespace qv
