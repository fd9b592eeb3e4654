#pragma once
// What the content server's listener and sessions share: the worker threads' I/O context
// and the hooks. Sessions keep it alive, so a connection never outlives its context.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/server/QVContentServer.h"

namespace qv {

class QVServerListener;
class QVServerSession;

struct QVContentServer::Core {
    Core(QVContentServerHooks h, QVServerLimits l) : hooks(std::move(h)), limits(l) {
        // The sessions count without asking whether anyone listens.
        if (!hooks.answered) hooks.answered = [](unsigned) {};
        if (!hooks.validated)
            hooks.validated = [](QVMetrics::Validation, std::chrono::nanoseconds) {};
        if (!hooks.served) hooks.served = [](const std::string&, std::uint64_t, bool) {};
    }

    QVContentServerHooks hooks;
    const QVServerLimits limits;
    std::atomic<std::size_t> connections{0};  // sessions alive
    std::atomic<std::uint64_t> acceptErrors{0};
    // Connections waiting for a request, longest first. With the budget spent, the one that
    // has waited longest makes room for a new connection, as nginx reuses its idle ones.
    std::mutex idleMutex;
    std::list<std::weak_ptr<QVServerSession>> idle;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::vector<std::thread> threads;
    std::mutex mutex;  // guards listener
    std::shared_ptr<QVServerListener> listener;
};

}  // namespace qv
