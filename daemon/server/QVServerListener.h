#pragma once
// Accepts connections on one port and hands each to a new QVServerSession.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/server/QVContentServer.h"
#include "daemon/server/QVServerCore.h"

namespace qv {

class QVServerListener : public std::enable_shared_from_this<QVServerListener> {
  public:
    QVServerListener(std::shared_ptr<QVContentServer::Core> core);

    // Binds and listens on all interfaces; answers false with the error text.
    bool open(unsigned short port, std::string& error);
    void run();
    // Closes the acceptor; accepted connections are not touched.
    void stop();
    unsigned short port() const { return port_; }

  private:
    void doAccept();
    void onAccept(boost::system::error_code ec);

    std::shared_ptr<QVContentServer::Core> core_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // The connection being accepted, and its worker.
    QVContentServer::Core::Worker* next_ = nullptr;
    std::optional<QVDeviceSocket> peer_;
    boost::asio::steady_timer pause_;  // after an accept that found no descriptor or memory
    // Set while the condition lasts, so that it is logged once, not per connection.
    bool short_ = false;
    bool full_ = false;
    unsigned short port_ = 0;
};

}  // namespace qv
