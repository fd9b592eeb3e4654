#pragma once
// The main thread's run loop: an io_context run on the thread that calls run().

#include <chrono>
#include <functional>
#include <memory>

#include "platform/Scheduler.h"

namespace boost::asio {
class io_context;
}

namespace qv {

class MainQueue final : public Scheduler {
  public:
    static MainQueue& shared();

    void post(Task task) override;
    TimerId scheduleAfter(Duration delay, Task task) override;
    TimerId scheduleRepeating(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;

    // Serves the queue and its timers on the calling thread until stop().
    void run();
    void stop();
    // Serves the queue until `done` answers true or the time is up; answers `done()`.
    // For tests and tools that need the main queue for a while.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    boost::asio::io_context& context();

    ~MainQueue() override;

  private:
    MainQueue();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
