#include "daemon/api/ApiEngine.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "daemon/api/ClientHeaders.h"
#include "daemon/api/Redirects.h"
#include "daemon/api/ResponseHandling.h"
#include "daemon/api/UrlText.h"
#include "platform/Log.h"
#include "platform/ThreadPool.h"

namespace qv::api {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr int kMaxRedirects = 16;
constexpr std::size_t kHeaderLimit = 100 * 1024;  // what curl accepted
constexpr auto kDnsLifetime = std::chrono::seconds(60);
const std::string kNoFile;
constexpr auto kAttemptLimit = std::chrono::seconds(3);

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The items of a comma-separated list, trimmed and in lower case; empty ones left out.
std::vector<std::string> listItems(std::string_view list) {
    std::vector<std::string> items;
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (auto item = lower(trimmed(list.substr(0, comma))); !item.empty()) {
            items.push_back(std::move(item));
        }
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    return items;
}

// Where a call goes, from its URL.
struct Target {
    bool tls = false;
    bool ipLiteral = false;
    std::string host;  // an address without brackets, or a name
    std::string port;
    std::string hostHeader;
    std::string path;  // with the query, encoded as written
};

CURLcode parseWholeTarget(const std::string& url, Target& t);

// Where the authority of an absolute URL ends; npos when it has none.
std::size_t originEnd(const std::string& url) {
    const std::size_t start = url.find("://");
    if (start == std::string::npos) return std::string::npos;
    const std::size_t end = url.find_first_of("/?#", start + 3);
    return end == std::string::npos ? url.size() : end;
}

// A path and query made only of the characters they may hold as they are, with no fragment.
bool plainPathAndQuery(std::string_view rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (c == '%') {
            if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
                return false;
            i += 2;
        } else if (!isPlainPathCharacter(c)) {
            return false;
        }
    }
    return true;
}

CURLcode parseTarget(const std::string& url, Target& t) {
    // Nearly every call goes to the origin of the call before: then only the path is checked.
    thread_local std::string lastOrigin;
    thread_local Target lastTarget;
    const std::size_t end = originEnd(url);
    if (!lastOrigin.empty() && end == lastOrigin.size() && url.compare(0, end, lastOrigin) == 0) {
        const std::string_view rest = std::string_view(url).substr(end);
        if (plainPathAndQuery(rest)) {
            t = lastTarget;
            t.path =
                rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
            return CURLE_OK;
        }
    }
    const CURLcode code = parseWholeTarget(url, t);
    if (code == CURLE_OK && end != std::string::npos) {
        lastOrigin = url.substr(0, end);
        lastTarget = t;
    }
    return code;
}

CURLcode parseWholeTarget(const std::string& url, Target& t) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return CURLE_URL_MALFORMAT;
    const auto& u = *parsed;
    const std::string scheme = lower(u.scheme());
    if (scheme != "https" && scheme != "http") return CURLE_UNSUPPORTED_PROTOCOL;
    t.tls = scheme == "https";
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6:
            t.ipLiteral = true;
            t.host = u.host_address();
            break;
        case boost::urls::host_type::name:
            t.host = lower(u.host());
            break;
        default:
            return CURLE_URL_MALFORMAT;
    }
    if (t.host.empty()) return CURLE_URL_MALFORMAT;
    const std::string defaultPort = t.tls ? "443" : "80";
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : defaultPort;
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (t.port.size() > 5 || !std::all_of(t.port.begin(), t.port.end(), digit) ||
        std::stoi(t.port) > 65535 || std::stoi(t.port) == 0) {
        return CURLE_URL_MALFORMAT;
    }
    t.hostHeader = std::string(u.encoded_host());
    if (t.port != defaultPort) t.hostHeader += ":" + t.port;
    t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return CURLE_OK;
}

// The proxy that https calls go through, from the environment as libcurl reads it:
// https_proxy (or HTTPS_PROXY, all_proxy, ALL_PROXY), an http:// URL or host:port, perhaps
// with user:password@; no_proxy (or NO_PROXY) names the hosts reached directly: "*", or
// names and addresses, a name also covering the names under it.
struct Proxy {
    Target server;
    std::string authorization;  // the Proxy-Authorization value, when the URL has a user
    std::vector<std::string> bypass;
    bool bypassAll = false;

    bool usedFor(const std::string& host) const {
        if (bypassAll) return false;
        for (const auto& b : bypass) {
            if (host == b) return false;
            if (host.size() > b.size() && host.compare(host.size() - b.size(), b.size(), b) == 0 &&
                host[host.size() - b.size() - 1] == '.') {
                return false;
            }
        }
        return true;
    }
};

const char* firstEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name); value && *value) return value;
    }
    return nullptr;
}

