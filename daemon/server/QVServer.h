#pragma once
// The HTTP server through which devices fetch cached files.

#include <memory>

namespace qv {

struct QVContentServerHooks;

class QVServer {
  public:
    static QVServer& shared();
    // Listens on getPortConfigured() on all interfaces; logs a failure.
    void startListener();
    // Stops accepting and listens again on the port now configured; transfers go on.
    void rebuildServer();
    // The port listened on now, 0 when not listening (tests).
    unsigned short listeningPort() const;

    // Sets the counting hooks of `hooks` to the daemon's: the metrics and the serving counts.
    static void countInSharedMetrics(QVContentServerHooks& hooks);

    ~QVServer();

  private:
    QVServer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
