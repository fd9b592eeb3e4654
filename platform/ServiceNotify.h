#pragma once
// The service manager's notification protocol: one datagram of "KEY=VALUE" lines to the
// socket named by NOTIFY_SOCKET. Without that variable (not started by systemd, or started
// with another Type=) every call does nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv {

class ServiceNotify {
  public:
    // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID of this process's environment.
    static ServiceNotify fromEnvironment();
    // This process's, read from the environment once.
    static const ServiceNotify& process();
    ServiceNotify(std::string socketPath, std::optional<std::chrono::microseconds> watchdog);

    bool enabled() const { return !socketPath_.empty(); }
    // The keep-alive interval the manager expects, when it watches this process.
    std::optional<std::chrono::microseconds> watchdogInterval() const { return watchdog_; }

    // Sends `state` ("READY=1", "WATCHDOG=1", "STATUS=...", several joined by newlines);
    // answers whether the manager got it. Never blocks.
    bool send(const std::string& state) const;

  private:
    std::string socketPath_;  // "@..." for the abstract namespace
    std::optional<std::chrono::microseconds> watchdog_;
};

// While it lives, a thread of its own sends the watchdog keep-alive: for work that holds the
// main queue on purpose (a cache copied to another volume), which is no hang.
class WatchdogKeepAlive {
  public:
    explicit WatchdogKeepAlive(const ServiceNotify& notify = ServiceNotify::process());
    ~WatchdogKeepAlive();
    WatchdogKeepAlive(const WatchdogKeepAlive&) = delete;
    WatchdogKeepAlive& operator=(const WatchdogKeepAlive&) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace qv
