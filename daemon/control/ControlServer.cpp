#include "daemon/control/ControlServer.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "daemon/control/RefusalLog.h"
#include "platform/Log.h"
#include "platform/ThreadPool.h"
#include "shared/ControlCodec.h"

namespace qv {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// One client connection. Lives as long as an operation of its own is pending.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Local::socket socket, std::shared_ptr<QVCacheDaemonProtocol> handler,
            std::chrono::milliseconds idleTimeout)
        : socket_(std::move(socket)),
          handler_(std::move(handler)),
          idleTimer_(socket_.get_executor()),
          idleTimeout_(idleTimeout),
          idleSince_(Clock::now().time_since_epoch().count()) {}

    void start() {
        asio::dispatch(socket_.get_executor(),
                       [self = shared_from_this()] { self->processLines(); });
    }

    void close() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end(); });
    }

    // Since when the connection has been waiting for its next request; nullopt while one is
    // being answered. Read from the acceptor's strand.
    std::optional<Clock::time_point> idleSince() const {
        auto since = idleSince_.load();
        if (since == kBusy) return std::nullopt;
        return Clock::time_point(Clock::duration(since));
    }

  private:
    static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::min();

    void end() {
        error_code ignored;
        socket_.close(ignored);
        idleTimer_.cancel();  // the timer's wait keeps the session alive
    }

    // The time-out runs from the previous answer (or the connect), not from the last bytes
    // read: a client that trickles a line byte by byte is idle all the same.
    void waitForRequest() {
        waiting_ = true;
        idleTimer_.expires_at(*idleSince() + idleTimeout_);
        idleTimer_.async_wait([self = shared_from_this()](error_code ec) {
            // A wait that expired just as a request came in finds the session busy.
            if (ec || !self->waiting_ || self->idleTimer_.expiry() > Clock::now()) return;
            self->end();
        });
    }

    void doRead() {
        socket_.async_read_some(
            asio::buffer(readBuffer_),
            [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(error_code ec, std::size_t n) {
        // The peer closed, or the server is shutting down: nothing to answer.
        if (ec) return end();
        framer_.append(std::string_view(readBuffer_.data(), n));
        processLines();
    }

    // Answers the buffered lines one at a time: the next line is taken, or more is read, only
    // once the answer to the previous one has been written.
    void processLines() {
        if (auto line = framer_.nextLine()) return handleLine(*line);
        if (framer_.overflowed()) {
            log("🚨 Control request longer than {} bytes: connection closed",
                control::kMaxLineBytes);
            return end();
        }
        if (!waiting_) waitForRequest();
        doRead();
    }

    void handleLine(const std::string& line) {
        waiting_ = false;
        idleSince_ = kBusy;
        auto decoded = control::decodeRequest(line);
        if (const auto* failure = std::get_if<control::Failure>(&decoded)) {
            return send(control::encodeError(failure->message));
        }
        // The handler may answer at once, later from another thread, or never (a reset).
        // Only the first answer counts; it is written from this connection's strand.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto deliver = [self = shared_from_this(), answered](control::Reply reply) {
            if (answered->exchange(true)) return;
            asio::post(self->socket_.get_executor(), [self, reply = std::move(reply)] {
                self->send(control::encodeReply(reply));
            });
        };
        switch (std::get<control::Method>(decoded)) {
            case control::Method::resync:
                handler_->resync([deliver](bool ok) { deliver(ok); });
                break;
            case control::Method::reset:
                handler_->reset([deliver](bool ok) { deliver(ok); });
                break;
            case control::Method::reportStatus:
                handler_->reportStatus([deliver](std::int64_t code) { deliver(code); });
                break;
            case control::Method::getVolumeInformation:
                handler_->getVolumeInformation(
                    [deliver](VolumeInformation info) { deliver(std::move(info)); });
                break;
            case control::Method::listItems:
                handler_->listItems([deliver](CachedItemList rows) { deliver(std::move(rows)); });
                break;
        }
    }

    void send(std::string text) {
        outgoing_ = std::move(text);
        asio::async_write(
            socket_, asio::buffer(outgoing_),
            [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(error_code ec) {
        if (ec) return end();
        idleSince_ = Clock::now().time_since_epoch().count();
        processLines();
    }

    Local::socket socket_;
    std::shared_ptr<QVCacheDaemonProtocol> handler_;
    asio::steady_timer idleTimer_;
    const std::chrono::milliseconds idleTimeout_;
    bool waiting_ = false;
    std::atomic<Clock::rep> idleSince_;
    std::array<char, 16384> readBuffer_{};
    control::LineFramer framer_;
    std::string outgoing_;
};

}  // namespace

struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::shared_ptr<QVCacheDaemonProtocol> h, PeerPolicy p, Limits l)
        : handler(std::move(h)),
          policy(p),
          limits(l),
          // On the shared pool: requests are few and short, and answered off the main thread.
          acceptor(asio::make_strand(ThreadPool::shared().get_executor())),
          retryTimer(acceptor.get_executor()),
          refusals(acceptor.get_executor(), limits.refusalLogPeriod) {}

    void doAccept() {
        acceptor.async_accept(asio::make_strand(ThreadPool::shared().get_executor()),
                              [self = shared_from_this()](error_code ec, Local::socket socket) {
                                  self->onAccept(ec, std::move(socket));
                              });
    }

    void onAccept(error_code ec, Local::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, for one: accepting again at once would only spin.
            log("🚨 Control socket accept: {}", ec.message());
            retryTimer.expires_after(std::chrono::milliseconds(200));
            retryTimer.async_wait([self = shared_from_this()](error_code waitError) {
                if (!waitError) self->doAccept();
            });
            return;
        }
        admit(std::move(socket));
        doAccept();
    }

    void admit(Local::socket socket) {
        std::string error;
        auto peer = peerCredentials(socket.native_handle(), &error);
        // Every refused socket closes as it goes out of scope, unanswered.
        if (!peer) return refusals.refused(": " + error);
        if (!policy.allows(*peer)) {
            return refusals.refused(
                fmt::format(" for uid {} gid {} pid {}", peer->uid, peer->gid, peer->pid));
        }
        auto session = std::make_shared<Session>(std::move(socket), handler, limits.idleTimeout);
        {
            std::lock_guard lock(mutex);
            std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
            if (sessions.size() >= limits.maxConnections && !evictLongestIdle()) {
                return refusals.refused(fmt::format(" for pid {}: {} connections open, none idle",
                                                    peer->pid, sessions.size()));
            }
            sessions.push_back(session);
        }
        session->start();
    }

    // Closes the connection that has waited the longest for a request; false when every open
    // connection is being answered. Called with `mutex` held.
    bool evictLongestIdle() {
        auto oldest = sessions.end();
        std::optional<Clock::time_point> oldestSince;
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            auto s = it->lock();
            auto since = s ? s->idleSince() : std::nullopt;
            if (since && (!oldestSince || *since < *oldestSince)) {
                oldest = it;
                oldestSince = since;
            }
        }
        if (oldest == sessions.end()) return false;
        if (auto s = oldest->lock()) s->close();
        sessions.erase(oldest);
        return true;
    }

    void close() {
        asio::post(acceptor.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor.close(ignored);
            self->retryTimer.cancel();
            self->refusals.flush();
        });
        std::vector<std::weak_ptr<Session>> open;
        {
            std::lock_guard lock(mutex);
            open.swap(sessions);
        }
        for (auto& w : open) {
            if (auto s = w.lock()) s->close();
        }
    }

    std::shared_ptr<QVCacheDaemonProtocol> handler;
    PeerPolicy policy;
    Limits limits;
    Local::acceptor acceptor;
    asio::steady_timer retryTimer;
    RefusalLog refusals;
    std::mutex mutex;
    std::vector<std::weak_ptr<Session>> sessions;
};