std::optional<Proxy> proxyFromEnvironment() {
    const char* text = firstEnvironment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (!text) return std::nullopt;
    std::string url = text;
    if (url.find("://") == std::string::npos) url = "http://" + url;
    auto parsed = boost::urls::parse_uri(url);
    // Without its credentials, which never reach the log.
    const std::string server = parsed ? std::string(parsed->scheme()) + "://" +
                                            std::string(parsed->encoded_host_and_port()) + "/"
                                      : std::string("(not a URL)");
    Proxy proxy;
    if (!parsed || lower(parsed->scheme()) != "http" ||
        parseTarget(server, proxy.server) != CURLE_OK) {
        log("🚨 QV Error: the proxy {} is not used: only an http:// proxy is supported", server);
        return std::nullopt;
    }
    if (parsed->has_userinfo()) {
        proxy.authorization = basicAuthorization(parsed->user(), parsed->password());
    }
    if (const char* list = firstEnvironment({"no_proxy", "NO_PROXY"})) {
        for (std::string entry : listItems(list)) {
            if (entry == "*") proxy.bypassAll = true;
            while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
            if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
                entry = entry.substr(1, entry.size() - 2);
            }
            if (!entry.empty()) proxy.bypass.push_back(std::move(entry));
        }
    }
    return proxy;
}

// The body after its Content-Encoding (gzip or deflate, the ones offered); false when it
// names another or does not decode.
bool decodeBody(const std::string& encoding, std::string& body) {
    std::vector<std::string> codings = listItems(encoding);
    std::erase(codings, "identity");
    // Applied in order by the server, so undone from the last.
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        if (*it != "gzip" && *it != "x-gzip" && *it != "deflate") return false;
        // 32 + 15 takes a gzip or a zlib header; some servers send "deflate" bare.
        bool done = false;
        for (const int bits : {MAX_WBITS + 32, -MAX_WBITS}) {
            z_stream z{};
            if (inflateInit2(&z, bits) != Z_OK) return false;
            std::string out;
            z.next_in = reinterpret_cast<Bytef*>(body.data());
            z.avail_in = static_cast<uInt>(body.size());
            int rc = Z_OK;
            char chunk[65536];
            while (rc == Z_OK) {
                z.next_out = reinterpret_cast<Bytef*>(chunk);
                z.avail_out = sizeof chunk;
                rc = inflate(&z, Z_NO_FLUSH);
                out.append(chunk, sizeof chunk - z.avail_out);
                if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short
            }
            inflateEnd(&z);
            if (rc == Z_STREAM_END) {
                body = std::move(out);
                done = true;
                break;
            }
            if (*it != "deflate") break;
        }
        if (!done) return false;
    }
    return true;
}

// An answer as a call needs it: its status, the few fields read, and the body. Beast's
// message parser would keep every field in a container, an allocation for each.
class AnswerParser : public http::basic_parser<false> {
  public:
    int status = 0;
    std::string contentType, etag, lastModified, contentRange, location, contentEncoding;
    std::string body;

  private:
    void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         error_code&) override {}
    void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
        status = code;
    }
    void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                       error_code&) override {
        // The first of a repeated field counts.
        const auto keep = [value](std::string& into, bool& seen) {
            if (!std::exchange(seen, true)) into.assign(value.data(), value.size());
        };
        switch (name) {
            case http::field::content_type:
                return keep(contentType, seen_[0]);
            case http::field::etag:
                return keep(etag, seen_[1]);
            case http::field::last_modified:
                return keep(lastModified, seen_[2]);
            case http::field::content_range:
                return keep(contentRange, seen_[3]);
            case http::field::location:
                return keep(location, seen_[4]);
            case http::field::content_encoding:
                return keep(contentEncoding, seen_[5]);
            default:
                return;
        }
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length)
            body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
    }
    std::size_t on_body_impl(boost::beast::string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   error_code& ec) override {
        return on_body_impl(data, ec);
    }
    void on_finish_impl(error_code&) override {}

    bool seen_[6] = {};
};

// A connection to one origin, idle in its thread's pool between calls. Plain http uses the
// socket under the TLS stream.
struct Connection {
    Connection(asio::io_context& io, ssl::context& context) : stream(io, context) {}

    tcp::socket& socket() { return stream.next_layer(); }

    ssl::stream<tcp::socket> stream;
    bool tls = false;
    boost::beast::flat_buffer buffer;
    Clock::time_point idleSince;
    char peeked = 0;  // the byte an idle connection's watch looks at
};

}  // namespace

struct ApiEngine::Impl {
    struct Worker;

    // One call from the moment it was admitted until its completion was delivered.
    struct Call : std::enable_shared_from_this<Call> {
        Call(Worker& w, TransferRequest r, std::string ca)
            : worker(&w), request(std::move(r)), caFile(std::move(ca)) {}

        Worker* worker;  // moved to another while it waits for a place
        TransferRequest request;
        std::string caFile;
        TransferResult result;
        Target target;
        std::string key;  // the pool's name of the origin
        std::unique_ptr<Connection> conn;
        std::optional<tcp::resolver> resolver;
        std::vector<tcp::endpoint> addresses;  // of the peer, tried in turn
        bool reused = false;                   // the connection came from the pool
        bool proxied = false;                  // its connection is a tunnel through the proxy
        bool fresh = false;                    // the next exchange takes a new connection
        bool retried = false;                  // sent again after a broken answer
        bool staleRetried = false;
        bool gotBytes = false;  // of this exchange's answer
        int redirects = 0;
        Clock::time_point deadline;  // of silence, looked at by the worker's sweep
        bool timedOut = false;
        bool cancelled = false;
        bool finished = false;
        std::string wire;  // the request being sent
        std::optional<AnswerParser> parser;

