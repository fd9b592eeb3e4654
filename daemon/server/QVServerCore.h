#pragma once
// What the content server's listener and sessions share: the worker threads, each with an
// I/O context of its own, the hooks, and the descriptors that open file answers may hold.
// Sessions keep it alive, so a connection never outlives its context.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/server/QVContentServer.h"

namespace qv {

class QVServerListener;
class QVServerSession;

// A device connection's socket and timer, bound to their worker's context.
using QVDeviceSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using QVWorkerTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

// Bounds the files open for answers at once. A file answer takes a slot before it opens its
// file and gives it back when it ends; with every slot taken, it waits for the next one
// instead of failing.
class QVFileSlots {
  public:
    explicit QVFileSlots(std::size_t slots) : slots_(slots) {}
    // Takes a free slot; false when none is free.
    bool tryAcquire();
    // After a tryAcquire that failed: `then` runs holding a slot as soon as one is free,
    // perhaps at once, on the thread that gave it back.
    void wait(std::function<void()> then);
    void release();
    std::size_t inUse() const { return inUse_.load(); }

  private:
    // Hands free slots to waiting answers, oldest first; the mutex is held.
    void handOut(std::vector<std::function<void()>>& ready);
    void handOutAndRun();

    const std::size_t slots_;
    std::atomic<std::size_t> inUse_{0};
    std::atomic<std::size_t> waiting_{0};
    std::mutex mutex_;  // guards waiters_
    std::deque<std::function<void()>> waiters_;
};

struct QVContentServer::Core {
    Core(QVContentServerHooks h, QVServerLimits l)
        : hooks(std::move(h)), limits(l), fileSlots(std::max<std::size_t>(1, l.fileAnswers)) {
        // The sessions count without asking whether anyone listens.
        if (!hooks.answered) hooks.answered = [](unsigned) {};
        if (!hooks.validated)
            hooks.validated = [](QVMetrics::Validation, std::chrono::nanoseconds) {};
        if (!hooks.served) hooks.served = [](const std::string&, std::uint64_t, bool) {};
    }

    // One thread with its own I/O context: a connection stays on one worker, so its steps
    // never run at once and the workers share no queue.
    struct Worker {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
            io.get_executor()};
        // Never set: it makes the context open its event descriptors now, not at the first
        // connection, when descriptors may have run out.
        boost::asio::steady_timer ready{io};
        // The management API calls started here, run here too (QVContentServerHooks::api).
        std::unique_ptr<api::ApiEngine::Host> apiHost;
        // Its connections waiting for a request, longest first. With the budget spent, the
        // one that has waited longest of all workers makes room for a new connection, as
        // nginx reuses its idle ones.
        std::mutex idleMutex;
        struct Idle {
            std::chrono::steady_clock::time_point since;
            std::weak_ptr<QVServerSession> session;
        };
        std::list<Idle> idle;
        std::thread thread;
    };

    // The worker for the next accepted connection, in turn.
    Worker& nextWorker() { return *workers[next++ % workers.size()]; }

    QVContentServerHooks hooks;
    const QVServerLimits limits;
    std::atomic<std::size_t> connections{0};  // sessions alive
    std::atomic<std::uint64_t> acceptErrors{0};
    QVFileSlots fileSlots;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;  // guards listener
    std::shared_ptr<QVServerListener> listener;
};

}  // namespace qv