ControlServer::ControlServer(std::shared_ptr<QVCacheDaemonProtocol> handler, PeerPolicy policy,
                             Limits limits)
    : impl_(std::make_shared<Impl>(std::move(handler), policy, limits)) {}

ControlServer::~ControlServer() {
    close();
}

void ControlServer::close() {
    impl_->close();
}

bool ControlServer::listen(const std::string& socketPath, std::string* error) {
    namespace fs = std::filesystem;
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        *error = fmt::format("control socket path is longer than {} bytes: {}",
                             sizeof(sockaddr_un::sun_path) - 1, socketPath);
        return false;
    }
    std::error_code fsError;
    fs::path parent = fs::path(socketPath).parent_path();
    if (!parent.empty()) fs::create_directories(parent, fsError);
    if (fsError) {
        *error = fmt::format("create {}: {}", parent.string(), fsError.message());
        return false;
    }
    // A socket file outlives the process that bound it; anything else at the path is not ours.
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = fmt::format("{} exists and is not a socket", socketPath);
            return false;
        }
        if (::unlink(socketPath.c_str()) != 0) {
            *error = fmt::format("unlink {}: {}", socketPath, std::strerror(errno));
            return false;
        }
    }

    error_code ec;
    Local::acceptor& acceptor = impl_->acceptor;
    acceptor.open(Local(), ec);
    if (!ec) acceptor.bind(Local::endpoint(socketPath), ec);
    if (ec) {
        *error = fmt::format("bind {}: {}", socketPath, ec.message());
        acceptor.close(ec);
        return false;
    }
    // Permissions are settled before listen(): until then every connect is refused.
    if (::chmod(socketPath.c_str(), 0660) != 0) {
        *error = fmt::format("chmod {}: {}", socketPath, std::strerror(errno));
        acceptor.close(ec);
        return false;
    }
    if (auto group = impl_->policy.controlGroup()) {
        if (::chown(socketPath.c_str(), static_cast<uid_t>(-1), *group) != 0) {
            log("🚨 chown {} to group {}: {}", socketPath, *group, std::strerror(errno));
        }
    }
    acceptor.listen(Local::acceptor::max_listen_connections, ec);
    if (ec) {
        *error = fmt::format("listen {}: {}", socketPath, ec.message());
        acceptor.close(ec);
        return false;
    }
    impl_->doAccept();
    return true;
}

}  // namespace qv
