#pragma once
// The control socket: a Unix stream socket that speaks the JSON lines of shared/ControlCodec.h
// and hands each request to a QVCacheDaemonProtocol. Every connection runs on its own strand
// over the shared pool, so its requests are answered one after another and never on the main
// thread, while several connections are served side by side.

#include <memory>
#include <string>

#include "daemon/control/PeerCredentials.h"
#include "shared/QVCacheDaemonProtocol.h"

namespace qv {

class ControlServer {
  public:
    // The server shares ownership of `handler`: a connection may still wait for a reply
    // after the server is gone.
    ControlServer(std::shared_ptr<QVCacheDaemonProtocol> handler, PeerPolicy policy);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket's folder, replaces a socket file left by an earlier process, binds,
    // sets mode 0660 (group: the policy's control group, when there is one) and starts
    // accepting. Answers false with `error` set when the socket cannot be set up.
    bool listen(const std::string& socketPath, std::string* error);

    // Stops accepting and closes every open connection.
    void close();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qv