        // Where the connection goes: the target, or the proxy that tunnels to it.
        const Target& peer() const { return proxied ? worker->engine.proxy->server : target; }

        long idleMilliseconds() const { return worker->engine.limits.idleTimeoutSeconds * 1000; }

        void progress() { deadline = Clock::now() + std::chrono::milliseconds(idleMilliseconds()); }

        // Progress just moves the deadline; the worker's sweep ends a call past it, so that
        // a call costs no timer operation of its own.
        void watch() {
            progress();
            worker->sweepSilence();
        }

        // Past its deadline: ends what is under way, as a time-out.
        void timeOut() {
            timedOut = true;
            abort();
        }

        // Ends what is under way; its handler then finishes the call.
        void abort() {
            if (attempt) attempt->cancel();
            if (resolver) resolver->cancel();
            if (conn) {
                error_code ignored;
                conn->socket().close(ignored);
            }
        }

        // The call's failure once an operation ended with `ec`, for the stop and the timer,
        // which end operations themselves.
        bool endedFromOutside() {
            if (cancelled) {
                finish(CURLE_ABORTED_BY_CALLBACK, "cancelled");
                return true;
            }
            if (timedOut) {
                finish(CURLE_OPERATION_TIMEDOUT,
                       fmt::format("Operation timed out after {} milliseconds with {} bytes "
                                   "received",
                                   idleMilliseconds(), result.body.size()));
                return true;
            }
            return false;
        }

        void begin() {
            if (cancelled) return finish(CURLE_ABORTED_BY_CALLBACK, "cancelled");
            result = TransferResult{};
            gotBytes = false;
            target = Target{};
            if (const CURLcode code = parseTarget(request.url, target); code != CURLE_OK) {
                return finish(code, code == CURLE_UNSUPPORTED_PROTOCOL
                                        ? "Protocol not supported or disabled"
                                        : "URL using bad/illegal format or missing URL");
            }
            // Plain http verifies nothing, but its stream is made with a context too.
            const std::string& trusted = target.tls ? caFile : kNoFile;
            key.assign(target.tls ? "https://" : "http://");
            key.append(target.host).append(":").append(target.port).append(" ").append(trusted);
            watch();
            reused = false;
            if (!fresh) conn = worker->pooled(key);
            fresh = false;
            if (conn) {
                reused = true;
                return send();
            }
            ssl::context* context = worker->context(trusted);
            if (!context) {
                return finish(CURLE_SSL_CACERT_BADFILE,
                              "error setting certificate file: " + caFile);
            }
            conn = std::make_unique<Connection>(worker->io, *context);
            conn->tls = target.tls;
            const auto& proxy = worker->engine.proxy;
            proxied = target.tls && proxy && proxy->usedFor(target.host);
            const Target& to = peer();
            if (to.ipLiteral) {
                error_code ec;
                const auto address = asio::ip::make_address(to.host, ec);
                if (ec) return finish(CURLE_URL_MALFORMAT, "bad address " + to.host);
                const tcp::endpoint endpoint(address,
                                             static_cast<unsigned short>(std::stoi(to.port)));
                return connect(std::vector<tcp::endpoint>{endpoint});
            }
            if (auto known = worker->resolved(to.host + ":" + to.port)) return connect(*known);
            resolver.emplace(worker->io);
            resolver->async_resolve(
                to.host, to.port,
                [self = shared_from_this()](error_code ec, tcp::resolver::results_type found) {
                    self->resolver.reset();
                    if (self->endedFromOutside()) return;
                    const Target& to = self->peer();
                    if (ec || found.empty()) {
                        return self->finish(self->proxied ? CURLE_COULDNT_RESOLVE_PROXY
                                                          : CURLE_COULDNT_RESOLVE_HOST,
                                            "Could not resolve host: " + to.host);
                    }
                    std::vector<tcp::endpoint> endpoints;
                    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                    self->worker->remember(to.host + ":" + to.port, endpoints);
                    self->connect(std::move(endpoints));
                });
        }

        // The addresses in turn. One that neither answers nor refuses (an IPv6 route that
        // drops its packets, say) is given up after kAttemptLimit when another is left, as
        // libcurl moves on to the other family, rather than holding the call until its
        // silence time-out.
        void connect(std::vector<tcp::endpoint> endpoints) {
            addresses = std::move(endpoints);
            attemptAt(0);
        }

        void attemptAt(std::size_t i) {
            progress();
            error_code ignored;
            conn->socket().close(ignored);
            const bool more = i + 1 < addresses.size();
            conn->socket().async_connect(
                addresses[i], [self = shared_from_this(), i, more](error_code ec) {
                    if (self->attempt) self->attempt->cancel();
                    if (self->endedFromOutside()) return;
                    error_code ignored;
                    // Given up by the attempt's timer just as it connected.
                    if (!ec && !self->conn->socket().is_open()) ec = asio::error::timed_out;
                    if (ec && more) return self->attemptAt(i + 1);
                    if (ec) {
                        return self->finish(
                            CURLE_COULDNT_CONNECT,
                            fmt::format("Failed to connect to {}{} port {}: {}",
                                        self->proxied ? "the proxy " : "", self->peer().host,
                                        self->peer().port, ec.message()));
                    }
                    self->conn->socket().set_option(tcp::no_delay(true), ignored);
                    if (self->proxied) return self->tunnel();
                    if (self->conn->tls) return self->handshake();
                    self->send();
                });
            if (!more) return;
            // Made only here: a timer made and ended with every call would cost each of them.
            if (!attempt) attempt.emplace(worker->io);
            attempt->expires_after(kAttemptLimit);
            attempt->async_wait([self = shared_from_this()](error_code ec) {
                if (ec || self->finished) return;
                error_code ignored;
                self->conn->socket().close(ignored);
            });
        }

