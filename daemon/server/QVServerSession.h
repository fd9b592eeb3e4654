#pragma once
// One device connection: reads requests, answers them in order, streams files.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/verb.hpp>

#include "daemon/server/QVContentServer.h"
#include "daemon/server/QVFileSender.h"
#include "daemon/server/QVRequestParser.h"
#include "daemon/server/QVServerCore.h"

namespace qv {

class QVServerSession : public std::enable_shared_from_this<QVServerSession> {
  public:
    // `socket` runs on `worker`'s I/O context.
    QVServerSession(QVDeviceSocket&& socket, std::shared_ptr<QVContentServer::Core> core,
                    QVContentServer::Core::Worker& worker);
    ~QVServerSession();

    void run();
    // Closes the connection that has waited longest for a request, to make room for a new
    // one; false when no connection waits.
    static bool closeLongestIdle(QVContentServer::Core& core);

  private:
    // What of a request its answer depends on.
    struct Request {
        boost::beast::http::verb method;
        std::string methodText;
        std::string target;
        unsigned version;
        bool keepAlive;
        std::optional<std::string> range;
    };
    // What follows a written answer.
    enum class Then { NextRequest, Stream };

    void doRead();
    void awaitRequest();
    // Receives into buffer_ what arrives next: the next request, or the end of the stream.
    // Begun while a request is validated, it goes on through the answer and becomes the wait
    // for the next request: one receive per request, none to cancel.
    void receiveNext();
    void onReceived(boost::beast::error_code ec);
    void onReadable(boost::beast::error_code ec);
    // `then` runs once bytes have arrived (leaving them unread) or with the error that
    // ended the wait: the end of the stream, a reset, or a cancel.
    void whenReadable(void (QVServerSession::*then)(boost::beast::error_code));
    void setIdle(bool idle);
    void reclaim();
    void readRequest();
    // Parses what has arrived and reads on, without blocking, until the request is whole.
    void readMore();
    void onMoreReadable(boost::beast::error_code ec);
    void onRead(boost::beast::error_code ec);
    // The time-out of the wait under way: `deadline` replaces the one before.
    void arm(std::chrono::steady_clock::time_point deadline);
    void disarm();
    void onTimer();
    void handleRequest(Request& req);
    void watchPeer();
    void onPeerReadable(boost::beast::error_code ec);
    void onValidated(bool validated, bool valid, const std::optional<QVServedItem>& item);
    void answerItem(const std::optional<QVServedItem>& item);
    void sendFile();
    void sendText(unsigned status, std::string_view body, bool chunked,
                  std::string_view extraHeaders = {});
    // Writes head_ (from headSent_), then goes on with `then`.
    void writeHead(Then then);
    void pump();
    // Waits until the socket takes more bytes, within the send time-out, then goes on
    // writing the answer.
    void awaitWritable();
    void onWritable(boost::beast::error_code ec);
    void afterHead();
    void endAnswer();
    void finishUpload();
    void doClose();

    void fileHeader(const QVFileSender::Answer& answer);
    void statusLine(unsigned status);

    std::shared_ptr<QVContentServer::Core> core_;
    QVContentServer::Core::Worker& worker_;
    QVDeviceSocket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<QVRequestParser> parser_;
    // Bounds each wait: for the next request, for the rest of one, and for a full socket
    // while a file is sent. It is set only when a wait must end earlier than it would.
    QVWorkerTimer timer_;
    bool timerSet_ = false;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point requestDeadline_;
    bool timedOut_ = false;
    bool awaiting_ = false;   // waiting for a request
    bool receiving_ = false;  // receiveNext() is under way
    // How a receive that ended during an answer ended, acted on when the answer is done.
    std::optional<boost::beast::error_code> receiveEnded_;
    // Its place in its worker's idle list; guarded by the worker's idleMutex.
    std::optional<std::list<QVContentServer::Core::Worker::Idle>::iterator> idlePlace_;
    const std::chrono::steady_clock::time_point accepted_;
    std::string device_;  // the peer's address
    std::uint64_t requests_ = 0;

    // The current request.
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool headOnly_ = false;
    std::optional<std::string> range_;
    // While its validation is pending: the peer is watched for a close, which withdraws it;
    // by receiveNext(), or by a peeking receive when bytes of the next request are here.
    bool watching_ = false;
    bool peeking_ = false;
    char peeked_ = 0;  // where a peeking receive puts the byte it looked at
    std::function<void()> withdraw_;
    std::atomic<bool> gone_{false};

    // The current answer.
    std::string head_;
    std::size_t headSent_ = 0;
    Then then_ = Then::NextRequest;  // after head_
    QVFileSender::Answer answer_;
    bool holdsSlot_ = false;  // one of the core's file slots, while a file answer is open
    std::optional<QVServedItem> item_;
    std::string itemId_;  // the media identifier the token named
    std::uint64_t sent_ = 0;
};

}  // namespace qv
