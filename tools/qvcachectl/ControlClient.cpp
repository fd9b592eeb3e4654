/*
 * Sends one request to the daemon over a Unix domain socket and waits for one line in answer. Each
 * call opens its own connection, writes the whole encoded request, then feeds the received bytes
 * to a line framer until a line is complete, the limit is exceeded, the peer closes or the
 * deadline passes. Failures along the way come back as a CallResult outcome with a message.
 */
#include "tools/qvcachectl/ControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/File.h"

namespace qv::ctl {

namespace {

CallResult outcome(CallResult::Outcome o, std::string message) {
    CallResult r;
    r.outcome = o;
    r.message = std::move(message);
    return r;
}

}  // namespace

CallResult ControlClient::call(control::Method method) const {
    using Outcome = CallResult::Outcome;
    sockaddr_un addr{};
    // The >= keeps room for the terminating NUL that the memcpy below copies too: with a 108-byte
    // sun_path, 107 characters still fit.
    if (socketPath_.size() >= sizeof addr.sun_path) {
        return outcome(Outcome::unreachable, fmt::format("socket path too long: {}", socketPath_));
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return outcome(Outcome::unreachable, std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return outcome(Outcome::unreachable,
                       fmt::format("cannot connect to {}: {}", socketPath_, std::strerror(errno)));
    }

    std::string request = control::encodeRequest(method);
    for (std::size_t off = 0; off < request.size();) {
        // send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a vanished
        // peer into an error return; otherwise SIGPIPE would end the process.
        ssize_t n = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return outcome(Outcome::closed, "the daemon closed the connection");
        off += static_cast<std::size_t>(n);
    }

    control::LineFramer framer(control::kMaxReplyBytes);
    // Fixed once, after the request is sent, so an answer that trickles in cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
        if (auto line = framer.nextLine()) {
            auto decoded = control::decodeReply(method, *line);
            if (auto* failure = std::get_if<control::Failure>(&decoded)) {
                return outcome(Outcome::failed, failure->message);
            }
            CallResult r;
            r.outcome = Outcome::replied;
            r.reply = std::get<control::Reply>(decoded);
            return r;
        }
        if (framer.overflowed()) return outcome(Outcome::failed, "the daemon's answer is too long");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return outcome(Outcome::timedOut, "the daemon did not answer in time");
        pollfd p{fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Back to the top, where the deadline check reports the timeout.
        if (ready == 0) continue;
        char buf[16384];
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return outcome(Outcome::closed, "the daemon closed the connection");
        framer.append(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

}  // namespace qv::ctl