        // Asks the proxy for a tunnel to the target; TLS then runs through it end to end.
        void tunnel() {
            progress();
            const std::string authority =
                (target.host.find(':') != std::string::npos ? "[" + target.host + "]"
                                                            : target.host) +
                ":" + target.port;
            auto ask = std::make_shared<http::request<http::empty_body>>(http::verb::connect,
                                                                         authority, 11);
            ask->set(http::field::host, authority);
            const auto& authorization = worker->engine.proxy->authorization;
            if (!authorization.empty()) ask->set(http::field::proxy_authorization, authorization);
            http::async_write(
                conn->socket(), *ask, [self = shared_from_this(), ask](error_code ec, std::size_t) {
                    if (self->endedFromOutside()) return;
                    if (ec) {
                        return self->finish(CURLE_COULDNT_CONNECT,
                                            "Send failure to the proxy: " + ec.message());
                    }
                    auto answer = std::make_shared<http::response_parser<http::empty_body>>();
                    answer->skip(true);  // a tunnel's answer has no body
                    self->progress();
                    http::async_read(
                        self->conn->socket(), self->conn->buffer, *answer,
                        [self, answer](error_code ec, std::size_t) {
                            if (self->endedFromOutside()) return;
                            const unsigned status = ec ? 0 : answer->get().result_int();
                            if (status < 200 || status > 299 || self->conn->buffer.size() != 0) {
                                return self->finish(
                                    CURLE_COULDNT_CONNECT,
                                    ec ? "No answer from the proxy: " + ec.message()
                                       : fmt::format("CONNECT tunnel failed, response {}", status));
                            }
                            self->handshake();
                        });
                });
        }

        void handshake() {
            progress();
            SSL* ssl = conn->stream.native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if (target.ipLiteral) {
                X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
            } else {
                SSL_set_tlsext_host_name(ssl, target.host.c_str());
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
            }
            conn->stream.async_handshake(
                ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
                    if (self->endedFromOutside()) return;
                    if (!ec) return self->send();
                    const long verified = SSL_get_verify_result(self->conn->stream.native_handle());
                    if (verified != X509_V_OK) {
                        return self->finish(CURLE_PEER_FAILED_VERIFICATION,
                                            std::string("SSL certificate problem: ") +
                                                X509_verify_cert_error_string(verified));
                    }
                    self->finish(CURLE_SSL_CONNECT_ERROR, "TLS connect error: " + ec.message());
                });
        }

        // The request as it goes on the wire, written here in one piece: the fields in the
        // order given, after Host; Accept, Accept-Encoding and Content-Length last, each of
        // them in place of one the caller named.
        void buildRequest() {
            const TransferRequest& r = request;
            const bool bodyless = r.method == "GET" || r.method == "HEAD";
            const bool sized = (!bodyless && r.body) || r.method == "POST" || r.method == "PUT";
            const auto named = [](std::string_view name, std::string_view field) {
                return name.size() == field.size() &&
                       strncasecmp(name.data(), field.data(), field.size()) == 0;
            };
            std::size_t size = r.method.size() + target.path.size() + target.hostHeader.size() +
                               128 + (r.body ? r.body->size() : 0);
            if (r.sharedHeaders)
                for (const auto& h : *r.sharedHeaders) size += h.size() + 4;
            for (const auto& h : r.headers) size += h.size() + 4;
            wire.clear();
            wire.reserve(size);  // written in one piece, without growing
            wire.append(r.method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
            wire.append("Host: ").append(target.hostHeader).append("\r\n");
            bool accept = false;
            const auto field = [&](const std::string& line) {
                const auto colon = line.find(':');
                if (colon == std::string::npos) return;
                const std::string_view name = trimmed(std::string_view(line).substr(0, colon));
                const std::string_view value = trimmed(std::string_view(line).substr(colon + 1));
                if (name.empty() || value.empty()) return;  // "Name:" sends no such header
                if (named(name, "Accept")) accept = true;
                if ((r.decodeContent && named(name, "Accept-Encoding")) ||
                    (sized && named(name, "Content-Length")))
                    return;
                wire.append(name).append(": ").append(value).append("\r\n");
            };
            if (r.sharedHeaders)
                std::for_each(r.sharedHeaders->begin(), r.sharedHeaders->end(), field);
            std::for_each(r.headers.begin(), r.headers.end(), field);
            if (!accept) wire.append("Accept: */*\r\n");
            if (r.decodeContent) wire.append("Accept-Encoding: deflate, gzip\r\n");
            const std::size_t length = !bodyless && r.body ? r.body->size() : 0;
            if (sized) fmt::format_to(std::back_inserter(wire), "Content-Length: {}\r\n", length);
            wire.append("\r\n");
            if (length > 0) wire.append(*r.body);
        }

        template <class Operation>
        void onStream(Operation&& op) {
            if (conn->tls) {
                op(conn->stream);
            } else {
                op(conn->socket());
            }
        }

        void send() {
            buildRequest();
            progress();
            onStream([this](auto& stream) {
                asio::async_write(stream, asio::buffer(wire),
                                  [self = shared_from_this()](error_code ec, std::size_t) {
                                      if (self->endedFromOutside()) return;
                                      if (ec) {
                                          return self->broken(CURLE_SEND_ERROR,
                                                              "Send failure: " + ec.message());
                                      }
                                      self->receive();
                                  });
            });
        }

        void receive() {
            parser.emplace();
            parser->header_limit(kHeaderLimit);
            parser->body_limit(boost::none);
            if (request.method == "HEAD") parser->skip(true);
            readSome();
        }

        void readSome() {
            onStream([this](auto& stream) {
                http::async_read_some(stream, conn->buffer, *parser,
                                      [self = shared_from_this()](error_code ec, std::size_t n) {
                                          if (n > 0) {
                                              self->gotBytes = true;
                                              self->progress();
                                          }
                                          if (self->endedFromOutside()) return;
                                          if (ec) return self->readFailed(ec);
                                          if (!self->parser->is_done()) return self->readSome();
                                          self->answered();
                                      });
            });
        }

        void readFailed(error_code ec) {
            if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                if (ec == http::error::header_limit) {
                    return finish(CURLE_RECV_ERROR, "Too large response headers");
                }
                return finish(CURLE_WEIRD_SERVER_REPLY, "Weird server reply: " + ec.message());
            }
            if (!gotBytes) return broken(CURLE_GOT_NOTHING, "Empty reply from server");
            if (parser->is_header_done()) {
                return broken(CURLE_PARTIAL_FILE,
                              "transfer closed with outstanding read data remaining");
            }
            broken(CURLE_RECV_ERROR, "Recv failure: " + ec.message());
        }

