#pragma once
// The seam between components and time: everything that waits or repeats goes
// through a Scheduler, so tests drive timers with ManualScheduler instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>

namespace qv {

class Scheduler {
  public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;
    using Duration = std::chrono::nanoseconds;

    virtual ~Scheduler() = default;

    // Runs the task on this scheduler's thread at its next turn. Safe from any thread.
    virtual void post(Task task) = 0;
    // Runs the task once, `delay` from now (a delay of 0 or less: next turn).
    virtual TimerId scheduleAfter(Duration delay, Task task) = 0;
    // Runs the task every `interval`, the first time one interval from now, until cancelled.
    virtual TimerId scheduleRepeating(Duration interval, Task task) = 0;
    // Stops a timer; a task that has not started yet will not run. Unknown ids are ignored.
    virtual void cancel(TimerId id) = 0;

    // The wall clock (for dates and the sync window) and the monotonic clock.
    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
};

// When a repeating timer fires next after a firing planned for `planned` ran at `now`: one
// interval later, or, when the queue was held up past that (a long task, a stopped process),
// the first time on the timer's own beat that is still ahead, so missed firings are skipped
// instead of run as a burst.
std::chrono::steady_clock::time_point nextRepeatingFiring(
    std::chrono::steady_clock::time_point planned, Scheduler::Duration interval,
    std::chrono::steady_clock::time_point now);

// The scheduler of the main queue: the real main loop, unless a test installed another.
Scheduler& mainScheduler();
// Installs a scheduler as the main queue (tests); nullptr restores the real main loop.
void setMainScheduler(Scheduler* scheduler);

}  // namespace qv
