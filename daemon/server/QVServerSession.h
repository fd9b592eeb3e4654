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

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "daemon/server/QVContentServer.h"
#include "daemon/server/QVFileSender.h"

namespace qv {

class QVServerSession : public std::enable_shared_from_this<QVServerSession> {
  public:
    QVServerSession(boost::asio::ip::tcp::socket&& socket,
                    std::shared_ptr<QVContentServer::Core> core);
    ~QVServerSession();

    void run();
    // Closes the connection that has waited longest for a request, to make room for a new
    // one; false when no connection waits.
    static bool closeLongestIdle(QVContentServer::Core& core);

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    // What follows a written answer.
    enum class Then { NextRequest, FinishUpload, Stream };

    void doRead();
    void awaitRequest();
    void onReadable(boost::beast::error_code ec);
    void setIdle(bool idle);
    void reclaim();
    void readRequest();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void handleRequest(Request& req);
    void watchPeer();
    void onPeerReadable(boost::beast::error_code ec);
    void onValidated(bool validated, bool valid, const std::optional<QVServedItem>& item);
    void answerItem(const std::optional<QVServedItem>& item);
    void sendFile(const QVServedItem& item);
    void sendText(unsigned status, std::string body, bool chunked, std::string extraHeaders = {});
    void write(boost::asio::const_buffer body, Then then);
    void writeSome(Then then);
    void onWriteSome(Then then, boost::beast::error_code ec, std::size_t bytes);
    void pump();
    void onWritable(boost::beast::error_code ec);
    void finishUpload();
    void doClose();

    std::string fileHeader(const QVFileSender::Answer& answer) const;
    void commonHeaders(std::string& out) const;

    std::shared_ptr<QVContentServer::Core> core_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    // Bounds the waits that the stream's own time-out does not cover: for the next request,
    // and for a full socket while a file is streamed.
    boost::asio::steady_timer timer_;
    bool timedOut_ = false;
    bool awaiting_ = false;  // waiting for a request
    // Its place in the core's idle list; guarded by the core's idleMutex.
    std::optional<std::list<std::weak_ptr<QVServerSession>>::iterator> idlePlace_;
    const std::chrono::steady_clock::time_point accepted_;
    std::string device_;  // the peer's address
    std::uint64_t requests_ = 0;

    // The current request.
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool headOnly_ = false;
    std::optional<std::string> range_;
    // While its validation is pending: the peer is watched for a close, which withdraws it.
    bool watching_ = false;
    std::function<void()> withdraw_;
    std::atomic<bool> gone_{false};

    // The current answer.
    std::string head_;
    std::optional<boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>>> out_;
    QVFileSender::Answer answer_;
    std::optional<std::string> itemFileName_;
    std::optional<std::string> itemFilePath_;
    std::string itemId_;  // the media identifier the token named
    std::uint64_t sent_ = 0;
};

}  // namespace qv
