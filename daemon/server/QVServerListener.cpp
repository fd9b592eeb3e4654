#include "daemon/server/QVServerListener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <future>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "daemon/server/QVServerCore.h"
#include "daemon/server/QVServerSession.h"
#include "platform/Log.h"

namespace qv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool isShortage(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

QVServerListener::QVServerListener(std::shared_ptr<QVContentServer::Core> core)
    : core_(std::move(core)),
      acceptor_(core_->workers.front()->io),
      pause_(acceptor_.get_executor()) {}

bool QVServerListener::open(unsigned short port, std::string& error) {
    boost::system::error_code ec;
    // All interfaces, IPv4 and IPv6 when the host has it.
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        acceptor_.close(ec);
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor_.open(endpoint.protocol(), ec);
    }
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) {
        error = ec.message();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    return true;
}

void QVServerListener::run() {
    asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->doAccept(); });
}

void QVServerListener::stop() {
    // Closed on the acceptor's strand, and waited for, so that the port is free when this
    // returns.
    std::promise<void> closed;
    asio::dispatch(acceptor_.get_executor(), [this, &closed] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        pause_.cancel();
        closed.set_value();
    });
    closed.get_future().wait();
}

void QVServerListener::doAccept() {
    // The connections go to the workers in turn.
    next_ = &core_->nextWorker();
    peer_.emplace(next_->io.get_executor());
    acceptor_.async_accept(
        *peer_, boost::beast::bind_front_handler(&QVServerListener::onAccept, shared_from_this()));
}

void QVServerListener::onAccept(boost::system::error_code ec) {
    QVDeviceSocket socket = std::move(*peer_);
    peer_.reset();
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
        ++core_->acceptErrors;
        if (!isShortage(ec)) return doAccept();  // a connection reset before it was taken
        // Accepting again at once would fail again at once: the connection stays in the
        // backlog until descriptors or memory come back.
        if (!short_)
            log("QV Error: Server accept error: {}; accepting again shortly", ec.message());
        short_ = true;
        pause_.expires_after(core_->limits.acceptPause);
        pause_.async_wait([self = shared_from_this()](boost::system::error_code tec) {
            if (tec || !self->acceptor_.is_open()) return;
            self->doAccept();
        });
        return;
    }
    short_ = false;
    if (core_->connections.load() >= core_->limits.connections &&
        !QVServerSession::closeLongestIdle(*core_)) {
        // Over the budget, with every connection busy, the descriptor goes back at once, so
        // that the daemon's own files, database and control connections never run short.
        if (!full_)
            log("QV : {} device connections open; new ones are closed until some end",
                core_->limits.connections);
        full_ = true;
        return doAccept();
    }
    full_ = false;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<QVServerSession>(std::move(socket), core_, *next_)->run();
    doAccept();
}

}  // namespace qv
