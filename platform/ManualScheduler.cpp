/*
 * Holds simulated time as a single elapsed duration from which both clocks are derived, and runs
 * tasks on the thread that calls runPending() or advance(). Posting and scheduling only store a
 * task until then. One mutex guards the stored state and is released before a task is called, so
 * tasks may post, schedule or cancel in turn.
 */
#include "platform/ManualScheduler.h"

namespace qv {

ManualScheduler::ManualScheduler(std::chrono::system_clock::time_point start) : wallStart_(start) {}

void ManualScheduler::post(Task task) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
}

Scheduler::TimerId ManualScheduler::scheduleAfter(Duration delay, Task task) {
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    // A negative delay becomes zero, so the timer is due at once and the next runPending() fires
    // it without time moving.
    timers_[id] =
        Timer{elapsed_ + (delay.count() > 0 ? delay : Duration(0)), Duration(0), std::move(task)};
    return id;
}

Scheduler::TimerId ManualScheduler::scheduleRepeating(Duration interval, Task task) {
    std::lock_guard lock(mutex_);
    TimerId id = nextId_++;
    timers_[id] = Timer{elapsed_ + interval, interval, std::move(task)};
    return id;
}

void ManualScheduler::cancel(TimerId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

std::chrono::system_clock::time_point ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::chrono::steady_clock::time_point ManualScheduler::monotonicNow() const {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(elapsed_));
}

int ManualScheduler::runPending() {
    int ran = 0;
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (!posted_.empty()) {
                task = std::move(posted_.front());
                posted_.erase(posted_.begin());
            } else {
                // Timers already due (a delay of zero) run as part of the pending work.
                TimerId dueId = 0;
                Duration best = Duration::max();
                // The strict comparison settles equal due times by the lowest id, because the map
                // is walked in id order.
                for (auto& [id, t] : timers_) {
                    if (t.due <= elapsed_ && t.due < best) {
                        best = t.due;
                        dueId = id;
                    }
                }
                // Ids start at 1, so 0 means that no timer is due.
                if (!dueId) return ran;
                Timer& t = timers_[dueId];
                // Copied, because a repeating timer needs its task again.
                task = t.task;
                if (t.interval.count() > 0) {
                    // Counted from the planned time: with an interval of 10, advance(35) from zero
                    // fires at 10, 20 and 30 and leaves 40 due.
                    t.due += t.interval;
                } else {
                    timers_.erase(dueId);
                }
            }
        }
        task();
        ++ran;
    }
}

void ManualScheduler::advance(Duration d) {
    Duration target;
    {
        std::lock_guard lock(mutex_);
        target = elapsed_ + d;
    }
    runPending();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (elapsed_ >= target) return;
            Duration next = target;
            for (auto& [id, t] : timers_) next = std::min(next, t.due);
            elapsed_ = std::max(elapsed_, next);
        }
        runPending();
    }
}

void ManualScheduler::setWallClock(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    // Taking off the elapsed time makes now() answer exactly `t`; the monotonic clock is
    // untouched.
    wallStart_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::size_t ManualScheduler::timerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

}  // namespace qv
