#pragma once
// The metrics endpoint: "GET /metrics" in the Prometheus text format, on 127.0.0.1 only, on
// the port the setting "metricsPort" names (off while it is missing or 0). It runs on a
// thread of its own, so a scrape never waits on the content server or the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/status/QVMetrics.h"

namespace qv {

class QVMetricsServer {
  public:
    // Called on the endpoint's thread at each scrape.
    using FiguresSource = std::function<QVCacheFigures()>;
    // The port to listen on now; nullopt or 0 for none.
    using PortSource = std::function<std::optional<long>()>;

    // The process's endpoint: the shared counters, the item database, the settings domain.
    static QVMetricsServer& shared();

    QVMetricsServer(const QVMetrics& metrics, FiguresSource figures, PortSource port);
    ~QVMetricsServer();
    QVMetricsServer(const QVMetricsServer&) = delete;
    QVMetricsServer& operator=(const QVMetricsServer&) = delete;

    // Listens as the setting says now, and again after every change of the settings.
    void start();
    // Reads the port again and listens there (or stops); answers the port listened on, 0 for
    // none. A port that cannot be bound is logged and leaves the endpoint off.
    unsigned short apply();
    unsigned short listeningPort() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The setting's value as a port: nullopt when missing, 0, or not a port number.
std::optional<unsigned short> metricsPortFromSetting(const std::optional<long>& value);

}  // namespace qv
