/*
 * Checks what the daemon tells its service manager: readiness, status lines and watchdog
 * keep-alives. ManagerSocket plays the manager by binding a datagram socket, and the tests read
 * back what ServiceNotify, QVServiceStatus and WatchdogKeepAlive send to it. The QVServiceStatus
 * timing runs on a manual clock, while WatchdogKeepAlive is tested in real time because it sends
 * from a thread of its own.
 */
#include "daemon/startup/QVServiceStatus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ManualScheduler.h"
#include "platform/ServiceNotify.h"

using namespace std::chrono_literals;

namespace {

// A service manager's end of the notification socket, in the abstract namespace.
class ManagerSocket {
  public:
    // The leading '@' holds the place of the zero byte that marks an abstract address. The process
    // id keeps test programs running side by side from binding the same name.
    ManagerSocket() : name_("@qv-notify-test-" + std::to_string(::getpid())) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::copy(name_.begin(), name_.end(), addr.sun_path);
        addr.sun_path[0] = '\0';
        // In the abstract namespace every byte within the given length belongs to the name.
        // Passing sizeof addr would add the trailing zeros to it, and a sender using the short
        // name would not find the socket.
        bound_ =
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
    }
    ~ManagerSocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }

    // Every datagram received so far, one entry each.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        char buf[4096];
        // The socket does not block, so recv returns -1 once the queue is empty and the loop ends.
        // Reading takes datagrams off the queue: each call returns only what arrived since the
        // previous one.
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) >= 0;) out.emplace_back(buf, n);
        return out;
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceNotify, SendsOneDatagramAndIsOffWithoutASocket) {
    ManagerSocket manager;
    ASSERT_TRUE(manager.bound());
    qv::ServiceNotify notify(manager.name(), std::nullopt);
    ASSERT_TRUE(notify.enabled());
    EXPECT_TRUE(notify.send("READY=1\nSTATUS=Up to date"));
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"READY=1\nSTATUS=Up to date"}));

    // Not started by the manager, or with a name that is no socket address: nothing is sent.
    for (const char* path : {"", "relative/notify"}) {
        // An interval of 10 s is passed in, yet none is reported: without a usable socket the
        // watchdog is off as well.
        qv::ServiceNotify off(path, 10s);
        EXPECT_FALSE(off.enabled()) << path;
        EXPECT_FALSE(off.watchdogInterval()) << path;
        EXPECT_FALSE(off.send("READY=1")) << path;
    }
}

TEST(ServiceNotify, WatchdogComesFromTheEnvironmentForThisProcessOnly) {
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* usec;
        std::string pid;
        std::optional<std::chrono::microseconds> expected;
    };
    // An empty WATCHDOG_PID sets no restriction. Zero and text with trailing characters such as
    // "12x" give no interval, rather than 0 or 12.
    const Case cases[] = {
        {"2000000", "", 2s},
        {"2000000", self, 2s},
        {"2000000", "1", std::nullopt},  // meant for another process
        {"0", "", std::nullopt},
        {"12x", "", std::nullopt},
    };
    ::setenv("NOTIFY_SOCKET", "@qv-env-test", 1);
    for (const auto& c : cases) {
        ::setenv("WATCHDOG_USEC", c.usec, 1);
        ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        EXPECT_EQ(qv::ServiceNotify::fromEnvironment().watchdogInterval(), c.expected)
            << c.usec << " pid " << c.pid;
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

// Ready once, a keep-alive every half watchdog interval from the scheduler's thread, and a
// status line sent again only when it changed.
TEST(QVServiceStatus, ReadyThenWatchdogAndChangedStatus) {
    ManagerSocket manager;
    ASSERT_TRUE(manager.bound());
    qv::ManualScheduler scheduler;
    std::string status = "Up to date; 3 items cached";
    // The status callback captures the string by reference, so assigning to it later changes what
    // the service reads next.
    qv::QVServiceStatus service(qv::ServiceNotify(manager.name(), 20s), scheduler,
                                [&] { return status; });
    service.ready();
    EXPECT_EQ(manager.received(),
              (std::vector<std::string>{"READY=1\nSTATUS=Up to date; 3 items cached"}));

    // Half of 20 s is 10 s, so keep-alives fall due at 10 s and 20 s and the next one at 30 s. The
    // status is unchanged and adds no message.
    scheduler.advance(25s);
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"WATCHDOG=1", "WATCHDOG=1"}));

    status = "Updating items...; 3 items cached";
    scheduler.advance(10s);
    auto got = manager.received();
    EXPECT_EQ(std::count(got.begin(), got.end(), "STATUS=Updating items...; 3 items cached"), 1);
    // The clock goes from 35 s to 95 s with the same status, so only keep-alives may arrive.
    scheduler.advance(60s);
    got = manager.received();
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const std::string& m) { return m.rfind("STATUS=", 0) == 0; }),
              0);
}

// Work that holds the main queue on purpose keeps the watchdog fed from its own thread.
TEST(WatchdogKeepAlive, FeedsTheWatchdogWhileItLives) {
    ManagerSocket manager;
    ASSERT_TRUE(manager.bound());
    qv::ServiceNotify notify(manager.name(), 20ms);
    std::vector<std::string> got;
    {
        qv::WatchdogKeepAlive keepAlive(notify);
        // Waits at most about 5 s (500 sleeps of 10 ms) and stops once two messages are in, so a
        // slow machine does not fail the test.
        for (int i = 0; i < 500 && got.size() < 2; ++i) {
            std::this_thread::sleep_for(10ms);
            for (auto& m : manager.received()) got.push_back(m);
        }
    }
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "WATCHDOG=1");
    // Once it is gone, nothing more is sent for it.
    manager.received();
    // The read above discards what was sent before the keep-alive ended. 60 ms spans three full 20
    // ms intervals, enough for a thread still running to show itself.
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(manager.received().empty());
}

TEST(QVServiceStatus, DescribesEveryCode) {
    EXPECT_EQ(qv::QVServiceStatus::describe(2, 12), "Up to date; 12 items cached");
    EXPECT_EQ(qv::QVServiceStatus::describe(5, 1),
              "Error reaching the Quorvane API; 1 item cached");
    // The count decides the wording: 1 gives "item", 0 and 12 give "items". A code without a text
    // of its own, such as -3, is shown as its number.
    EXPECT_EQ(qv::QVServiceStatus::describe(7, 0), "No usable cache volume; 0 items cached");
    EXPECT_EQ(qv::QVServiceStatus::describe(-3, 0), "Status -3; 0 items cached");
}

}  // namespace
