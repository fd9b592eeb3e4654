#pragma once
// The HTTP service itself, with its outside edges (token validation, item look-up, the
// configured port) passed in, so that it runs the same with the real ones or with fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/api/ApiEngine.h"
#include "daemon/server/QVServerLimits.h"
#include "daemon/server/QVServerModel.h"
#include "daemon/status/QVMetrics.h"

namespace qv {

// What the server needs of a cache item.
struct QVServedItem {
    std::optional<std::string> filePath;
    std::optional<std::string> fileName;
    std::int64_t status = 0;
};

struct QVContentServerHooks {
    // Starts the validation of a token for the device at an address, within that device's
    // bounds; the block runs once, on any thread, unless the validation was refused or
    // withdrawn.
    std::function<QVServerModel::Pending(const std::string& device, const std::string& token,
                                         QVServerModel::Block block)>
        validate;
    // The item with a media identifier; called on a worker thread, after the validation's
    // block, never for a device that has left. It must be thread-safe: several workers may
    // call it at once.
    std::function<std::optional<QVServedItem>(const std::string& mediaId)> lookup;
    // The configured port (only its lower 16 bits are used).
    std::function<long()> port;

    // The counting, called on the worker threads (a validation's where its block runs); an
    // empty one counts nothing.
    // One answer, by its HTTP status.
    std::function<void(unsigned status)> answered;
    // One settled validation and how long it took.
    std::function<void(QVMetrics::Validation outcome, std::chrono::nanoseconds latency)> validated;
    // The body bytes of one file answer: all of them (`whole`), or those sent before the
    // device broke the answer off.
    std::function<void(const std::string& itemId, std::uint64_t bytes, bool whole)> served;

    // The engine whose calls started on a worker, the validations, run on that worker's own
    // thread instead of crossing to a network thread and back; none: they cross.
    api::ApiEngine* api = nullptr;
};

class QVContentServer {
  public:
    // `threads` workers run the connections, each with its own I/O context; 0 means one per
    // processor of the affinity mask.
    explicit QVContentServer(QVContentServerHooks hooks, unsigned threads = 0,
                             QVServerLimits limits = {});
    ~QVContentServer();
    QVContentServer(const QVContentServer&) = delete;
    QVContentServer& operator=(const QVContentServer&) = delete;

    // Listens on the configured port on all interfaces; logs a failure and answers false.
    bool startListener();
    // Stops accepting and listens on the port configured now; open connections go on.
    bool rebuildServer();
    // Stops accepting new connections.
    void stopListening();
    // The port listened on, 0 when not listening.
    unsigned short listeningPort() const;
    // Device connections open now, those of them waiting for a request, and accepts that
    // failed so far (tests).
    std::size_t openConnections() const;
    std::size_t idleConnections() const;
    std::uint64_t acceptErrors() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace qv