        void answered() {
            AnswerParser& res = *parser;
            const long status = res.status;
            if (status >= 100 && status < 200 && status != 101) return receive();  // interim
            const bool keepAlive = res.keep_alive();
            result.status = status;
            result.contentType = std::move(res.contentType);
            result.etag = std::move(res.etag);
            result.lastModified = std::move(res.lastModified);
            result.contentRange = std::move(res.contentRange);
            const std::string location = std::move(res.location);
            result.body = std::move(res.body);
            const std::string encoding = std::move(res.contentEncoding);
            parser.reset();
            recycle(keepAlive);
            if (isFollowedRedirect(status) && !location.empty() && followRedirect(location)) {
                return;
            }
            // A HEAD's answer, or a 204, names an encoding for a body it does not carry.
            if (request.decodeContent && !encoding.empty() && !result.body.empty() &&
                !decodeBody(encoding, result.body)) {
                result.body.clear();
                return finish(CURLE_BAD_CONTENT_ENCODING,
                              "Unrecognized or bad content encoding: " + encoding);
            }
            finish(CURLE_OK, {});
        }

        // After a complete redirect answer: when its target is within the same https origin,
        // starts the next exchange and answers true. A redirect elsewhere is refused with one
        // log line; too many end the call.
        bool followRedirect(const std::string& location) {
            TransferRequest& r = request;
            std::string target;
            auto base = boost::urls::parse_uri(r.url);
            auto reference = boost::urls::parse_uri_reference(location);
            if (base && reference) {
                boost::urls::url resolved;
                if (boost::urls::resolve(*base, *reference, resolved)) {
                    target = std::string(resolved.buffer());
                }
            }
            if (target.empty()) return false;
            if (!isSameHttpsOrigin(r.url, target)) {
                log("🚨 QV Error: redirect of {} {} to {} refused: not the same https origin",
                    r.method, urlForLog(r.url), urlForLog(target));
                return false;
            }
            if (++redirects > kMaxRedirects) {
                finish(CURLE_TOO_MANY_REDIRECTS,
                       fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
                return true;
            }
            const std::string method = methodAfterRedirect(result.status, r.method);
            if (method != r.method) {
                // The body, and the type that described it, stay behind.
                r.body.reset();
                std::erase_if(r.headers, [](const std::string& h) {
                    return h.size() >= 13 && strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
                });
                r.method = method;
            }
            r.url = std::move(target);
            begin();
            return true;
        }

        // The connection broke during an exchange: sent again on a new one where that is
        // safe, else the call fails with `code`.
        void broken(CURLcode code, std::string text) {
            conn.reset();
            if (reused && !gotBytes && !staleRetried) {
                // The server closed the kept-alive connection before the request reached it.
                staleRetried = true;
                fresh = true;
                return begin();
            }
            const auto& r = request;
            if (!retried && isConnectionLost(code) && (r.method == "GET" || r.method == "HEAD")) {
                retried = true;
                log("Sending {} {} again on a new connection: {}", r.method, urlForLog(r.url),
                    text);
                fresh = true;
                return begin();
            }
            finish(code, std::move(text));
        }

        void recycle(bool keepAlive) {
            if (!conn) return;
            if (keepAlive && conn->buffer.size() == 0) worker->keep(key, std::move(conn));
            conn.reset();
        }

        void finish(CURLcode code, std::string text) {
            if (finished) return;
            finished = true;
            conn.reset();
            resolver.reset();
            if (attempt) attempt->cancel();
            result.curlCode = code;
            if (code != CURLE_OK) result.errorText = text.empty() ? curl_easy_strerror(code) : text;
            auto done = std::move(request.done);
            auto delivered = std::move(result);
            worker->closed(this);
            if (done) done(std::move(delivered));
        }

        std::optional<asio::steady_timer> attempt;  // of one address, when another is left
    };

