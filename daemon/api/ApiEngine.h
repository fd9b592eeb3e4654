#pragma once
// The management API's transport: HTTP/1.1 over kept-alive TLS connections, written on
// Boost.Beast and Asio, on network threads of its own. A content server validates every
// device request with one call, so the processor time of a call bounds how many devices
// are served: measured with bench/server, the same four cores went from about 31,000 to
// 42,000 validated 4 KiB answers a second when the calls left libcurl, whose bookkeeping,
// allocations and connection checks had been the largest part of each call. Downloads stay
// with CurlEngine (docs/ARCHITECTURE.md).
//
// Each network thread has its own I/O context, its own pool of idle connections per origin
// and its DNS answers; a new call goes to the thread with the fewest under way. A thread that
// runs an I/O context of its own may host calls instead (Host): the calls it starts then run
// in its context, with a pool of their own, and cross to another thread only when they wait
// for a place and take the one another thread's call gave back. Nothing of a thread is
// touched by another, so none of it needs a lock while calls run. One bound covers every
// thread: a call without a place waits for one, in order. The bounds come from the
// environment when the shared engine is made:
//   QV_MAX_API_CONNECTIONS  calls open at once, over all threads, and idle connections kept
//                           at most (default 256)
//   QV_API_THREADS          network threads (default: one fewer than the processors of the
//                           affinity mask, at least 1, at most 4)
//   QV_API_IDLE_TIMEOUT     seconds of silence that end a call (default 60): no connection,
//                           no byte sent or received for that long
//
// https calls go through the http proxy of the environment, as libcurl's did: https_proxy
// (or HTTPS_PROXY, all_proxy, ALL_PROXY; user:password@ for Basic credentials), except for
// the hosts of no_proxy (or NO_PROXY: "*", or names and addresses, a name covering the
// names under it), in a CONNECT tunnel that carries the call's own TLS. They are read when
// the engine is made; another kind of proxy is not used, with one log line.
//
// TLS peer and host are always verified (QV_CA_FILE, read for each call, replaces the
// system's trusted roots). A redirect is followed only to https on the same scheme, host
// and port, so that the credentials in the headers and the body never reach another
// origin; any other redirect ends the call with the 3xx answer itself and one log line. A
// GET or HEAD whose connection breaks before its answer is complete is sent once more, on
// a new connection (it is idempotent); any call whose kept-alive connection turns out dead
// before a byte of the answer arrived is sent again on a new one, as the server cannot
// have seen it. Failures are reported with the libcurl codes the rest of the API client
// knows (ResponseHandling), so the errors of calls and downloads are worded alike.

#include <cstddef>
#include <functional>
#include <memory>

#include "daemon/api/Transfer.h"

namespace boost::asio {
class io_context;
}

namespace qv::api {

class ApiEngine {
  public:
    struct Limits {
        std::size_t connections = 256;
        std::size_t threads = 1;
        long idleTimeoutSeconds = 60;
    };

    // The process-wide engine, made on first use with limitsFromEnvironment().
    static ApiEngine& shared();
    static Limits limitsFromEnvironment();

    explicit ApiEngine(Limits limits);
    // Ends the network threads; calls still open or waiting end with an error.
    ~ApiEngine();
    ApiEngine(const ApiEngine&) = delete;
    ApiEngine& operator=(const ApiEngine&) = delete;

    // Queues a call; safe from any thread. The body is collected into the result (the
    // request's sink, head and progress are for downloads and not used). `done` is called
    // exactly once, on the thread that ran the call: a network thread, or the host's.
    void start(TransferRequest request);

    // Calls started on one thread that runs `io`, run in `io` too, within the engine's bound.
    class Host {
      public:
        // Once `io` no longer runs, after end(): frees the idle connections.
        ~Host();
        Host(const Host&) = delete;
        Host& operator=(const Host&) = delete;
        // On the hosting thread, while `io` runs: the thread's next calls go to the network
        // threads; those waiting or open here end as cancelled, and `ended` runs in `io` once
        // the last of them has been delivered.
        void end(std::function<void()> ended);

      private:
        friend class ApiEngine;
        struct Worker;
        explicit Host(std::unique_ptr<Worker> worker);
        std::unique_ptr<Worker> worker_;
    };
    // Made on the thread that runs `io`, one per thread, and ended before the engine. A content
    // server's worker hosts its validations so that each costs no hop between threads.
    std::unique_ptr<Host> hostThisThread(boost::asio::io_context& io);

    // For tests and benchmarks: the most calls that were open at once, over all threads.
    std::size_t peakOpen() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::api
