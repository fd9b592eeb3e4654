/*
 * Runs the content server's worker threads and its listener, and bounds how many file answers hold
 * a slot at once. Workers, listener and counters live in a Core shared with the listener; a mutex
 * there guards which listener is current, and each worker has its own I/O context and thread. A
 * slot is tried first, waited for on failure, and passed on by release.
 */
#include "daemon/server/QVContentServer.h"

#include <future>

#include <boost/asio/post.hpp>

#include "daemon/server/QVServerCore.h"
#include "daemon/server/QVServerListener.h"
#include "platform/Log.h"
#include "platform/ThreadPool.h"

namespace qv {

bool QVFileSlots::tryAcquire() {
    if (inUse_.fetch_add(1) < slots_) return true;
    // Over the bound: undone, and the waiting answers served first.
    inUse_.fetch_sub(1);
    return false;
}

// The callback may run on the calling thread before this returns, so the caller must not hold a
// lock it needs.
void QVFileSlots::wait(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        waiters_.push_back(std::move(then));
        ++waiting_;
    }
    // A slot given back between the failed try and now would otherwise wait for the next.
    handOutAndRun();
}

void QVFileSlots::release() {
    // Given back before waiting_ is read, so that handOut finds the slot free; the counter spares
    // the mutex when nobody waits.
    inUse_.fetch_sub(1);
    if (waiting_.load() > 0) handOutAndRun();
}

// Called with mutex_ held. Each callback moved to `ready` already owns a slot: with 2 slots and 1
// in use, the first add returns 1 and hands one out, the next returns 2 and is undone.
void QVFileSlots::handOut(std::vector<std::function<void()>>& ready) {
    while (!waiters_.empty()) {
        if (inUse_.fetch_add(1) >= slots_) {
            inUse_.fetch_sub(1);
            return;
        }
        ready.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
        --waiting_;
    }
}

void QVFileSlots::handOutAndRun() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        handOut(ready);
    }
    // Run after the lock is dropped: a callback that releases its slot may come back here and take
    // mutex_ again.
    for (auto& f : ready) f();
}

QVContentServer::QVContentServer(QVContentServerHooks hooks, unsigned threads,
                                 QVServerLimits limits)
    : core_(std::make_shared<Core>(std::move(hooks), limits)) {
    // Threads of its own rather than the shared pool: the pool also runs the operation queues'
    // work, which a device request must not wait behind, and ending this server stops and
    // joins them (see docs/ARCHITECTURE.md).
    if (threads == 0) threads = availableProcessors();
    core_->workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        core_->workers.push_back(std::make_unique<Core::Worker>());
    for (auto& w : core_->workers) {
        w->thread = std::thread([w = w.get(), api = core_->hooks.api] {
            if (api) w->apiHost = api->hostThisThread(w->io);
            w->io.run();
        });
    }
}

QVContentServer::~QVContentServer() {
    stopListening();
    // The validations under way on the workers end first, each delivered once.
    std::vector<std::future<void>> ended;
    for (auto& w : core_->workers) {
        auto done = std::make_shared<std::promise<void>>();
        ended.push_back(done->get_future());
        boost::asio::post(w->io, [w = w.get(), done] {
            if (!w->apiHost) return done->set_value();
            w->apiHost->end([done] { done->set_value(); });
        });
    }
    // The contexts must still run here, since the promises are fulfilled from work posted to them;
    // stopping them earlier could leave this waiting forever.
    for (auto& f : ended) f.wait();
    for (auto& w : core_->workers) {
        w->guard.reset();
        w->io.stop();
    }
    for (auto& w : core_->workers) w->thread.join();
}

bool QVContentServer::startListener() {
    long configured = core_->hooks.port();
    // A configured 70000 becomes 4464.
    auto port = static_cast<unsigned short>(configured & 0xFFFF);
    auto listener = std::make_shared<QVServerListener>(core_);
    std::string error;
    if (!listener->open(port, error)) {
        log("QV Error: Server startListening error: {} on port: {}", error, core_->hooks.port());
        return false;
    }
    {
        std::lock_guard lock(core_->mutex);
        // Reached only once the new listener is open, so a failed open leaves the current one in
        // place.
        if (core_->listener) core_->listener->stop();
        core_->listener = listener;
    }
    listener->run();
    return true;
}

// The old listener is stopped first, so when the new one cannot open, none is left.
bool QVContentServer::rebuildServer() {
    log("QV : Rebuilding Server");
    stopListening();
    return startListener();
}

void QVContentServer::stopListening() {
    std::shared_ptr<QVServerListener> listener;
    {
        std::lock_guard lock(core_->mutex);
        // Taken out under the lock and stopped outside it; a second call finds null and does
        // nothing.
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

// Locks one worker at a time, so the sum is not a snapshot of a single moment.
std::size_t QVContentServer::idleConnections() const {
    std::size_t n = 0;
    for (auto& w : core_->workers) {
        std::lock_guard lock(w->idleMutex);
        n += w->idle.size();
    }
    return n;
}

std::uint64_t QVContentServer::acceptErrors() const {
    return core_->acceptErrors.load();
}

}  // namespace qv
