#pragma once
// What the content server's listener and sessions share: the worker threads' I/O context
// and the hooks. Sessions keep it alive, so a connection never outlives its context.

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
    explicit Core(QVContentServerHooks h) : hooks(std::move(h)) {}

    QVContentServerHooks hooks;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::vector<std::thread> threads;
    std::mutex mutex;  // guards listener
    std::shared_ptr<QVServerListener> listener;
};

}  // namespace qv
