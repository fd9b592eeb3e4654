#include "daemon/api/CurlEngine.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include "daemon/api/RateLimiter.h"

namespace qv::api {

namespace {

constexpr long kMaxRedirects = 16;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct CurlEngine::Impl {
    struct Worker;

    // One transfer from the moment it was queued until its completion was delivered.
    struct Transfer {
        TransferRequest request;
        TransferResult result;
        std::string caFile;
        Worker* worker = nullptr;  // the network thread it runs on
        CURL* easy = nullptr;
        std::shared_ptr<curl_slist> headers;  // may be the worker's list of the same lines
        char errorBuffer[CURL_ERROR_SIZE] = {};
        std::int64_t received = 0;
        bool sinkRefused = false;
        bool headDelivered = false;          // request.head was called
        RateLimiter* rate = nullptr;         // the downloads' bucket
        bool paused = false;                 // waiting for the bucket
        std::list<Transfer>::iterator self;  // its place in `transfers`
    };
    using TransferList = std::list<Transfer>;

    // The network thread with its multi handle and share handle, so that nothing it touches
    // while transfers run needs a lock.
    struct Worker {
        Worker(Impl& e, std::size_t bound) : engine(e), limit(bound) {
            multi = curl_multi_init();
            share = curl_share_init();
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            // Idle connections kept for reuse: enough for every transfer that may be open.
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                              static_cast<long>(std::max<std::size_t>(1, limit)));
            // curl says which sockets to watch and when to look again; epoll reports only
            // the sockets that are ready, so a pass costs what happened, not what is open.
            poller = ::epoll_create1(EPOLL_CLOEXEC);
            wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = wakeup;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, wakeup, &ev);
            curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Worker::onSocket);
            curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
            curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Worker::onTimer);
            curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
            thread = std::thread([this] { run(); });
        }

        ~Worker() {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            wake();
            thread.join();
            // The handles are attached to the share, which refuses to go while they are.
            for (CURL* e : idle) curl_easy_cleanup(e);
            curl_multi_cleanup(multi);  // may still tell onSocket to forget sockets
            curl_share_cleanup(share);
            ::close(wakeup);
            ::close(poller);
        }

        void wake() {
            const std::uint64_t one = 1;
            // A full counter (never in practice) already wakes the thread.
            [[maybe_unused]] auto n = ::write(wakeup, &one, sizeof one);
        }

        static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
            auto* w = static_cast<Worker*>(user);
            if (what == CURL_POLL_REMOVE) {
                ::epoll_ctl(w->poller, EPOLL_CTL_DEL, s, nullptr);
                return 0;
            }
            epoll_event ev{};
            ev.events =
                (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
            ev.data.fd = s;
            if (::epoll_ctl(w->poller, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
                ::epoll_ctl(w->poller, EPOLL_CTL_ADD, s, &ev);
            }
            return 0;
        }

        static int onTimer(CURLM*, long milliseconds, void* user) {
            auto* w = static_cast<Worker*>(user);
            if (milliseconds < 0) {
                w->timerDue.reset();
            } else {
                w->timerDue =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            }
            return 0;
        }

        // Waits for a socket, curl's timer, a wake-up or the rate bucket (at most
        // `limitMs`), and lets curl act on what happened.
        void waitAndAct(int limitMs) {
            int timeout = limitMs;
            if (timerDue) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *timerDue - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, limitMs));
            }
            epoll_event events[64];
            const int n = ::epoll_wait(poller, events, 64, timeout);
            int running = 0;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wakeup) {
                    std::uint64_t count;
                    [[maybe_unused]] auto r = ::read(wakeup, &count, sizeof count);
                    continue;
                }
                int flags = 0;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
                if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
                if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
                curl_multi_socket_action(multi, fd, flags, &running);
            }
            if (timerDue && *timerDue <= std::chrono::steady_clock::now()) {
                timerDue.reset();
                curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            }
        }

        void queue(Transfer t) {
            t.worker = this;
            bool wake;
            {
                std::lock_guard lock(mutex);
                // A list that is not empty already woke the thread, which has yet to take it.
                wake = incoming.empty();
                incoming.push_back(std::move(t));
            }
            if (wake) this->wake();
        }

        // This worker's thread only from here on.

        void run() {
            for (;;) {
                TransferList arrived;
                bool stop;
                {
                    std::lock_guard lock(mutex);
                    arrived.splice(arrived.end(), incoming);
                    stop = stopping;
                }
                if (stop) break;
                while (!arrived.empty()) {
                    auto it = arrived.begin();
                    transfers.splice(transfers.end(), arrived, it);
                    it->self = it;
                    waiting.push_back(it);
                }
                if (auto rate = engine.requestedRate.exchange(-1); rate >= 0) {
                    engine.downloadRate.setRate(rate, RateLimiter::Clock::now());
                }
                openWaiting();
                waitAndAct(resumePaused());
                collectFinished();
            }
            abandonAll();
        }

        void openWaiting() {
            while (open < limit && !waiting.empty()) {
                auto it = waiting.front();
                waiting.pop_front();
                if (!start(*it)) {
                    finish(it);
                    continue;
                }
                ++open;
                engine.opened();
            }
        }

        CURL* easyHandle() {
            if (idle.empty()) return curl_easy_init();
            CURL* e = idle.back();
            idle.pop_back();
            return e;
        }

        // A handle back in the pool keeps nothing of its transfer but what curl keeps
        // across curl_easy_reset (its share among it).
        void release(CURL* e) {
            if (idle.size() >= limit) {
                curl_easy_cleanup(e);
                return;
            }
            curl_easy_reset(e);
            idle.push_back(e);
        }

        bool start(Transfer& t) {
            t.easy = easyHandle();
            if (!t.easy) {
                t.result.curlCode = CURLE_OUT_OF_MEMORY;
                t.result.errorText = "cannot create a transfer";
                return false;
            }
            CURL* e = t.easy;
            const TransferRequest& r = t.request;
            const long idleTimeout = engine.limits.idleTimeoutSeconds;
            curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
            curl_easy_setopt(e, CURLOPT_SHARE, share);
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
            t.rate = &engine.downloadRate;
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
            // Verification is never switched off; QV_CA_FILE only replaces the trusted roots.
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
            if (!t.caFile.empty()) {
                curl_easy_setopt(e, CURLOPT_CAINFO, t.caFile.c_str());
                // Instead of the system store, not beside it: no certificate folder either.
                curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
            }
            // The time-out is for silence, not for the whole transfer, so that a long
            // download that keeps moving is never cut off.
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, idleTimeout);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, idleTimeout);
            if (r.decodeContent) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::onWrite);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
            applyRequest(t);
            return add(t);
        }

        bool add(Transfer& t) {
            if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
                t.result.curlCode = CURLE_FAILED_INIT;
                t.result.errorText = "cannot start a transfer";
                return false;
            }
            return true;
        }

        // The header lines as curl takes them, with "Expect:" after them. The last list
        // made is kept, as most requests of a client carry the same lines.
        std::shared_ptr<curl_slist> headerList(const std::vector<std::string>& lines) {
            if (lastHeaders && lines == lastHeaderLines) return lastHeaders;
            curl_slist* list = nullptr;
            for (const auto& h : lines) list = curl_slist_append(list, h.c_str());
            // No "Expect: 100-continue" round trip before a body.
            list = curl_slist_append(list, "Expect:");
            lastHeaderLines = lines;
            lastHeaders = std::shared_ptr<curl_slist>(list, curl_slist_free_all);
            return lastHeaders;
        }

        // The URL, method, body and headers of the request.
        void applyRequest(Transfer& t) {
            CURL* e = t.easy;
            const TransferRequest& r = t.request;
            curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
            if (r.method == "GET" || r.method == "HEAD") {
                // A body left behind by a redirect is forgotten; as this makes the handle a
                // POST, the method is set after it.
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
                curl_easy_setopt(e, r.method == "GET" ? CURLOPT_HTTPGET : CURLOPT_NOBODY, 1L);
            } else {
                if (r.body) {
                    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
                    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                     static_cast<curl_off_t>(r.body->size()));
                }
                if (r.method != "POST" || !r.body) {
                    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
                }
            }
            std::vector<std::string> lines;
            if (r.sharedHeaders) lines = *r.sharedHeaders;
            lines.insert(lines.end(), r.headers.begin(), r.headers.end());
            auto headers = headerList(lines);
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
            t.headers = std::move(headers);
        }

        // Resumes the downloads that wait for the bucket once it has bytes again; answers
        // how long the network thread may sleep (milliseconds) before it looks again.
        int resumePaused() {
            if (open == 0) return 1000;
            RateLimiter& bucket = engine.downloadRate;
            const auto now = RateLimiter::Clock::now();
            const bool anyPaused = std::any_of(transfers.begin(), transfers.end(),
                                               [](const Transfer& t) { return t.paused; });
            if (!anyPaused) return 1000;
            if (bucket.mayReceive(now)) {
                for (auto& t : transfers) {
                    if (!t.paused || !t.easy) continue;
                    t.paused = false;
                    // May deliver the kept chunk at once, and pause again.
                    curl_easy_pause(t.easy, CURLPAUSE_CONT);
                }
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(bucket.untilAvailable(now));
            return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 1, 100));
        }

        void collectFinished() {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
                const CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi, t->easy);
                t->result.curlCode = code;
                if (code != CURLE_OK && t->result.errorText.empty()) {
                    t->result.errorText = t->errorBuffer[0] ? std::string(t->errorBuffer)
                                                            : std::string(curl_easy_strerror(code));
                }
                curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->result.status);
                char* type = nullptr;
                if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
                    t->result.contentType = type;
                }
                --open;
                engine.closed();
                finish(t->self);
            }
            openWaiting();
        }

        // Releases the transfer and delivers its result.
        void finish(TransferList::iterator it) {
            if (it->easy) release(it->easy);
            auto done = std::move(it->request.done);
            auto result = std::move(it->result);
            transfers.erase(it);
            if (done) done(std::move(result));
        }

        void abandonAll() {
            {
                std::lock_guard lock(mutex);
                transfers.splice(transfers.end(), incoming);
            }
            while (!transfers.empty()) {
                auto it = transfers.begin();
                if (it->easy) curl_multi_remove_handle(multi, it->easy);
                it->result.curlCode = CURLE_ABORTED_BY_CALLBACK;
                it->result.errorText = "cancelled";
                finish(it);
            }
        }

        Impl& engine;
        const std::size_t limit;  // transfers open at once
        std::size_t open = 0;
        std::deque<TransferList::iterator> waiting;
        CURLM* multi = nullptr;
        CURLSH* share = nullptr;
        int poller = -1;  // epoll: the sockets curl watches, and `wakeup`
        int wakeup = -1;  // eventfd: written by wake() from any thread
        std::optional<std::chrono::steady_clock::time_point> timerDue;  // curl's next look
        TransferList transfers;                                         // this worker's thread only
        std::vector<CURL*> idle;  // reset handles for the next transfers; same
        std::vector<std::string> lastHeaderLines;
        std::shared_ptr<curl_slist> lastHeaders;
        std::mutex mutex;
        TransferList incoming;  // guarded by mutex
        bool stopping = false;  // guarded by mutex
        std::thread thread;
    };

    explicit Impl(Limits l) : limits(l) {
        initialiseCurlOnce();
        worker = std::make_unique<Worker>(*this, std::max<std::size_t>(1, l.download));
    }

    ~Impl() { worker.reset(); }

    void queue(TransferRequest request) {
        Transfer t;
        t.request = std::move(request);
        if (const char* ca = std::getenv("QV_CA_FILE"); ca && *ca) t.caFile = ca;
        worker->queue(std::move(t));
    }

    // The open transfers, and the most there were at once.
    void opened() {
        const std::size_t now = ++openNow;
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    void closed() { --openNow; }

    // One header line; a status line begins the headers of another answer (a redirect's,
    // an interim one), so only the final answer's are kept.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto& r = static_cast<Transfer*>(user)->result;
        const std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.size() >= 5 && strncasecmp(line.data(), "HTTP/", 5) == 0) {
            r.etag.clear();
            r.lastModified.clear();
            r.contentRange.clear();
            return n;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        const auto is = [&](const char* wanted) {
            return name.size() == std::strlen(wanted) &&
                   strncasecmp(name.data(), wanted, name.size()) == 0;
        };
        if (is("ETag")) {
            r.etag = value;
        } else if (is("Last-Modified")) {
            r.lastModified = value;
        } else if (is("Content-Range")) {
            r.contentRange = value;
        }
        return n;
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (t.rate && !t.rate->mayReceive(RateLimiter::Clock::now())) {
            // curl keeps the chunk and hands it over again once resumed.
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (!t.headDelivered) {
            t.headDelivered = true;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.result.status);
            if (t.request.head && !t.request.head(t.result)) {
                t.sinkRefused = true;
                return CURL_WRITEFUNC_ERROR;
            }
        }
        if (t.rate) t.rate->received(n);
        if (t.request.sink) {
            if (!t.request.sink(data, n)) {
                t.sinkRefused = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } else {
            t.result.body.append(data, n);
        }
        t.received += static_cast<std::int64_t>(n);
        if (t.request.progress) {
            curl_off_t expected = -1;
            curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            t.request.progress(t.received, expected < 0 ? -1 : static_cast<std::int64_t>(expected));
        }
        return n;
    }

    Limits limits;
    std::atomic<std::size_t> openNow{0};
    std::atomic<std::size_t> peak{0};
    RateLimiter downloadRate;                     // the worker's thread only
    std::atomic<std::int64_t> requestedRate{-1};  // a new rate for it, from any thread
    // Made last and ended first: its thread uses everything above.
    std::unique_ptr<Worker> worker;
};

CurlEngine::Limits CurlEngine::limitsFromEnvironment() {
    Limits l;
    l.download = countFromEnvironment("QV_MAX_DOWNLOAD_CONNECTIONS", l.download);
    l.idleTimeoutSeconds = static_cast<long>(countFromEnvironment(
        "QV_API_IDLE_TIMEOUT", static_cast<std::size_t>(l.idleTimeoutSeconds)));
    return l;
}

CurlEngine& CurlEngine::shared() {
    // Never destroyed: its thread may still deliver results while the process exits.
    static CurlEngine* engine = new CurlEngine(limitsFromEnvironment());
    return *engine;
}

CurlEngine::CurlEngine(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
CurlEngine::~CurlEngine() = default;

void CurlEngine::start(TransferRequest request) {
    impl_->queue(std::move(request));
}

void CurlEngine::setDownloadRateLimit(std::int64_t bytesPerSecond) {
    impl_->requestedRate = std::max<std::int64_t>(0, bytesPerSecond);
    impl_->worker->wake();
}

std::size_t CurlEngine::peakOpen() const {
    return impl_->peak.load();
}

}  // namespace qv::api
