#include "daemon/server/QVServerSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/status.hpp>

#include "daemon/server/QVHttpHeaders.h"
#include "daemon/server/QVRouteMatcher.h"
#include "daemon/server/QVServerCore.h"
#include "platform/Log.h"
#include "platform/SendFile.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// Enough for a device's usual request in one piece.
constexpr std::size_t kWaitingBuffer = 1024;
// Bytes one connection sends before letting the other connections of its thread run.
constexpr std::uint64_t kSliceBytes = 8 * 1024 * 1024;

constexpr const char* kTextType = "text/plain; charset=utf-8";

bool isPeerGone(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN || err == EBADF;
}

std::string_view reason(unsigned status) {
    auto r = http::obsolete_reason(http::int_to_status(status));
    return {r.data(), r.size()};
}

std::string describeText(const std::optional<std::string>& s) {
    return s ? *s : "(null)";
}

// The address that bounds a device's validations; an IPv4 peer of the dual-stack socket
// counts by its IPv4 address.
std::string peerAddress(const QVDeviceSocket& socket) {
    boost::system::error_code ec;
    auto address = socket.remote_endpoint(ec).address();
    if (ec) return {};
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

}  // namespace

QVServerSession::QVServerSession(QVDeviceSocket&& socket,
                                 std::shared_ptr<QVContentServer::Core> core,
                                 QVContentServer::Core::Worker& worker)
    : core_(std::move(core)),
      worker_(worker),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      accepted_(std::chrono::steady_clock::now()) {
    ++core_->connections;
    device_ = peerAddress(socket_);
}

QVServerSession::~QVServerSession() {
    // A file answer the device broke off: its bytes were sent, the request not answered.
    if (answer_.isFile && sent_ > 0) core_->hooks.served(itemId_, sent_, false);
    endAnswer();
    setIdle(false);
    --core_->connections;
}

bool QVServerSession::closeLongestIdle(QVContentServer::Core& core) {
    // Each worker's list is in the order its connections became idle: the longest idle one
    // is at the front of one of them.
    std::vector<bool> passed(core.workers.size(), false);
    for (;;) {
        std::size_t oldest = passed.size();
        std::chrono::steady_clock::time_point since;
        for (std::size_t i = 0; i < passed.size(); ++i) {
            if (passed[i]) continue;
            auto& w = *core.workers[i];
            std::lock_guard lock(w.idleMutex);
            if (!w.idle.empty() && (oldest == passed.size() || w.idle.front().since < since)) {
                oldest = i;
                since = w.idle.front().since;
            }
        }
        if (oldest == passed.size()) return false;
        auto& w = *core.workers[oldest];
        std::shared_ptr<QVServerSession> longest;
        {
            std::lock_guard lock(w.idleMutex);
            // A session that is being destroyed cannot be locked; it leaves the list itself.
            auto it = w.idle.begin();
            while (it != w.idle.end() && !(longest = it->session.lock())) ++it;
            if (longest) {
                w.idle.erase(it);
                longest->idlePlace_.reset();
            }
        }
        if (!longest) {
            passed[oldest] = true;
            continue;
        }
        asio::post(longest->worker_.io, [longest] { longest->reclaim(); });
        return true;
    }
}

void QVServerSession::setIdle(bool idle) {
    std::lock_guard lock(worker_.idleMutex);
    if (idle && !idlePlace_) {
        idlePlace_ = worker_.idle.insert(worker_.idle.end(),
                                         {std::chrono::steady_clock::now(), weak_from_this()});
    } else if (!idle && idlePlace_) {
        worker_.idle.erase(*idlePlace_);
        idlePlace_.reset();
    }
}

void QVServerSession::reclaim() {
    if (!awaiting_) return;  // its request began to arrive meanwhile
    timedOut_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
}

void QVServerSession::run() {
    // Answers are written straight to the socket, without blocking; the reads go through
    // the stream, which works the same with a non-blocking socket.
    beast::error_code ec;
    socket_.native_non_blocking(true, ec);
    // Every step of this connection runs on its worker's thread.
    asio::dispatch(socket_.get_executor(),
                   beast::bind_front_handler(&QVServerSession::doRead, shared_from_this()));
}

void QVServerSession::doRead() {
    parser_.reset();
    if (buffer_.size() == 0) return awaitRequest();
    readRequest();  // the next request has begun to arrive already
}

void QVServerSession::arm(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    // A wait already set to end no later is kept: when it ends, it looks at the deadline
    // then in force. So moving a deadline on costs no timer operation.
    if (timerSet_ && timer_.expiry() <= deadline) return;
    timerSet_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (ec) return;  // replaced by a nearer deadline, or the session ended
        if (auto self = weak.lock()) self->onTimer();
    });
}

