#pragma once
// A blocking HTTP client for loopback tests: raw requests in, parsed answers out.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qv {

class HttpTestClient {
  public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // Connects from `from` (another loopback address stands for another device).
    explicit HttpTestClient(unsigned short port, const char* from = nullptr) : socket_(io_) {
        if (from) {
            socket_.open(boost::asio::ip::tcp::v4());
            socket_.bind({boost::asio::ip::make_address(from), 0});
        }
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        // A hung server fails the test instead of hanging it.
        timeval tv{20, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void send(const std::string& raw) { boost::asio::write(socket_, boost::asio::buffer(raw)); }

    // Reads one answer; nullopt when the connection ended or failed first.
    std::optional<Response> read() {
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.body_limit(1ull << 30);
        boost::beast::error_code ec;
        boost::beast::http::read(socket_, buffer_, parser, ec);
        if (ec) return std::nullopt;
        return parser.release();
    }

    std::optional<Response> get(const std::string& target, const std::string& extra = {}) {
        send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
        return read();
    }

    // True when the server closed the connection (no further bytes; a reset counts too when
    // `orReset`).
    bool closedByServer(bool orReset = false) {
        if (buffer_.size() > 0) return false;
        char c;
        boost::system::error_code ec;
        std::size_t n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
        if (orReset && ec == boost::asio::error::connection_reset) return true;
        return n == 0 && ec == boost::asio::error::eof;
    }

    boost::asio::ip::tcp::socket& socket() { return socket_; }

  private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace qv
