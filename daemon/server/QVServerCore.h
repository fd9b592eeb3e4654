#pragma once
// What the content server's listener and sessions share: the worker threads' I/O context
// and the hooks. Sessions keep it alive, so a connection never outlives its context.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/server/QVContentServer.h"

namespace qv {

class QVServerListener;

struct QVContentServer::Core {
    Core(QVContentServerHooks h, QVServerLimits l) : hooks(std::move(h)), limits(l) {}

    QVContentServerHooks hooks;
    const QVServerLimits limits;
    std::atomic<std::size_t> connections{0};  // sessions alive
    std::atomic<std::uint64_t> acceptErrors{0};
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::vector<std::thread> threads;
    std::mutex mutex;  // guards listener
    std::shared_ptr<QVServerListener> listener;
};

}  // namespace qv
