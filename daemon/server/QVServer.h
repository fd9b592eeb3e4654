#pragma once
// The HTTP server through which devices fetch cached files.

#include <memory>

namespace qv {

class QVServer {
  public:
    static QVServer& shared();
    // Listens on getPortConfigured() on all interfaces; logs a failure.
    void startListener();
    // Stops accepting and listens again on the port now configured; transfers go on.
    void rebuildServer();
    // The port listened on now, 0 when not listening (tests).
    unsigned short listeningPort() const;

    ~QVServer();

  private:
    QVServer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
