#include "daemon/control/ControlServer.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "platform/Log.h"
#include "platform/ThreadPool.h"
#include "shared/ControlCodec.h"

namespace qv {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

// One client connection. Lives as long as an operation of its own is pending.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Local::socket socket, std::shared_ptr<QVCacheDaemonProtocol> handler)
        : socket_(std::move(socket)), handler_(std::move(handler)) {}

    void start() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->doRead(); });
    }

    void close() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->socket_.close(ignored);
        });
    }

  private:
    void doRead() {
        socket_.async_read_some(
            asio::buffer(readBuffer_),
            [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
    }

    void onRead(error_code ec, std::size_t n) {
        // The peer closed, or the server is shutting down: nothing to answer.
        if (ec) return;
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
            error_code ignored;
            socket_.close(ignored);
            return;
        }
        doRead();
    }

    void handleLine(const std::string& line) {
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
        if (ec) {
            error_code ignored;
            socket_.close(ignored);
            return;
        }
        processLines();
    }

    Local::socket socket_;
    std::shared_ptr<QVCacheDaemonProtocol> handler_;
    std::array<char, 16384> readBuffer_{};
    control::LineFramer framer_;
    std::string outgoing_;
};

}  // namespace

struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::shared_ptr<QVCacheDaemonProtocol> h, PeerPolicy p)
        : handler(std::move(h)),
          policy(p),
          acceptor(asio::make_strand(ThreadPool::shared().get_executor())),
          retryTimer(acceptor.get_executor()) {}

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
        if (!peer) {
            log("🚨 Control connection refused: {}", error);
            return;
        }
        if (!policy.allows(*peer)) {
            log("🚨 Control connection refused for uid {} gid {} pid {}", peer->uid, peer->gid,
                peer->pid);
            return;  // the socket closes as it goes out of scope, unanswered
        }
        auto session = std::make_shared<Session>(std::move(socket), handler);
        {
            std::lock_guard lock(mutex);
            std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
            sessions.push_back(session);
        }
        session->start();
    }

    void close() {
        asio::post(acceptor.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor.close(ignored);
            self->retryTimer.cancel();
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
    Local::acceptor acceptor;
    asio::steady_timer retryTimer;
    std::mutex mutex;
    std::vector<std::weak_ptr<Session>> sessions;
};

ControlServer::ControlServer(std::shared_ptr<QVCacheDaemonProtocol> handler, PeerPolicy policy)
    : impl_(std::make_shared<Impl>(std::move(handler), policy)) {}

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
