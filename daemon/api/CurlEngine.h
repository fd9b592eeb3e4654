#pragma once
// The transfer engine: network threads, each driving a curl multi handle of its own, so
// that transfers run side by side. Each thread waits in epoll on the sockets curl names
// (curl_multi_socket_action), so a pass costs the sockets that are ready, not all that are
// open. A thread's share handle keeps its connections, TLS sessions and DNS answers for
// reuse, and finished easy handles are reset and kept for the next transfers; nothing of a
// thread is touched by another, so none of it needs a lock. TLS peer and host are always
// verified.
//
// Transfers run in two lanes, each with a bound on the transfers it keeps open at once
// (one connection each); the rest wait in order. The bounds come from the environment
// when the shared engine is made:
//   QV_MAX_API_CONNECTIONS       management API calls (default 64)
//   QV_MAX_DOWNLOAD_CONNECTIONS  content downloads (default 16)
//   QV_API_THREADS               network threads (default: one fewer than the processors
//                                of the affinity mask, at least 1, at most 4)
//   QV_API_IDLE_TIMEOUT          seconds of silence that end a transfer (default 60)
// so that a list of thousands of items cannot exhaust sockets, and downloads never hold
// up the calls that devices wait on.
//
// One network thread is the ceiling when every device request is validated: a call costs
// its thread a send, a receive and curl's bookkeeping. So API calls are spread over the
// threads, each new one to the thread with the fewest under way, and the API bound is
// split between them (64 over 3 threads: 22, 21, 21), so it holds for the whole engine and
// calls wait in order on their thread. Downloads all run on one thread, with the one
// token bucket of the rate limit; with more than one API thread it is a thread of their own,
// so that a download waiting for the disk never holds up a call. There are at most as many
// API threads as API places.
//
// API calls speak HTTP/1.1 on kept-alive connections, also to a server that offers HTTP/2:
// measured side by side (bench/api), HTTP/2 multiplexed on one connection per thread cost
// more processor time per call and was no faster. Downloads take what the server offers.
//
// The lanes also differ in how redirects and broken answers are handled:
//   Api       A redirect is followed only to https on the same scheme, host and port, so
//             that the credentials in the headers and the body never reach another origin;
//             any other redirect ends the transfer with the 3xx answer itself and one log
//             line. A GET or HEAD without a sink whose connection breaks before its answer
//             is complete is sent once more, on a new connection (it is idempotent).
//   Download  Redirects to any http or https URL are followed, as content stores use them;
//             such requests carry no credentials. No retry: the sink has part of the body.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::api {

enum class Lane { Api, Download };

struct TransferResult {
    int curlCode = 0;       // CURLcode; 0 when the exchange completed
    std::string errorText;  // curl's description of a failure
    long status = 0;        // HTTP status; 0 when no response arrived
    std::string contentType;
    // Of the final answer (after redirects), empty when it has none: its validators and
    // the part of the file it carries, for resumed downloads.
    std::string etag;
    std::string lastModified;
    std::string contentRange;
    std::string body;  // collected only when the request has no sink
};

struct TransferRequest {
    std::string method = "GET";  // GET and HEAD send no body; anything else may
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    Lane lane = Lane::Api;
    bool decodeContent = false;  // offer gzip/deflate/br and decode transparently
    // Receives the body chunk by chunk instead of TransferResult::body; false aborts.
    std::function<bool(const char* data, std::size_t size)> sink;
    // Once, before the first chunk of the final answer's body (never for a body-less one):
    // the result so far, with its status and headers; false aborts like the sink.
    std::function<bool(const TransferResult& head)> head;
    // After each chunk: bytes received so far and the announced length (-1 without one).
    std::function<void(std::int64_t received, std::int64_t expected)> progress;
    // Called exactly once, on the network thread that ran the transfer.
    std::function<void(TransferResult result)> done;
};

class CurlEngine {
  public:
    struct Limits {
        std::size_t api = 64;
        std::size_t download = 16;
        // API network threads; downloads share the one thread or, with several, get another.
        std::size_t apiThreads = 1;
        // No progress for this long, or no connection within it, ends a transfer.
        long idleTimeoutSeconds = 60;
    };

    // The process-wide engine, made on first use with limitsFromEnvironment().
    static CurlEngine& shared();
    static Limits limitsFromEnvironment();

    explicit CurlEngine(Limits limits);
    // Ends the network threads; transfers still running or waiting end with an error.
    ~CurlEngine();
    CurlEngine(const CurlEngine&) = delete;
    CurlEngine& operator=(const CurlEngine&) = delete;

    // Queues a transfer. Safe from any thread; QV_CA_FILE is read here.
    void start(TransferRequest request);

    // Bytes per second for all downloads together (0: no limit), applied to the transfers
    // already running as well. API calls are never limited. Safe from any thread.
    void setDownloadRateLimit(std::int64_t bytesPerSecond);

    // For tests and benchmarks: the most transfers of a lane that were open at once, over
    // all threads.
    std::size_t peakOpen(Lane lane) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::api
