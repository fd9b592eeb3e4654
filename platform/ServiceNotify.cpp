/*
 * Reports this process's state to the service manager in datagrams and keeps its watchdog
 * satisfied during long work. The environment supplies a socket path and an interval, and the
 * constructor settles whether they apply. Each send opens its own socket, so threads share no
 * descriptor. A keep-alive borrows the notifier and starts a thread only when there is an
 * interval.
 */
#include "platform/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/File.h"

namespace qv {

namespace {

// A missing, malformed or zero value watches nothing.
std::optional<std::chrono::microseconds> watchdogFromEnvironment() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec) return std::nullopt;
    char* end = nullptr;
    // strtoull signals overflow through errno and leaves it alone on success, so an older error
    // has to be cleared first.
    errno = 0;
    unsigned long long value = std::strtoull(usec, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) return std::nullopt;
    // The watchdog is meant for the process the manager started, not for its children.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
        if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid()))
            return std::nullopt;
    }
    return std::chrono::microseconds(value);
}

}  // namespace

ServiceNotify ServiceNotify::fromEnvironment() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return ServiceNotify(path ? path : "", watchdogFromEnvironment());
}

const ServiceNotify& ServiceNotify::process() {
    static const ServiceNotify notify = fromEnvironment();
    return notify;
}

ServiceNotify::ServiceNotify(std::string socketPath,
                             std::optional<std::chrono::microseconds> watchdog)
    : socketPath_(std::move(socketPath)), watchdog_(watchdog) {
    // Only a path or an abstract name is a socket the manager listens on.
    if (!socketPath_.empty() && socketPath_[0] != '/' && socketPath_[0] != '@') socketPath_.clear();
    // Without a socket there is no interval either, so a keep-alive starts no thread.
    if (socketPath_.empty()) watchdog_.reset();
}

bool ServiceNotify::send(const std::string& state) const {
    if (!enabled()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
    // An abstract name begins with a zero byte and ends where the address length says. The length
    // therefore counts the name alone: trailing zeros would name a different socket.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), length);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(state.size());
}

WatchdogKeepAlive::WatchdogKeepAlive(const ServiceNotify& notify) {
    auto interval = notify.watchdogInterval();
    if (!interval) return;
    // Half the interval leaves room for a late wake-up: WATCHDOG_USEC=30000000 sends every 15 s.
    // `notify` is held by reference and must outlive this object.
    thread_ = std::thread([this, &notify, every = *interval / 2] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, every, [this] { return done_; })) notify.send("WATCHDOG=1");
    });
}

WatchdogKeepAlive::~WatchdogKeepAlive() {
    if (!thread_.joinable()) return;
    {
        // Changing done_ under the mutex keeps the wake-up from falling between the thread's check
        // and its wait.
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

}  // namespace qv
