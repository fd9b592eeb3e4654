/*
 * Serves the rendered metrics over HTTP from one background thread. The constructor starts that
 * thread on an io_context; start() subscribes to settings changes and applies the port once, and a
 * later change posts applyNow() to the same thread. applyNow() opens, moves or closes the
 * listening socket, and doAccept() hands an accepted connection to a session, which reads one
 * request, calls back for the text and answers. The acceptor and the sessions do their work on
 * that thread alone, so they need no lock; other threads read the port through an atomic.
 */
#include "daemon/status/QVMetricsServer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/status/QVCachedItemRows.h"
#include "daemon/status/QVGlobalStatusHelper.h"
#include "platform/FileSystemStats.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SettingsDomain.h"
#include "shared/SettingsKeys.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Applied to the read and then afresh to the write, so a client that stalls cannot hold its
// session open for good.
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// One scrape: a request, its answer, then the connection closes.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
  public:
    using Render = std::function<std::string()>;

    MetricsSession(tcp::socket socket, Render render)
        : stream_(std::move(socket)), render_(std::move(render)) {}

    // Must be called on a session owned by a shared_ptr: the pending handler holds the reference
    // that keeps the session, its buffer and its request alive.
    void run() {
        stream_.expires_after(kReadTimeout);
        http::async_read(stream_, buffer_, request_,
                         beast::bind_front_handler(&MetricsSession::onRead, shared_from_this()));
    }

  private:
    void onRead(beast::error_code ec, std::size_t) {
        if (ec) return;  // closed, timed out or not HTTP: nothing to answer
        response_.version(request_.version());
        response_.keep_alive(false);
        response_.set(http::field::server, "com.quorvane.cacheDaemon");
        // The target is compared whole, so "/metrics?x=1" counts as unknown and gets the 404.
        const bool known = request_.target() == "/metrics" || request_.target() == "/";
        const bool readable =
            request_.method() == http::verb::get || request_.method() == http::verb::head;
        if (!known) {
            response_.result(http::status::not_found);
            response_.set(http::field::content_type, "text/plain; charset=utf-8");
            response_.body() = "Not found: the metrics are at /metrics\n";
        } else if (!readable) {
            response_.result(http::status::method_not_allowed);
            response_.set(http::field::allow, "GET, HEAD");
            response_.set(http::field::content_type, "text/plain; charset=utf-8");
            response_.body() = "Only GET and HEAD\n";
        } else {
            response_.result(http::status::ok);
            response_.set(http::field::content_type, kContentType);
            response_.body() = render_();
        }
        // Sets Content-Length from the body, so it must run before the body is cleared: a HEAD
        // answer then carries the length a GET would have had, with no bytes after it.
        response_.prepare_payload();
        if (request_.method() == http::verb::head) response_.body().clear();
        stream_.expires_after(kReadTimeout);
        http::async_write(stream_, response_,
                          beast::bind_front_handler(&MetricsSession::onWrite, shared_from_this()));
    }

    void onWrite(beast::error_code, std::size_t) {
        beast::error_code ignored;
        // Ends the sending side after the answer. No further handler is queued, so the last
        // reference goes and the socket closes with the session.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    http::response<http::string_body> response_;
    Render render_;
};

// The figures of this process: the item database, the stored status, the volume.
QVCacheFigures currentFigures() {
    QVCacheFigures figures = cacheFigures(currentCachedItemRows());
    figures.statusCode = QVGlobalStatusHelper().getPreviousStatus();
    FileSystemStats stats;
    std::string error;
    // When the file system cannot be read both volume figures stay empty, and render() prints
    // their headers without a value.
    if (fileSystemStats(QVUserDefaultsHelper::sharedHelper().getVolumePath(), stats, error)) {
        figures.volumeSizeBytes = stats.totalBytes;
        figures.volumeAvailableBytes = stats.freeBytes;
    }
    return figures;
}

}  // namespace

std::optional<unsigned short> metricsPortFromSetting(const std::optional<long>& value) {
    // The range is checked before the cast, which would otherwise wrap: 70000 would turn into port
    // 4464.
    if (!value || *value <= 0 || *value > 65535) return std::nullopt;
    return static_cast<unsigned short>(*value);
}

