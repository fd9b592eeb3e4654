#pragma once
// The control socket: a Unix stream socket that speaks the JSON lines of shared/ControlCodec.h
// and hands each request to a QVCacheDaemonProtocol. Every connection runs on its own strand
// over the shared pool, so its requests are answered one after another and never on the main
// thread, while several connections are served side by side.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "daemon/control/PeerCredentials.h"
#include "shared/QVCacheDaemonProtocol.h"

namespace qv {

struct ControlServerLimits {
    // A connection that sends no complete request for this long is closed; one whose
    // request is being answered (a reset, which is never answered) is not idle.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    // Connections open at once. Past it, a new connection takes the place of the one
    // idle the longest; when none is idle, the new one is closed unanswered.
    std::size_t maxConnections = 64;
    // Refused peers are logged one by one at most once per period (see RefusalLog).
    std::chrono::milliseconds refusalLogPeriod = std::chrono::seconds(1);
};

class ControlServer {
  public:
    using Limits = ControlServerLimits;

    // The server shares ownership of `handler`: a connection may still wait for a reply
    // after the server is gone.
    ControlServer(std::shared_ptr<QVCacheDaemonProtocol> handler, PeerPolicy policy,
                  Limits limits = Limits());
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
