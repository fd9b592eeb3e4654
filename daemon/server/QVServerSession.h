#pragma once
// One device connection: reads requests, answers them in order, streams files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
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

  private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    void doRead();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void handleRequest(Request& req);
    void onValidated(bool validated, bool valid, const std::optional<QVServedItem>& item);
    void answerItem(const std::optional<QVServedItem>& item);
    void sendFile(const QVServedItem& item);
    void sendText(unsigned status, std::string body, bool chunked, std::string contentRange = {});
    void onWrite(bool completesUpload, boost::beast::error_code ec, std::size_t bytes);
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
    boost::asio::steady_timer writeTimer_;

    // The current request.
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool headOnly_ = false;
    std::optional<std::string> range_;

    // The current answer.
    std::string head_;
    QVFileSender::Answer answer_;
    std::optional<std::string> itemFileName_;
    std::optional<std::string> itemFilePath_;
    std::string itemId_;  // the media identifier the token named
    std::uint64_t sent_ = 0;
    bool writeTimedOut_ = false;
};

}  // namespace qv