void QVServerSession::disarm() {
    deadline_ = std::chrono::steady_clock::time_point::max();
}

void QVServerSession::onTimer() {
    timerSet_ = false;
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < deadline_) return arm(deadline_);
    timedOut_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
}

void QVServerSession::awaitRequest() {
    // The device closed or broke the connection while it was being answered.
    if (receiveEnded_) return doClose();
    // Nothing of the next request is here. A waiting connection keeps a small buffer, into
    // which the next request is received as it arrives; what a long request needed goes.
    if (!receiving_ && buffer_.capacity() > kWaitingBuffer) buffer_.shrink_to_fit();
    std::string().swap(head_);
    timedOut_ = false;
    awaiting_ = true;
    setIdle(true);
    arm(requests_ == 0 ? accepted_ + core_->limits.requestTimeout
                       : std::chrono::steady_clock::now() + core_->limits.idleTimeout);
    if (!receiving_) receiveNext();
}

void QVServerSession::receiveNext() {
    receiving_ = true;
    socket_.async_receive(buffer_.prepare(kWaitingBuffer),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->receiving_ = false;
                              self->buffer_.commit(n);
                              self->onReceived(ec);
                          });
}

void QVServerSession::onReceived(beast::error_code ec) {
    if (awaiting_) return onReadable(ec);
    if (watching_) return onPeerReadable(ec);
    // During the answer: bytes of the next request wait in the buffer, the end is kept.
    if (ec) receiveEnded_ = ec;
}

void QVServerSession::whenReadable(void (QVServerSession::*then)(beast::error_code)) {
    // A peeking receive of one byte rather than a wait: asio registers a waiting socket with
    // the poller anew for every wait, a system call per request, and a receive it need not.
    // The end of the stream arrives as an error here.
    socket_.async_receive(asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
                          [self = shared_from_this(), then](beast::error_code ec, std::size_t) {
                              ((*self).*then)(ec);
                          });
}

void QVServerSession::onReadable(beast::error_code ec) {
    awaiting_ = false;
    setIdle(false);
    disarm();
    if (ec || timedOut_) return doClose();
    readRequest();
}

void QVServerSession::readRequest() {
    // A fresh parser for each request, otherwise the operation behaviour is undefined.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    // However slowly its bytes come, a request has this long to arrive whole.
    requestDeadline_ = requests_ == 0
                           ? accepted_ + core_->limits.requestTimeout
                           : std::chrono::steady_clock::now() + core_->limits.requestTimeout;
    readMore();
}

void QVServerSession::readMore() {
    const int fd = socket_.native_handle();
    for (;;) {
        if (buffer_.size() > 0) {
            beast::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec && ec != http::error::need_more) return onRead(ec);
            if (!ec && parser_->is_done()) return onRead({});
            if (!ec && used > 0) continue;  // the header is in; its body follows
        }
        // As a read of the stream would: at least 512 bytes, at most 64 KiB at a time.
        const std::size_t room = buffer_.capacity() - buffer_.size();
        auto space = buffer_.prepare(std::clamp<std::size_t>(room, 512, 65536));
        const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
            buffer_.commit(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return onRead(parser_->got_some() ? http::error::partial_message
                                              : http::error::end_of_stream);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return onRead(beast::error_code(errno, boost::system::system_category()));
        // The rest of the request is still on its way.
        timedOut_ = false;
        arm(requestDeadline_);
        return whenReadable(&QVServerSession::onMoreReadable);
    }
}

void QVServerSession::onMoreReadable(beast::error_code ec) {
    disarm();
    if (ec || timedOut_) return;  // timed out or closed: the connection is dropped
    readMore();
}

void QVServerSession::onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return doClose();
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
        // Too large to read whole: the device is told so, then the connection closes, as the
        // rest of the request is still unread.
        version_ = 11;
        keepAlive_ = false;
        headOnly_ = false;
        return ec == http::error::header_limit ? sendText(431, "Request header too large", false)
                                               : sendText(413, "Request body too large", false);
    }
    if (ec) return;  // timed out, reset or unparsable: the connection is dropped
    QVRequestParser& p = *parser_;
    Request req{p.method,  std::move(p.methodText), std::move(p.target),
                p.version, p.keep_alive(),          std::move(p.range)};
    parser_.reset();
    handleRequest(req);
}

