/*
 * Runs posted tasks and timers on the thread that calls run or runUntil, over one io_context. A
 * timer is entered in a map under a mutex, armed by a posted handler, and looked up again when it
 * fires, so the map decides whether a firing still counts. Cancelling removes the entry at once
 * and leaves the timer object to the loop's thread. Callers reach the queue through mainScheduler,
 * which prefers a replacement when one is set.
 */
#include "platform/MainQueue.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qv {

namespace asio = boost::asio;

namespace {
std::atomic<Scheduler*> g_override{nullptr};
}

// With planned 0, interval 10 and now 35, the beat at 10 has passed, three intervals were missed
// and the answer is 40, still on the original grid. The interval must be positive, since it is a
// divisor.
std::chrono::steady_clock::time_point nextRepeatingFiring(
    std::chrono::steady_clock::time_point planned, Scheduler::Duration interval,
    std::chrono::steady_clock::time_point now) {
    auto next = planned + interval;
    if (next > now) return next;
    // Whole intervals missed since the planned firing; the next beat is the one after them.
    const auto missed = (now - planned) / interval;
    return planned + (missed + 1) * interval;
}

Scheduler& mainScheduler() {
    Scheduler* s = g_override.load();
    return s ? *s : MainQueue::shared();
}

// The scheduler is not owned and must outlive its use here; nullptr brings the shared queue back.
void setMainScheduler(Scheduler* scheduler) {
    g_override.store(scheduler);
}

struct MainQueue::Impl {
    asio::io_context io;
    // Keeps run() from returning while no task or timer is pending.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::mutex mutex;
    // Holds the timers that may still fire; `mutex` guards it and nextId.
    std::map<TimerId, std::shared_ptr<asio::steady_timer>> timers;
    TimerId nextId = 1;

    void arm(TimerId id, std::shared_ptr<asio::steady_timer> timer, Duration interval, Task task) {
        // The handler holds the timer too, so it outlives its removal from the map.
        timer->async_wait([this, id, timer, interval,
                           task = std::move(task)](const boost::system::error_code& ec) mutable {
            if (ec) return;  // cancelled
            {
                std::lock_guard lock(mutex);
                // A cancel may come after the wait has ended well but before this handler runs;
                // `ec` is then clear and only the missing entry tells.
                if (!timers.count(id)) return;
                if (interval.count() <= 0) timers.erase(id);
            }
            if (interval.count() > 0) {
                // Fixed-rate: the next firing is one interval after the planned one,
                // however long the task takes, but never a catch-up burst.
                timer->expires_at(nextRepeatingFiring(timer->expiry(), interval,
                                                      std::chrono::steady_clock::now()));
                // Armed again before the task runs, so a task that cancels its own id also stops
                // the wait just begun. The task is copied because this handler still needs its
                // own.
                arm(id, timer, interval, task);
            }
            task();
        });
    }

    TimerId schedule(Duration first, Duration interval, Task task) {
        auto timer = std::make_shared<asio::steady_timer>(io);
        timer->expires_after(first.count() > 0 ? first : Duration(0));
        TimerId id;
        {
            std::lock_guard lock(mutex);
            id = nextId++;
            // Entered before the id is returned, so a cancel works even if the timer is not armed
            // yet.
            timers[id] = timer;
        }
        // Arm on the io thread: timers are not safe to touch from two threads.
        asio::post(io, [this, id, timer, interval, task = std::move(task)]() mutable {
            arm(id, timer, interval, std::move(task));
        });
        return id;
    }
};

MainQueue& MainQueue::shared() {
    static MainQueue* instance = new MainQueue();  // lives for the process
    return *instance;
}

MainQueue::MainQueue() : impl_(std::make_unique<Impl>()) {}
MainQueue::~MainQueue() = default;

void MainQueue::post(Task task) {
    asio::post(impl_->io, std::move(task));
}

Scheduler::TimerId MainQueue::scheduleAfter(Duration delay, Task task) {
    return impl_->schedule(delay, Duration(0), std::move(task));
}

// The first firing comes one interval from now. An interval of zero or less fires once, as a
// single timer would.
Scheduler::TimerId MainQueue::scheduleRepeating(Duration interval, Task task) {
    return impl_->schedule(interval, interval, std::move(task));
}

// An id that is unknown, already cancelled or a single timer already fired is ignored.
void MainQueue::cancel(TimerId id) {
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->timers.find(id);
        if (it == impl_->timers.end()) return;
        timer = it->second;
        impl_->timers.erase(it);
    }
    asio::post(impl_->io, [timer] { timer->cancel(); });
}

std::chrono::system_clock::time_point MainQueue::now() const {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point MainQueue::monotonicNow() const {
    return std::chrono::steady_clock::now();
}

void MainQueue::run() {
    // After a stop the io_context stays stopped, and run() would return at once without this.
    impl_->io.restart();
    impl_->io.run();
}

void MainQueue::stop() {
    impl_->io.stop();
}

// Runs the loop in slices of up to 5 ms and asks `done` between them, on the caller's thread. At
// the deadline it is asked once more. A task that calls stop() ends only the current slice,
// because a restart follows.
bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    impl_->io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        impl_->io.run_for(std::chrono::milliseconds(5));
        impl_->io.restart();
    }
    return true;
}

asio::io_context& MainQueue::context() {
    return impl_->io;
}

}  // namespace qv