    // Runs calls in one I/O context, with its own pool and DNS answers: a network thread's,
    // or that of the thread hosting it.
    struct Worker {
        // A network thread, with a context of its own.
        explicit Worker(Impl& e)
            : own(std::in_place, 1), io(*own), engine(e), guard(asio::make_work_guard(io)) {
            pruneIdle();
            thread = std::thread([this] { io.run(); });
        }
        // In the context of the thread that hosts it.
        Worker(Impl& e, asio::io_context& hostIo) : io(hostIo), engine(e) { pruneIdle(); }

        // Closes the connections idle for longer than a call's silence time-out, which the
        // server may keep open forever. Armed at once, it also makes the thread's poller
        // and timer descriptors open from the start rather than at the first call.
        void pruneIdle() {
            const auto every = std::chrono::seconds(engine.limits.idleTimeoutSeconds);
            const auto oldest = Clock::now() - every;
            for (auto& [key, list] : idle) {
                forgetIdle(
                    std::erase_if(list, [oldest](const auto& c) { return c->idleSince < oldest; }));
            }
            pruner.expires_after(every);
            pruner.async_wait([this](error_code ec) {
                if (!ec && !stopping) pruneIdle();
            });
        }

        // While calls run, looks at their deadlines a few times per silence time-out: a call
        // ends at most a quarter of it (and at most a second) late.
        void sweepSilence() {
            if (sweeping || stopping) return;
            sweeping = true;
            const auto timeout = std::chrono::milliseconds(engine.limits.idleTimeoutSeconds * 1000);
            silence.expires_after(std::clamp<Clock::duration>(
                timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1)));
            silence.async_wait([this](error_code ec) {
                sweeping = false;
                if (ec || stopping) return;
                const auto now = Clock::now();
                std::vector<std::shared_ptr<Call>> late;
                for (Call* call : running) {
                    if (!call->finished && !call->timedOut && call->deadline <= now)
                        late.push_back(call->shared_from_this());
                }
                for (auto& call : late) call->timeOut();
                if (!running.empty()) sweepSilence();
            });
        }

        // A host's has been ended on its thread already.
        ~Worker() {
            if (!thread.joinable()) return;
            asio::post(io, [this] {
                stop(nullptr);
                guard.reset();
            });
            thread.join();
        }

        // This worker's thread only from here on.

        // Ends the calls waiting or open here as cancelled; `then` runs once the last of them
        // has been delivered.
        void stop(std::function<void()> then) {
            stopping = true;
            ended = std::move(then);
            for (auto& call : engine.withdrawWaiting(*this))
                call->finish(CURLE_ABORTED_BY_CALLBACK, "cancelled");
            for (Call* call : running) {
                call->cancelled = true;
                call->abort();
            }
            forgetIdle(idleCount);
            idle.clear();
            pruner.cancel();
            silence.cancel();
            endIfDone();
        }

        // Once no call of this worker is left anywhere (open, admitted later, or handed a
        // place), after the turn that delivered the last.
        void endIfDone() {
            if (stopping && ended && assigned == 0) asio::post(io, std::exchange(ended, {}));
        }

        void admit(std::shared_ptr<Call> call) {
            if (stopping) return call->finish(CURLE_ABORTED_BY_CALLBACK, "cancelled");
            if (engine.enter(call)) openCall(std::move(call));
        }

        // A waiting call, with the place another call gave back.
        void openWaiting(std::shared_ptr<Call> call) {
            if (!stopping) return openCall(std::move(call));
            engine.leave(*this);
            call->finish(CURLE_ABORTED_BY_CALLBACK, "cancelled");
        }

        // The call holds a place.
        void openCall(std::shared_ptr<Call> call) {
            // Its silence counts from now: the sweep may look at it before it begins.
            call->progress();
            running.insert(call.get());
            call->begin();
        }

        void closed(Call* call) {
            --assigned;
            if (running.erase(call)) engine.leave(*this);  // else never opened
            endIfDone();
        }

        void forgetIdle(std::size_t n) {
            idleCount -= n;
            engine.idleNow -= n;
        }