void QVServerSession::handleRequest(Request& req) {
    ++requests_;
    version_ = req.version >= 11 ? 11 : 10;
    keepAlive_ = req.version >= 11 && req.keepAlive;
    range_ = std::move(req.range);

    auto token = QVRouteMatcher::matchToken(req.methodText, req.target);
    // An answer to HEAD carries the headers without the body.
    headOnly_ = req.method == http::verb::head;
    if (!token) {
        return sendText(404, QVRouteMatcher::cannotBody(req.methodText, req.target), false);
    }

    const auto asked = std::chrono::steady_clock::now();
    // The answer arrives on the thread that ran the call: this worker, which hosts its API
    // calls, unless the call waited for a place and moved. The item look-up and the answer
    // itself run on this connection's worker.
    auto pending = core_->hooks.validate(
        device_, *token,
        [self = shared_from_this(), asked](bool validated, bool valid,
                                           const std::optional<std::string>& mediaId) {
            self->core_->hooks.validated(!validated ? QVMetrics::Validation::failed
                                         : valid    ? QVMetrics::Validation::valid
                                                    : QVMetrics::Validation::invalid,
                                         std::chrono::steady_clock::now() - asked);
            auto& io = self->worker_.io;
            asio::post(io, [self = std::move(self), validated, valid, mediaId = mediaId]() mutable {
                // No look-up for a device that left meanwhile.
                std::optional<QVServedItem> item;
                if (validated && valid && mediaId && !self->gone_)
                    item = self->core_->hooks.lookup(*mediaId);
                self->itemId_ = mediaId ? std::move(*mediaId) : std::string();
                self->onValidated(validated, valid, item);
            });
        });
    if (pending.refused) {
        // This device has enough validations under way; it may ask again in a moment.
        return sendText(503, "Too many requests from this device", true, "Retry-After: 1\r\n");
    }
    withdraw_ = std::move(pending.withdraw);
    watchPeer();
}

void QVServerSession::watchPeer() {
    watching_ = true;
    // Bytes of the next request that came with this one stay where they are, to be parsed
    // after the answer: the peer is then watched without receiving.
    peeking_ = buffer_.size() > 0;
    if (peeking_) return whenReadable(&QVServerSession::onPeerReadable);
    receiveNext();
}

void QVServerSession::onPeerReadable(beast::error_code ec) {
    if (!watching_ || ec == asio::error::operation_aborted) return;
    watching_ = false;
    // The next request began to arrive: it is read after this answer.
    if (!ec) return;
    // The device closed the connection: a validation still waiting for its turn is dropped,
    // and the descriptor goes back now.
    gone_ = true;
    if (auto withdraw = std::exchange(withdraw_, nullptr)) withdraw();
    beast::error_code ignored;
    socket_.close(ignored);
}

void QVServerSession::onValidated(bool validated, bool valid,
                                  const std::optional<QVServedItem>& item) {
    withdraw_ = nullptr;
    if (gone_) return;
    if (watching_) {
        watching_ = false;
        // A peek is ended; a receive goes on, for the next request.
        beast::error_code ignored;
        if (peeking_) socket_.cancel(ignored);
    }
    if (!validated) return sendText(400, "Failed to validate the media token", true);
    if (!valid) return sendText(401, "The specified media token is no longer valid", true);
    answerItem(item);
}

void QVServerSession::answerItem(const std::optional<QVServedItem>& item) {
    if (!item || !item->filePath) return sendText(404, "Requested file not found", true);
    if (item->status != 3) return sendText(404, "File is not cached locally", true);
    item_ = item;
    if (core_->fileSlots.tryAcquire()) {
        holdsSlot_ = true;
        return sendFile();
    }
    // As many files are open for answers as the descriptors allow: this one waits its turn.
    core_->fileSlots.wait([self = shared_from_this()] {
        asio::post(self->worker_.io, [self] {
            self->holdsSlot_ = true;
            self->sendFile();
        });
    });
}

void QVServerSession::statusLine(unsigned status) {
    head_.clear();
    head_ += version_ == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    fmt::format_to(std::back_inserter(head_), "{} ", status);
    head_ += reason(status);
    head_ += "\r\nDate: ";
    head_ += QVHttpHeaders::currentDate();
    head_ += keepAlive_ ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
}

void QVServerSession::fileHeader(const QVFileSender::Answer& a) {
    statusLine(a.status);
    head_ += "Accept-Ranges: bytes\r\n";
    fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", a.length);
    if (!a.contentRange.empty()) {
        head_ += "Content-Range: ";
        head_ += a.contentRange;
        head_ += "\r\n";
    }
    head_ += "Content-Type: ";
    head_ += a.contentType;
    head_ += "\r\nContent-Disposition: ";
    head_ += a.contentDisposition;
    head_ += "\r\n\r\n";
}