struct QVMetricsServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(const QVMetrics& m, FiguresSource f, PortSource p)
        : metrics(m), figures(std::move(f)), port(std::move(p)), acceptor(io) {}

    const QVMetrics& metrics;
    FiguresSource figures;
    PortSource port;
    asio::io_context io;
    // Keeps io.run() from returning while the endpoint is off and no accept is pending; without it
    // the thread would end and later posts would never run.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
    tcp::acceptor acceptor;  // used on `thread` only
    // Written on `thread` and read from others, hence atomic; 0 while nothing is listened on.
    std::atomic<unsigned short> listening{0};
    std::optional<long> configured;  // the setting the acceptor follows
    // Lets the first call through even when the setting is missing and so equals the initial
    // `configured`.
    bool applied = false;
    NotificationCenter::Token observer = 0;

    // On `thread`.
    unsigned short applyNow() {
        std::optional<long> wanted = port ? port() : std::nullopt;
        // A settings notification can be about another key, so an unchanged port leaves the open
        // acceptor and its pending accept alone.
        if (applied && wanted == configured) return listening;
        applied = true;
        configured = wanted;
        beast::error_code ec;
        // Closing comes first because the same acceptor is opened again below. It also cancels the
        // pending accept, whose handler then sees operation_aborted and stops its loop.
        acceptor.close(ec);
        listening = 0;
        auto p = metricsPortFromSetting(wanted);
        if (!p) {
            // A missing setting or 0 turns the endpoint off silently; other values outside 1 to
            // 65535, such as -1, are logged.
            if (wanted && *wanted != 0) log("🚨 Metrics endpoint off: {} is not a port", *wanted);
            return 0;
        }
        // Loopback only: the figures are for the host's own monitoring agent.
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), *p);
        // Each step runs only if the one before left `ec` clear, so the log below names the first
        // failure.
        acceptor.open(endpoint.protocol(), ec);
        // Allows binding again while old connections on the port are still in TIME_WAIT, as after
        // a quick restart.
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            log("🚨 Metrics endpoint not available on 127.0.0.1:{}: {}", *p, ec.message());
            beast::error_code ignored;
            acceptor.close(ignored);
            return 0;
        }
        listening = acceptor.local_endpoint(ec).port();
        log("Metrics endpoint listening on 127.0.0.1:{}", listening.load());
        doAccept();
        return listening;
    }

    void doAccept() {
        acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
            // Stops the loop once the acceptor is closed; applyNow() starts a new one when it
            // listens again. Other errors cost only that one connection, and the loop goes on.
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (!ec) {
                std::make_shared<MetricsSession>(std::move(s), [self] {
                    return self->metrics.render(self->figures ? self->figures() : QVCacheFigures{});
                })->run();
            }
            self->doAccept();
        });
    }

    // Blocks until the endpoint's thread has applied the port, which is why the promise may live
    // on this stack. Calling it from that thread would deadlock, as the posted handler could never
    // run.
    unsigned short applyAndWait() {
        std::promise<unsigned short> done;
        asio::post(io, [this, &done] { done.set_value(applyNow()); });
        return done.get_future().get();
    }
};

QVMetricsServer& QVMetricsServer::shared() {
    // Never deleted, so the endpoint's thread runs for as long as the process does.
    static auto* server =
        new QVMetricsServer(QVMetrics::shared(), currentFigures, []() -> std::optional<long> {
            auto v = SettingsDomain::standard().get(std::string(settings::kMetricsPort.name));
            if (!v) return std::nullopt;
            return static_cast<long>(v->integerValue());
        });
    return *server;
}

QVMetricsServer::QVMetricsServer(const QVMetrics& metrics, FiguresSource figures, PortSource port)
    : impl_(std::make_shared<Impl>(metrics, std::move(figures), std::move(port))) {
    // A thread of its own rather than the shared pool: a scrape never waits on the pool's work,
    // and apply() waits for its answer here, which a pool thread calling it could not.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

QVMetricsServer::~QVMetricsServer() {
    if (impl_->observer) NotificationCenter::defaultCenter().removeObserver(impl_->observer);
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    });
    impl_->guard.reset();
    impl_->io.stop();
    // The thread uses a raw Impl pointer and holds no reference, so it has to end before impl_ is
    // released.
    impl_->thread.join();
}

void QVMetricsServer::start() {
    // A weak pointer, so that the observer does not keep the Impl alive after the server is gone.
    std::weak_ptr<Impl> weak = impl_;
    impl_->observer = NotificationCenter::defaultCenter().addObserver(
        kUserDefaultsDidChangeNotification, [weak](const std::string&, const Value&) {
            // The setting is read on the endpoint's thread, not on the writer's.
            if (auto impl = weak.lock()) asio::post(impl->io, [impl] { impl->applyNow(); });
        });
    // Applied after subscribing, so a change made between the two steps is not missed.
    impl_->applyAndWait();
}

unsigned short QVMetricsServer::apply() {
    return impl_->applyAndWait();
}

unsigned short QVMetricsServer::listeningPort() const {
    return impl_->listening;
}

}  // namespace qv