        // The TLS context trusting `caFile` (the system's roots for ""), made again when the
        // file was replaced or changed, so that an administrator's new CA takes effect with
        // the next connection, not at the next start.
        ssl::context* context(const std::string& caFile) {
            struct stat st {};
            if (!caFile.empty() && ::stat(caFile.c_str(), &st) != 0) return nullptr;
            const CaStamp stamp{st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
            auto it = contexts.find(caFile);
            if (it != contexts.end() && it->second.stamp == stamp) return it->second.context.get();
            auto made = std::make_unique<ssl::context>(ssl::context::tls_client);
            SSL_CTX_set_min_proto_version(made->native_handle(), TLS1_2_VERSION);
            made->set_verify_mode(ssl::verify_peer);
            error_code ec;
            if (caFile.empty()) {
                made->set_default_verify_paths(ec);
            } else {
                // Instead of the system's roots, not beside them.
                made->load_verify_file(caFile, ec);
            }
            if (ec) return nullptr;
            // Connections made with the one replaced keep it alive (OpenSSL counts them).
            auto& entry = contexts[caFile];
            entry = {std::move(made), stamp};
            return entry.context.get();
        }

        std::unique_ptr<Connection> pooled(const std::string& key) {
            auto it = idle.find(key);
            if (it == idle.end()) return nullptr;
            auto& list = it->second;
            const auto oldest =
                Clock::now() - std::chrono::seconds(engine.limits.idleTimeoutSeconds);
            while (!list.empty()) {
                auto conn = std::move(list.back());
                list.pop_back();
                forgetIdle(1);
                error_code ignored;
                conn->socket().cancel(ignored);  // ends the wait of keep()
                if (conn->idleSince >= oldest) return conn;
            }
            return nullptr;
        }

        void keep(const std::string& key, std::unique_ptr<Connection> conn) {
            if (stopping) return;
            // At most the bound over all threads: with every place taken, the oldest of this
            // thread's goes instead, or this one when it has none.
            if (engine.idleNow.fetch_add(1) >= engine.bound) {
                --engine.idleNow;
                if (idleCount == 0) return;
                dropOldestIdle();
                ++engine.idleNow;
            }
            conn->idleSince = Clock::now();
            // A server that closes an idle connection, or sends on it unasked, makes it
            // readable: it is closed at once, so that its descriptor is not held.
            // A peeking receive rather than a wait, which asio pays for with a system call
            // to the poller each time.
            conn->socket().async_receive(asio::buffer(&conn->peeked, 1), tcp::socket::message_peek,
                                         [this, key, raw = conn.get()](error_code ec, std::size_t) {
                                             if (ec != asio::error::operation_aborted)
                                                 drop(key, raw);
                                         });
            idle[key].push_back(std::move(conn));
            ++idleCount;
        }

        // An idle connection, unless it has been taken meanwhile.
        void drop(const std::string& key, const Connection* which) {
            auto it = idle.find(key);
            if (it == idle.end()) return;
            forgetIdle(
                std::erase_if(it->second, [which](const auto& c) { return c.get() == which; }));
        }

        void dropOldestIdle() {
            std::vector<std::unique_ptr<Connection>>* from = nullptr;
            for (auto& [key, list] : idle) {
                if (!list.empty() &&
                    (!from || list.front()->idleSince < from->front()->idleSince)) {
                    from = &list;
                }
            }
            if (!from) return;
            from->erase(from->begin());
            forgetIdle(1);
        }

        std::optional<std::vector<tcp::endpoint>> resolved(const std::string& hostPort) {
            auto it = dns.find(hostPort);
            if (it == dns.end() || it->second.until < Clock::now()) return std::nullopt;
            return it->second.endpoints;
        }

        void remember(const std::string& hostPort, std::vector<tcp::endpoint> endpoints) {
            dns[hostPort] = {std::move(endpoints), Clock::now() + kDnsLifetime};
        }

        std::optional<asio::io_context> own;
        asio::io_context& io;
        Impl& engine;
        // Calls queued here and not yet done, wherever they are on their way. Every thread that
        // starts a call reads it: on a cache line of its own, apart from what this worker's
        // thread keeps writing.
        alignas(64) std::atomic<std::size_t> assigned{0};
        char apart[64 - sizeof(std::atomic<std::size_t>)] = {};
        bool stopping = false;
        std::function<void()> ended;  // of stop()
        std::unordered_set<Call*> running;
        std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;  // by origin
        std::size_t idleCount = 0;
        struct CaStamp {
            ino_t inode = 0;
            off_t size = 0;
            time_t seconds = 0;
            long nanoseconds = 0;
            bool operator==(const CaStamp&) const = default;
        };
        struct Trust {
            std::unique_ptr<ssl::context> context;
            CaStamp stamp;
        };
        std::map<std::string, Trust> contexts;  // by CA file
        struct Resolved {
            std::vector<tcp::endpoint> endpoints;
            Clock::time_point until;
        };
        std::map<std::string, Resolved> dns;  // by "host:port"
        asio::steady_timer pruner{io};
        asio::steady_timer silence{io};  // the sweep of running calls' deadlines
        bool sweeping = false;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::thread thread;
    };