void QVServerSession::sendText(unsigned status, std::string_view body, bool chunked,
                               std::string_view extraHeaders) {
    core_->hooks.answered(status);
    // HTTP/1.0 has no chunked coding: those devices get the length instead.
    chunked = chunked && version_ == 11;
    statusLine(status);
    head_ += "Content-Type: ";
    head_ += kTextType;
    head_ += "\r\n";
    head_ += extraHeaders;
    if (chunked) {
        head_ += "Transfer-Encoding: chunked\r\n\r\n";
        if (!body.empty())
            fmt::format_to(std::back_inserter(head_), "{:x}\r\n{}\r\n", body.size(), body);
        head_ += "0\r\n\r\n";
    } else {
        fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n\r\n", body.size());
        if (!headOnly_) head_ += body;
    }
    writeHead(Then::NextRequest);
}

void QVServerSession::sendFile() {
    std::optional<std::string_view> range;
    if (range_) range = *range_;
    answer_ = QVFileSender::prepare(*item_->filePath, range);
    if (!answer_.isFile) {
        endAnswer();
        std::string contentRange;
        if (!answer_.contentRange.empty())
            contentRange = "Content-Range: " + answer_.contentRange + "\r\n";
        return sendText(answer_.status, answer_.body, true, contentRange);
    }
    core_->hooks.answered(answer_.status);
    fileHeader(answer_);
    sent_ = 0;
    writeHead(Then::Stream);
}

void QVServerSession::writeHead(Then then) {
    then_ = then;
    headSent_ = 0;
    afterHead();
}

void QVServerSession::afterHead() {
    const int fd = socket_.native_handle();
    // The head of a file answer leaves together with the first bytes of the file.
    const int more = then_ == Then::Stream && answer_.length > 0 ? MSG_MORE : 0;
    while (headSent_ < head_.size()) {
        ssize_t n = ::send(fd, head_.data() + headSent_, head_.size() - headSent_,
                           MSG_DONTWAIT | MSG_NOSIGNAL | more);
        if (n >= 0) {
            headSent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return awaitWritable();
        return;  // the device is gone; the socket closes with the session
    }
    switch (then_) {
        case Then::Stream:
            return pump();
        case Then::NextRequest:
            endAnswer();
            if (!keepAlive_) return doClose();
            return doRead();
    }
}

void QVServerSession::awaitWritable() {
    timedOut_ = false;
    arm(std::chrono::steady_clock::now() + core_->limits.sendTimeout);
    socket_.async_wait(asio::socket_base::wait_write,
                       beast::bind_front_handler(&QVServerSession::onWritable, shared_from_this()));
}

void QVServerSession::onWritable(beast::error_code ec) {
    disarm();
    if (ec || timedOut_) return doClose();
    if (headSent_ < head_.size()) return afterHead();
    pump();
}

void QVServerSession::pump() {
    const int socket = socket_.native_handle();
    std::uint64_t slice = 0;
    while (sent_ < answer_.length) {
        std::uint64_t left = answer_.length - sent_;
        std::size_t want = static_cast<std::size_t>(left < kSliceBytes ? left : kSliceBytes);
        SendFileResult r = qv::sendFile(socket, answer_.fd.get(), answer_.offset + sent_, want);
        sent_ += r.sent;
        slice += r.sent;
        // The socket is full: wait until the device takes more, or give up on it.
        if (r.error == EAGAIN || r.error == EWOULDBLOCK) return awaitWritable();
        if (r.error != 0) {
            // A device that dropped the connection ends the transfer quietly.
            if (!isPeerGone(r.error))
                log("QV Error: There was an error releasing the file read channel. 02");
            return doClose();
        }
        if (r.sent == 0) {
            // The file became shorter than the length already promised.
            log("QV Error: There was an error releasing the file read channel. 02");
            return doClose();
        }
        if (slice >= kSliceBytes && sent_ < answer_.length) {
            // Let the other connections on this thread have their turn.
            asio::post(worker_.io,
                       beast::bind_front_handler(&QVServerSession::pump, shared_from_this()));
            return;
        }
    }
    finishUpload();
}

void QVServerSession::endAnswer() {
    answer_.fd.reset();
    if (std::exchange(holdsSlot_, false)) core_->fileSlots.release();
}

void QVServerSession::finishUpload() {
    core_->hooks.served(itemId_, answer_.length, true);
    answer_ = QVFileSender::Answer();
    endAnswer();
    log("QV Upload file completed: {} ({})", describeText(item_->fileName),
        describeText(item_->filePath));
    item_.reset();
    if (!keepAlive_) return doClose();
    doRead();
}

void QVServerSession::doClose() {
    beast::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // A receive still under way would hold the session until the device closed its side.
    if (receiving_) socket_.cancel(ec);
}

}  // namespace qv
