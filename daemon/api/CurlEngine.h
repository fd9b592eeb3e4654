#pragma once
// The content downloads' transfer engine: one network thread driving a curl multi handle,
// so that downloads run side by side. The thread waits in epoll on the sockets curl names
// (curl_multi_socket_action), so a pass costs the sockets that are ready, not all that are
// open. Its share handle keeps connections, TLS sessions and DNS answers for reuse, and
// finished easy handles are reset and kept for the next transfers; nothing of the thread
// is touched by another, so none of it needs a lock. TLS peer and host are always
// verified. Management API calls have a transport of their own (ApiEngine), so a download
// waiting for a slow disk never holds up a call that devices wait on.
//
// At most QV_MAX_DOWNLOAD_CONNECTIONS downloads (default 16) are open at once (one
// connection each); the rest wait in order, so that a list of thousands of items cannot
// exhaust sockets. QV_API_IDLE_TIMEOUT seconds of silence (default 60) end a transfer.
// One token bucket on the thread applies the download rate limit to them all.
//
// Redirects to any http or https URL are followed, as content stores use them; such
// requests carry no credentials. A download is never sent again by the engine: its sink
// has part of the body (resuming is PartialDownload's). Downloads take HTTP/2 where the
// server offers it.

#include <cstdint>
#include <memory>

#include "daemon/api/Transfer.h"

namespace qv::api {

class CurlEngine {
  public:
    struct Limits {
        std::size_t download = 16;
        // No progress for this long, or no connection within it, ends a transfer.
        long idleTimeoutSeconds = 60;
    };

    // The process-wide engine, made on first use with limitsFromEnvironment().
    static CurlEngine& shared();
    static Limits limitsFromEnvironment();

    explicit CurlEngine(Limits limits);
    // Ends the network thread; transfers still running or waiting end with an error.
    ~CurlEngine();
    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    // Queues a transfer. Safe from any thread; QV_CA_FILE is read here.
    void start(TransferRequest request);

    // Bytes per second for all downloads together (0: no limit), applied to the transfers
    // already running as well. Safe from any thread.
    void setDownloadRateLimit(std::int64_t bytesPerSecond);

    // For tests and benchmarks: the most transfers that were open at once.
    std::size_t peakOpen() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::api