    explicit Impl(Limits l)
        : limits(l), proxy(proxyFromEnvironment()), bound(std::max<std::size_t>(1, l.connections)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(1, l.threads); ++i)
            workers.push_back(std::make_unique<Worker>(*this));
    }

    Worker& leastBusy() {
        Worker* best = workers.front().get();
        std::size_t fewest = best->assigned.load(std::memory_order_relaxed);
        for (std::size_t i = 1; i < workers.size() && fewest > 0; ++i) {
            const std::size_t n = workers[i]->assigned.load(std::memory_order_relaxed);
            if (n < fewest) {
                fewest = n;
                best = workers[i].get();
            }
        }
        return *best;
    }

    void queue(TransferRequest request) {
        std::string caFile;
        if (const char* ca = std::getenv("QV_CA_FILE"); ca && *ca) caFile = ca;
        Worker& w = hosted && &hosted->engine == this ? *hosted : leastBusy();
        ++w.assigned;
        auto call = std::make_shared<Call>(w, std::move(request), std::move(caFile));
        // Admitted in a turn of its own also on the hosting thread: `done` never runs inside
        // start().
        asio::post(w.io, [&w, call = std::move(call)]() mutable { w.admit(std::move(call)); });
    }

    // The bound: a call takes a place before it opens and gives it back when it ends.
    bool takePlace() {
        std::size_t now = openNow.load();
        do {
            if (now >= bound) return false;
        } while (!openNow.compare_exchange_weak(now, now + 1));
        std::size_t seen = peak.load();
        while (now + 1 > seen && !peak.compare_exchange_weak(seen, now + 1)) {
        }
        return true;
    }

    // True with a place taken; false when `call` waits for one, behind those waiting already.
    bool enter(std::shared_ptr<Call>& call) {
        if (waitingCount.load() == 0 && takePlace()) return true;
        std::lock_guard lock(waitMutex);
        // Counted before the second try: a place given back meanwhile sees the waiter.
        ++waitingCount;
        if (waiting.empty() && takePlace()) {
            --waitingCount;
            return true;
        }
        waiting.push_back(std::move(call));
        return false;
    }

    // A call of `from` ended: its place goes to the first waiting call, which moves to
    // `from` unless that stops, as it holds the connection just freed. Every place given
    // back is handed on by its own leave(), so none stays free while calls wait.
    void leave(Worker& from) {
        --openNow;
        if (waitingCount.load() == 0) return;
        std::lock_guard lock(waitMutex);
        if (waiting.empty() || !takePlace()) return;
        auto next = std::move(waiting.front());
        waiting.pop_front();
        --waitingCount;
        if (!from.stopping && next->worker != &from) {
            --next->worker->assigned;
            ++from.assigned;
            next->worker = &from;
        }
        // Posted under the lock: a worker that stops takes it first, so the call is either
        // withdrawn or already on its way there, never lost.
        Worker& w = *next->worker;
        asio::post(w.io, [&w, next = std::move(next)]() mutable { w.openWaiting(next); });
    }

    std::vector<std::shared_ptr<Call>> withdrawWaiting(Worker& of) {
        std::vector<std::shared_ptr<Call>> mine;
        std::lock_guard lock(waitMutex);
        for (auto it = waiting.begin(); it != waiting.end();) {
            if ((*it)->worker != &of) {
                ++it;
                continue;
            }
            mine.push_back(std::move(*it));
            it = waiting.erase(it);
            --waitingCount;
        }
        return mine;
    }

    // The worker of the thread that hosts calls, if any.
    static inline thread_local Worker* hosted = nullptr;

    Limits limits;
    const std::optional<Proxy> proxy;  // for https calls, read when the engine is made
    const std::size_t bound;           // on open calls, and on idle connections
    std::atomic<std::size_t> openNow{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<std::size_t> idleNow{0};
    std::atomic<std::size_t> waitingCount{0};
    std::mutex waitMutex;
    std::deque<std::shared_ptr<Call>> waiting;  // for a place, in order
    // Made last and ended first: their threads use everything above.
    std::vector<std::unique_ptr<Worker>> workers;
};

struct ApiEngine::Host::Worker final : ApiEngine::Impl::Worker {
    using Impl::Worker::Worker;
};

ApiEngine::Host::Host(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

ApiEngine::Host::~Host() {
    if (Impl::hosted == worker_.get()) Impl::hosted = nullptr;
}

void ApiEngine::Host::end(std::function<void()> ended) {
    if (Impl::hosted == worker_.get()) Impl::hosted = nullptr;
    worker_->stop(ended ? std::move(ended) : [] {});
}

std::unique_ptr<ApiEngine::Host> ApiEngine::hostThisThread(boost::asio::io_context& io) {
    auto worker = std::make_unique<Host::Worker>(*impl_, io);
    Impl::hosted = worker.get();
    return std::unique_ptr<Host>(new Host(std::move(worker)));
}

ApiEngine::Limits ApiEngine::limitsFromEnvironment() {
    Limits l;
    l.connections = countFromEnvironment("QV_MAX_API_CONNECTIONS", l.connections);
    // One fewer than the processors this process may run on, at least one, at most four.
    l.threads = countFromEnvironment("QV_API_THREADS",
                                     std::clamp<std::size_t>(availableProcessors(), 2, 5) - 1);
    l.idleTimeoutSeconds = static_cast<long>(countFromEnvironment(
        "QV_API_IDLE_TIMEOUT", static_cast<std::size_t>(l.idleTimeoutSeconds)));
    return l;
}

ApiEngine& ApiEngine::shared() {
    // Never destroyed: its threads may still deliver results while the process exits.
    static ApiEngine* engine = new ApiEngine(limitsFromEnvironment());
    return *engine;
}

ApiEngine::ApiEngine(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}
ApiEngine::~ApiEngine() = default;

void ApiEngine::start(TransferRequest request) {
    impl_->queue(std::move(request));
}

std::size_t ApiEngine::peakOpen() const {
    return impl_->peak.load();
}

}  // namespace qv::api
