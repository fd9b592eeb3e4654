#pragma once
// A scheduler whose time moves only when a test says so.

#include <map>
#include <mutex>
#include <vector>

#include "platform/Scheduler.h"

namespace qv {

class ManualScheduler final : public Scheduler {
  public:
    explicit ManualScheduler(std::chrono::system_clock::time_point start =
                                 std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 *
                                                                                          50)));

    void post(Task task) override;
    TimerId scheduleAfter(Duration delay, Task task) override;
    TimerId scheduleRepeating(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;

    // Runs posted tasks (and timers that are due) until none is left; answers how many ran.
    int runPending();
    // Moves time forward, firing due timers in order, each at its own time.
    void advance(Duration d);
    void setWallClock(std::chrono::system_clock::time_point t);
    std::size_t timerCount() const;

  private:
    struct Timer {
        Duration due;
        Duration interval;  // zero for one-shot
        Task task;
    };
    mutable std::recursive_mutex mutex_;
    Duration elapsed_{0};
    std::chrono::system_clock::time_point wallStart_;
    std::vector<Task> posted_;
    std::map<TimerId, Timer> timers_;
    TimerId nextId_ = 1;
};

}  // namespace qv
