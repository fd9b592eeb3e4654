// The management API's own transport, driven directly: kept-alive connections, decoded
// bodies, the silence time-out, the bound on open calls, calls hosted by a thread of their
// caller's, TLS trust, the end of the engine and the failures of unusable targets.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "daemon/api/ApiEngine.h"
#include "tests/api/StandInProcess.h"

namespace qv::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// `bytes` compressed with zlib's window bits: 31 a gzip member, 15 a zlib stream, -15 raw
// deflate.
std::string compressed(const std::string& bytes, int windowBits) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        ADD_FAILURE() << "deflateInit2";
        return {};
    }
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text that decodes to more than one of the decoder's output chunks.
std::string longText() {
    std::string s;
    for (int i = 0; s.size() < 200 * 1024; ++i) {
        s += "{\"item\": " + std::to_string(i) + ", \"state\": \"cached\"}\n";
    }
    return s;
}

// A port on which nothing listens: bound for a moment, then closed.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Sets QV_CA_FILE (or unsets it, for nullopt) while it lives; the value before comes back.
class CaFileSetting {
  public:
    explicit CaFileSetting(const std::optional<std::string>& path) {
        if (const char* old = std::getenv("QV_CA_FILE")) saved_ = old;
        set(path);
    }
    ~CaFileSetting() { set(saved_); }
    CaFileSetting(const CaFileSetting&) = delete;
    CaFileSetting& operator=(const CaFileSetting&) = delete;

    static void set(const std::optional<std::string>& path) {
        if (path) {
            ::setenv("QV_CA_FILE", path->c_str(), 1);
        } else {
            ::unsetenv("QV_CA_FILE");
        }
    }

  private:
    std::optional<std::string> saved_;
};

// What the engine delivered to each call: the last result, how often `done` ran, on which
// thread and when.
struct Delivery {
    api::TransferResult result;
    int times = 0;
    std::thread::id thread;
    Clock::time_point at;
};

class Deliveries {
  public:
    // A request whose `done` records into the next slot; its index is calls.size() - 1.
    api::TransferRequest request(const std::string& url, const std::string& method = "GET") {
        std::lock_guard lock(mutex_);
        const std::size_t index = slots_.size();
        slots_.emplace_back();
        api::TransferRequest r;
        r.method = method;
        r.url = url;
        r.done = [this, index](api::TransferResult result) {
            std::lock_guard lock(mutex_);
            Delivery& d = slots_[index];
            ++d.times;
            d.result = std::move(result);
            d.thread = std::this_thread::get_id();
            d.at = Clock::now();
            changed_.notify_all();
        };
        return r;
    }

    // Until every call so far was delivered.
    bool waitAll(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& d : slots_) {
                if (d.times == 0) return false;
            }
            return true;
        });
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }
    Delivery operator[](std::size_t i) const {
        std::lock_guard lock(mutex_);
        return slots_.at(i);
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Delivery> slots_;  // stable while `done`s write into them
};

// An http proxy that answers CONNECT, as a school's may: it records each request head,
// answers `status`, and for 200 relays the bytes both ways until either side closes.
class TunnelProxy {
  public:
    explicit TunnelProxy(int status = 200) : status_(status) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~TunnelProxy() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (auto& t : relays_) t.join();
    }

    int port() const { return port_; }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

  private:
    void run() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            relays_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int client) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) {
            head += c;
        }
        {
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        // "CONNECT 127.0.0.1:PORT HTTP/1.1": the port is all a loopback target needs.
        const auto colon = head.find(':');
        const int port = colon == std::string::npos ? 0 : std::atoi(head.c_str() + colon + 1);
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool open = status_ == 200 && ::connect(server, reinterpret_cast<sockaddr*>(&address),
                                                      sizeof address) == 0;
        const std::string answer = open ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                        : "HTTP/1.1 " + std::to_string(status_) +
                                              " Forbidden\r\nContent-Length: 0\r\n\r\n";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        if (open) relay(client, server);
        ::close(server);
        ::close(client);
    }

    static void relay(int a, int b) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[16384];
        for (;;) {
            if (::poll(fds, 2, 10000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
    }

    const int status_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<std::thread> relays_;  // the accepting thread's, joined after it
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

// Sets the proxy variables of the environment while it lives (the engine reads them when
// it is made); unset before and after.
class ProxySetting {
  public:
    ProxySetting(const std::string& proxy, const std::string& bypass) {
        ::setenv("https_proxy", proxy.c_str(), 1);
        if (!bypass.empty()) ::setenv("no_proxy", bypass.c_str(), 1);
    }
    ~ProxySetting() {
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
    }
};

// The stand-in, trusted through QV_CA_FILE, and the calls' deliveries. Engines are made in
// the tests, after these, so that they end first.
class ApiEngineTest : public ::testing::Test {
  protected:
    std::string url(const std::string& path) const { return api_.baseUrl() + path; }

    // Starts one call and waits for it; fails the test when it is not delivered exactly once.
    api::TransferResult call(api::ApiEngine& engine, api::TransferRequest request) {
        const std::size_t index = calls_.size() - 1;
        engine.start(std::move(request));
        EXPECT_TRUE(calls_.waitAll()) << "call " << index << " was never delivered";
        const Delivery d = calls_[index];
        EXPECT_EQ(d.times, 1) << "call " << index;
        return d.result;
    }
    api::TransferResult get(api::ApiEngine& engine, const std::string& path) {
        return call(engine, calls_.request(url(path)));
    }

    // The number of the connection that carried each recorded request to `path`.
    std::vector<int> connectionsOf(const std::string& path) const {
        std::vector<int> out;
        for (const auto& r : api_.requests()) {
            if (r["path"] == path) out.push_back(r["connection"].get<int>());
        }
        return out;
    }

    ApiStandIn api_;
    CaFileSetting ca_{api_.caFile()};
    Deliveries calls_;
};

// ---- Kept-alive connections

// Calls one after another, of any method, go over one connection; an answer to a HEAD
// announces a length it does not send, which must not confuse the next answer.
TEST_F(ApiEngineTest, CallsOneAfterAnotherShareOneKeptAliveConnection) {
    api_.setRoutes(json::array({{{"path", "/thing"}, {"body", "hello"}}}));
    api::ApiEngine engine({.connections = 4, .threads = 1});
    const char* const methods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "GET"};
    for (const std::string method : methods) {
        auto request = calls_.request(url("thing"), method);
        if (method == "POST" || method == "PUT") request.body = "a=1";
        const auto result = call(engine, std::move(request));
        EXPECT_EQ(result.curlCode, CURLE_OK) << method << ": " << result.errorText;
        EXPECT_EQ(result.status, 200) << method;
        EXPECT_EQ(result.body, method == "HEAD" ? "" : "hello") << method;
    }
    const auto requests = api_.requests();
    ASSERT_EQ(requests.size(), std::size(methods));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]["method"], methods[i]);
        EXPECT_EQ(requests[i]["connection"], requests[0]["connection"]) << methods[i];
    }
    EXPECT_EQ(bodyBytes(requests[1]), "a=1");
    EXPECT_EQ(bodyBytes(requests[3]), "a=1");
}

// A server that says it closes the connection is believed: the next call takes a new one
// (and keeps that).
TEST_F(ApiEngineTest, AnswerWithConnectionCloseMakesTheNextCallTakeANewConnection) {
    api_.setRoutes(json::array(
        {{{"path", "/closing"}, {"headers", {{"Connection", "close"}}}, {"body", "bye"}}}));
    api::ApiEngine engine({.connections = 4, .threads = 1});
    for (const std::string path : {"a", "closing", "b", "c"}) {
        const auto result = get(engine, path);
        EXPECT_EQ(result.curlCode, CURLE_OK) << path << ": " << result.errorText;
        EXPECT_EQ(result.status, 200) << path;
    }
    EXPECT_EQ(get(engine, "closing").body, "bye");
    const int a = connectionsOf("/a").at(0), closing = connectionsOf("/closing").at(0);
    const int b = connectionsOf("/b").at(0), c = connectionsOf("/c").at(0);
    EXPECT_EQ(closing, a);
    EXPECT_NE(b, closing);
    EXPECT_EQ(c, b);
}

// A kept-alive connection that the server closed before answering is replaced, for a POST
// too, once; a call on a new connection that gets no answer is not sent again unless it is
// idempotent.
TEST_F(ApiEngineTest, AKeptAliveConnectionFoundDeadIsReplacedOnceEvenForAPost) {
    api::ApiEngine engine({.connections = 4, .threads = 1});
    // Every second request on a connection is dropped unanswered.
    api_.setRoutes(json::array({{{"reused", true}, {"drop", true}}}));
    for (int i = 0; i < 2; ++i) {
        auto request = calls_.request(url("p"), "POST");
        request.body = "x=1";
        const auto result = call(engine, std::move(request));
        EXPECT_EQ(result.curlCode, CURLE_OK) << i << ": " << result.errorText;
        EXPECT_EQ(result.status, 200) << i;
    }
    auto requests = api_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1]["connection"], requests[0]["connection"]);
    EXPECT_NE(requests[2]["connection"], requests[1]["connection"]);
    for (const auto& r : requests) EXPECT_EQ(bodyBytes(r), "x=1");

    // Now every request is dropped: the kept-alive one, then the one on a new connection,
    // and then the POST fails.
    api_.setRoutes(json::array({{{"drop", true}}}));
    api_.clearRequests();
    auto request = calls_.request(url("p"), "POST");
    request.body = "x=1";
    const auto failed = call(engine, std::move(request));
    EXPECT_EQ(failed.curlCode, CURLE_GOT_NOTHING) << failed.errorText;
    EXPECT_FALSE(failed.errorText.empty());
    requests = api_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1]["connection"], requests[0]["connection"]);
}

// A connection idle for longer than the silence time-out may have been given up by the
// server: it is not used again.
TEST_F(ApiEngineTest, AConnectionIdleLongerThanTheTimeOutIsNotReused) {
    api::ApiEngine engine({.connections = 4, .threads = 1, .idleTimeoutSeconds = 1});
    EXPECT_EQ(get(engine, "first").curlCode, CURLE_OK);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(get(engine, "second").curlCode, CURLE_OK);
    EXPECT_EQ(get(engine, "third").curlCode, CURLE_OK);
    EXPECT_NE(connectionsOf("/second").at(0), connectionsOf("/first").at(0));
    EXPECT_EQ(connectionsOf("/third").at(0), connectionsOf("/second").at(0));
}

// ---- Content encodings

TEST_F(ApiEngineTest, EncodedAnswersAreDecodedToTheOriginalBody) {
    const std::string original = longText();
    struct Case {
        std::string name;
        std::string encoding;  // the Content-Encoding header
        std::string bytes;     // as sent
    };
    const Case cases[] = {
        {"gzip", "gzip", compressed(original, 31)},
        {"x-gzip", "x-gzip", compressed(original, 31)},
        {"upper-case name", "GZIP", compressed(original, 31)},
        {"zlib-wrapped deflate", "deflate", compressed(original, 15)},
        {"raw deflate", "deflate", compressed(original, -15)},
        {"deflate, then gzip", "deflate, gzip", compressed(compressed(original, 15), 31)},
        {"identity", "identity", original},
    };
    json routes = json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        routes.push_back({{"path", "/encoded/" + std::to_string(i)},
                          {"contentType", "application/octet-stream"},
                          {"headers", {{"Content-Encoding", cases[i].encoding}}},
                          {"bodyBase64", base64(cases[i].bytes)}});
    }
    api_.setRoutes(routes);
    api::ApiEngine engine({.connections = 4, .threads = 1});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_TRUE(c.encoding == "identity" || c.bytes != original) << c.name;
        for (const bool decode : {true, false}) {
            api_.clearRequests();
            auto request = calls_.request(url("encoded/" + std::to_string(i)));
            request.decodeContent = decode;
            const auto result = call(engine, std::move(request));
            EXPECT_EQ(result.curlCode, CURLE_OK) << c.name << ": " << result.errorText;
            EXPECT_EQ(result.status, 200) << c.name;
            // Without decoding, the body stays as it was sent.
            EXPECT_TRUE(result.body == (decode ? original : c.bytes))
                << c.name << (decode ? " decoded" : " as sent") << ": " << result.body.size()
                << " bytes";
            const auto requests = api_.requests();
            ASSERT_EQ(requests.size(), 1u) << c.name;
            const json& headers = requests[0]["headers"];
            if (decode) {
                const std::string offered = headers.value("accept-encoding", "");
                EXPECT_NE(offered.find("gzip"), std::string::npos) << offered;
                EXPECT_NE(offered.find("deflate"), std::string::npos) << offered;
            } else {
                // What could not be decoded is not offered.
                EXPECT_FALSE(headers.contains("accept-encoding")) << c.name;
            }
        }
    }
}

TEST_F(ApiEngineTest, AnswerThatDoesNotDecodeFailsWithBadContentEncoding) {
    const std::string original = longText();
    const std::string gzip = compressed(original, 31);
    struct Case {
        std::string name;
        std::string encoding;
        std::string bytes;
    };
    const Case cases[] = {
        {"an encoding not offered", "br", std::string("\x1b\x03\x00\xf8\xa5\x0f", 6)},
        {"one of two not offered", "gzip, br", gzip},
        {"gzip that is not", "gzip", "plain text, not gzip"},
        {"gzip cut short", "gzip", gzip.substr(0, gzip.size() / 2)},
        {"deflate that is not", "deflate", "plain text, not deflate"},
    };
    json routes = json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        routes.push_back({{"path", "/bad/" + std::to_string(i)},
                          {"headers", {{"Content-Encoding", cases[i].encoding}}},
                          {"bodyBase64", base64(cases[i].bytes)}});
    }
    api_.setRoutes(routes);
    api::ApiEngine engine({.connections = 4, .threads = 1});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto request = calls_.request(url("bad/" + std::to_string(i)));
        request.decodeContent = true;
        const auto result = call(engine, std::move(request));
        EXPECT_EQ(result.curlCode, CURLE_BAD_CONTENT_ENCODING) << cases[i].name;
        EXPECT_FALSE(result.errorText.empty()) << cases[i].name;
        EXPECT_TRUE(result.body.empty()) << cases[i].name;
    }
    // The connection stays usable: the answer itself was complete.
    EXPECT_EQ(get(engine, "after").curlCode, CURLE_OK);
    EXPECT_EQ(connectionsOf("/after").at(0), connectionsOf("/bad/0").at(0));
}

// An answer without a body has nothing to decode, whatever encoding it names: a HEAD's
// answer names the one its GET would have, as may a 204.
TEST_F(ApiEngineTest, AnswerWithoutABodyIsNotDecoded) {
    const std::string gzip = compressed(longText(), 31);
    api_.setRoutes(json::array({
        {{"path", "/head"},
         {"headers", {{"Content-Encoding", "gzip"}}},
         {"bodyBase64", base64(gzip)}},
        {{"path", "/empty"},
         {"status", 204},
         {"headers", {{"Content-Encoding", "gzip"}}},
         {"body", ""}},
    }));
    api::ApiEngine engine({.connections = 4, .threads = 1});
    struct Case {
        std::string method, path;
        long status;
    };
    for (const Case& c : {Case{"HEAD", "head", 200}, Case{"GET", "empty", 204}}) {
        auto request = calls_.request(url(c.path), c.method);
        request.decodeContent = true;
        const auto result = call(engine, std::move(request));
        EXPECT_EQ(result.curlCode, CURLE_OK)
            << c.method << " " << c.path << ": " << result.errorText;
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.body.empty());
    }
}

// ---- The silence time-out

// Silence ends a call about a time-out after the last byte, whether the server never
// answers or stops partway; a timed-out call is not sent again.
TEST_F(ApiEngineTest, SilenceEndsACallAfterTheTimeOut) {
    api_.setRoutes(json::array({
        {{"path", "/hang"}, {"hang", true}},
        // One 1 KiB chunk, then three seconds of silence before the second.
        {{"path", "/stalls"}, {"chunkDelay", 3}, {"body", std::string(2048, 's')}},
    }));
    api::ApiEngine engine({.connections = 4, .threads = 1, .idleTimeoutSeconds = 1});
    for (const std::string path : {"hang", "stalls"}) {
        // On a kept-alive connection, so that the time counts from the request alone, not
        // from a handshake with a busy stand-in.
        ASSERT_EQ(get(engine, "warm").curlCode, CURLE_OK);
        const auto started = Clock::now();
        const auto result = get(engine, path);
        const double took = secondsSince(started);
        EXPECT_EQ(result.curlCode, CURLE_OPERATION_TIMEDOUT) << path << ": " << result.errorText;
        EXPECT_FALSE(result.errorText.empty());
        EXPECT_GE(took, 0.9) << path;
        EXPECT_LE(took, 1.7) << path;
        EXPECT_EQ(connectionsOf("/" + path).size(), 1u) << path;
        EXPECT_EQ(connectionsOf("/" + path), std::vector<int>{connectionsOf("/warm").back()})
            << path << " did not go out on the kept-alive connection";
    }
}

// The time-out is of silence, not of the whole call: a slow answer that keeps moving is
// received whole, however long it takes, beside one that is given up.
TEST_F(ApiEngineTest, AnAnswerThatKeepsMovingOutlastsTheTimeOut) {
    const std::string body(8 * 1024, 'm');
    api_.setRoutes(json::array({
        {{"path", "/hang"}, {"hang", true}},
        {{"path", "/moving"}, {"chunkDelay", 0.3}, {"body", body}},
    }));
    api::ApiEngine engine({.connections = 4, .threads = 1, .idleTimeoutSeconds = 1});
    const auto started = Clock::now();
    engine.start(calls_.request(url("moving")));
    engine.start(calls_.request(url("hang")));
    ASSERT_TRUE(calls_.waitAll());
    const Delivery moving = calls_[0], hang = calls_[1];
    EXPECT_EQ(moving.result.curlCode, CURLE_OK) << moving.result.errorText;
    EXPECT_EQ(moving.result.body, body);
    // Eight chunks 0.3 s apart: far longer than the time-out in all.
    EXPECT_GE(std::chrono::duration<double>(moving.at - started).count(), 2.0);
    EXPECT_EQ(hang.result.curlCode, CURLE_OPERATION_TIMEDOUT) << hang.result.errorText;
    EXPECT_LT(hang.at, moving.at);
}

// ---- The bound on open calls

// More calls than the bound: never more open than it allows, all of it in use, all calls
// answered, on every thread; waiting calls take the connections of finished ones.
TEST_F(ApiEngineTest, CallsBeyondTheBoundWaitAndAllSucceed) {
    api_.setRoutes(json::array({{{"path", "/slow"}, {"delay", 0.3}, {"body", "done"}}}));
    api::ApiEngine engine({.connections = 5, .threads = 3});
    constexpr int kCalls = 15;
    for (int i = 0; i < kCalls; ++i) engine.start(calls_.request(url("slow")));
    ASSERT_TRUE(calls_.waitAll());
    std::set<std::thread::id> threads;
    for (int i = 0; i < kCalls; ++i) {
        const Delivery d = calls_[i];
        EXPECT_EQ(d.times, 1) << i;
        EXPECT_EQ(d.result.curlCode, CURLE_OK) << i << ": " << d.result.errorText;
        EXPECT_EQ(d.result.body, "done") << i;
        threads.insert(d.thread);
    }
    EXPECT_EQ(engine.peakOpen(), 5u);
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_NE(threads.count(std::this_thread::get_id()), 1u);
    const auto connections = connectionsOf("/slow");
    EXPECT_EQ(connections.size(), static_cast<std::size_t>(kCalls));
    EXPECT_LE(std::set<int>(connections.begin(), connections.end()).size(), 5u);
}

// Waiting calls are let through in the order they came.
TEST_F(ApiEngineTest, WaitingCallsRunInTheOrderTheyCame) {
    api_.setRoutes(json::array({{{"prefix", "/order/"}, {"delay", 0.05}}}));
    api::ApiEngine engine({.connections = 1, .threads = 1});
    constexpr int kCalls = 8;
    for (int i = 0; i < kCalls; ++i)
        engine.start(calls_.request(url("order/" + std::to_string(i))));
    ASSERT_TRUE(calls_.waitAll());
    EXPECT_EQ(engine.peakOpen(), 1u);
    const auto requests = api_.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(requests[i]["path"], "/order/" + std::to_string(i));
        EXPECT_EQ(requests[i]["connection"], requests[0]["connection"]);
        EXPECT_LE(calls_[i].at, calls_[std::min(i + 1, kCalls - 1)].at);
    }
}

// ---- Calls hosted by a thread of the caller's

// A thread that runs an I/O context of its own and hosts the engine's calls, as a content
// server's worker does.
class HostThread {
  public:
    explicit HostThread(api::ApiEngine& engine) {
        std::promise<void> hosting;
        thread_ = std::thread([&] {
            host_ = engine.hostThisThread(io_);
            hosting.set_value();
            io_.run();
        });
        hosting.get_future().wait();
    }
    ~HostThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    std::thread::id id() const { return thread_.get_id(); }

    // Runs `f` on the hosting thread and waits for it.
    void run(std::function<void()> f) {
        std::promise<void> ran;
        boost::asio::post(io_, [&] {
            f();
            ran.set_value();
        });
        ran.get_future().wait();
    }

    // Ends the host, in the same turn as `first`; answers whether `ended` came within
    // `timeout`.
    bool end(std::chrono::milliseconds timeout, std::function<void()> first = {}) {
        auto ended = std::make_shared<std::promise<void>>();
        auto future = ended->get_future();
        run([&] {
            if (first) first();
            host_->end([ended] { ended->set_value(); });
        });
        return future.wait_for(timeout) == std::future_status::ready;
    }

  private:
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
        io_.get_executor()};
    std::unique_ptr<api::ApiEngine::Host> host_;
    std::thread thread_;
};

// Calls started on a hosting thread run and are delivered there; those of other threads go
// to the network threads. One bound covers both, and every call is answered once.
TEST_F(ApiEngineTest, CallsStartedOnAHostingThreadRunThereWithinTheOneBound) {
    api_.setRoutes(json::array({{{"path", "/thing"}, {"body", "hello"}},
                                {{"path", "/slow"}, {"delay", 0.2}, {"body", "done"}}}));
    {
        SCOPED_TRACE("room for all");
        api::ApiEngine engine({.connections = 8, .threads = 2});
        HostThread host(engine);
        host.run([&] {
            for (int i = 0; i < 3; ++i) engine.start(calls_.request(url("thing")));
        });
        for (int i = 0; i < 3; ++i) engine.start(calls_.request(url("thing")));
        ASSERT_TRUE(calls_.waitAll());
        for (int i = 0; i < 6; ++i) {
            const Delivery d = calls_[i];
            EXPECT_EQ(d.times, 1) << i;
            EXPECT_EQ(d.result.body, "hello") << i << ": " << d.result.errorText;
            EXPECT_EQ(d.thread == host.id(), i < 3) << i;
            EXPECT_NE(d.thread, std::this_thread::get_id()) << i;
        }
        EXPECT_TRUE(host.end(5s));
    }
    {
        SCOPED_TRACE("more calls than places");
        Deliveries calls;
        api::ApiEngine engine({.connections = 3, .threads = 1});
        HostThread host(engine), other(engine);
        constexpr int kEach = 6;
        host.run([&] {
            for (int i = 0; i < kEach; ++i) engine.start(calls.request(url("slow")));
        });
        other.run([&] {
            for (int i = 0; i < kEach; ++i) engine.start(calls.request(url("slow")));
        });
        for (int i = 0; i < kEach; ++i) engine.start(calls.request(url("slow")));
        ASSERT_TRUE(calls.waitAll());
        for (int i = 0; i < 3 * kEach; ++i) {
            const Delivery d = calls[i];
            EXPECT_EQ(d.times, 1) << i;
            EXPECT_EQ(d.result.body, "done") << i << ": " << d.result.errorText;
        }
        EXPECT_EQ(engine.peakOpen(), 3u);
        EXPECT_TRUE(host.end(5s));
        EXPECT_TRUE(other.end(5s));
    }
}

// Ending a host ends its calls at the server, those waiting for a place and one started just
// before, each once as cancelled, before `ended` runs, while the calls of other threads go on
// and take the places freed; its thread's next calls go to the network threads.
TEST_F(ApiEngineTest, EndingAHostEndsItsCallsOnceAndFreesTheirPlaces) {
    api_.setRoutes(json::array(
        {{{"path", "/hang"}, {"hang", true}}, {{"path", "/thing"}, {"body", "hello"}}}));
    Deliveries others;
    api::ApiEngine engine({.connections = 3, .threads = 1});
    HostThread host(engine), other(engine);
    // Each start is admitted in a turn of the hosting thread's own: a second run() waits
    // for it, so that the calls queue in this order.
    auto startOn = [&](HostThread& t, Deliveries& d, const char* path, int n) {
        t.run([&] {
            for (int i = 0; i < n; ++i) engine.start(d.request(url(path)));
        });
        t.run([] {});
    };
    startOn(other, others, "hang", 2);
    startOn(host, calls_, "hang", 1);  // the last place
    startOn(other, others, "thing", 1);
    startOn(host, calls_, "hang", 2);
    const auto deadline = Clock::now() + 10s;
    while (api_.requests().size() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(api_.requests().size(), 3u);

    // Admitted after the end, in a turn of its own.
    ASSERT_TRUE(host.end(5s, [&] { engine.start(calls_.request(url("thing"))); }))
        << "the host's calls were not ended";
    ASSERT_TRUE(calls_.waitAll(0ms)) << "a call was not delivered before the host ended";
    for (int i = 0; i < 4; ++i) {
        const Delivery d = calls_[i];
        EXPECT_EQ(d.times, 1) << i;
        EXPECT_EQ(d.result.curlCode, CURLE_ABORTED_BY_CALLBACK) << i << ": " << d.result.errorText;
        EXPECT_EQ(d.thread, host.id()) << i;
    }
    // The waiting call of the other thread took the place of the one ended at the server.
    const auto until = Clock::now() + 10s;
    while (others[2].times == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(others[2].result.body, "hello") << others[2].result.errorText;
    EXPECT_EQ(others[0].times + others[1].times, 0);

    host.run([&] { engine.start(calls_.request(url("thing"))); });
    ASSERT_TRUE(calls_.waitAll());
    EXPECT_EQ(calls_[4].result.body, "hello") << calls_[4].result.errorText;
    EXPECT_NE(calls_[4].thread, host.id());
    EXPECT_TRUE(other.end(5s));
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(calls_[i].times, 1) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(others[i].times, 1) << i;
}

// ---- TLS trust

// The peer and its name are verified against QV_CA_FILE as it is when each call starts,
// never against what an earlier call trusted.
TEST_F(ApiEngineTest, TrustComesFromTheCaFileOfEachCall) {
    qvtest::TempDir folder;
    const std::string notPem = folder.writeFile("not-a-ca.pem", "not a certificate\n");
    const std::string port = std::to_string(std::stoi(api_.baseUrl().substr(18)));
    struct Case {
        std::string name;
        std::optional<std::string> caFile;  // nullopt: unset, the system's roots
        std::string host;
        int code;
    };
    const Case cases[] = {
        {"its CA", api_.caFile(), "127.0.0.1", CURLE_OK},
        {"a CA that did not sign", api_.otherCaFile(), "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
        {"a CA file that does not exist", folder / "missing.pem", "127.0.0.1",
         CURLE_SSL_CACERT_BADFILE},
        {"a CA file without certificates", notPem, "127.0.0.1", CURLE_SSL_CACERT_BADFILE},
        {"the system's roots", std::nullopt, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION},
        {"its CA, by a name in the certificate", api_.caFile(), "localhost", CURLE_OK},
        {"its CA, by a name not in it", api_.caFile(), "127.1", CURLE_PEER_FAILED_VERIFICATION},
        {"its CA again", api_.caFile(), "127.0.0.1", CURLE_OK},
    };
    api::ApiEngine engine({.connections = 4, .threads = 1});
    std::size_t answered = 0;
    for (const auto& c : cases) {
        CaFileSetting::set(c.caFile);
        const auto result =
            call(engine, calls_.request("https://" + c.host + ":" + port + "/" + c.host));
        EXPECT_EQ(result.curlCode, c.code) << c.name << ": " << result.errorText;
        if (c.code == CURLE_OK) {
            ++answered;
            EXPECT_EQ(result.status, 200) << c.name;
        } else {
            EXPECT_EQ(result.status, 0) << c.name;
            EXPECT_FALSE(result.errorText.empty()) << c.name;
        }
    }
    // Nothing reached the server over an untrusted connection; the trusted one was kept.
    EXPECT_EQ(api_.requests().size(), answered);
    const auto direct = connectionsOf("/127.0.0.1");
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(direct[1], direct[0]);
}

// An administrator who replaces the CA file (a new private CA for the API) is heard at the
// next connection, without a restart; kept connections stay as they were verified.
TEST_F(ApiEngineTest, AReplacedCaFileTakesEffectWithTheNextConnection) {
    const auto pem = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    qvtest::TempDir folder;
    const std::string trusted = folder.writeFile("ca.pem", pem(api_.caFile()));
    const auto replace = [&](const std::string& content) {
        // Whole, by rename, as configuration tools write.
        const std::string next = folder.writeFile("ca.pem.new", content);
        ASSERT_EQ(std::rename(next.c_str(), trusted.c_str()), 0);
    };
    CaFileSetting::set(trusted);
    // Every answer ends its connection, so that each call makes a new one.
    api_.setRoutes(json::array({{{"prefix", "/"}, {"headers", {{"Connection", "close"}}}}}));
    api::ApiEngine engine({.connections = 4, .threads = 1});
    EXPECT_EQ(get(engine, "before").curlCode, CURLE_OK);
    replace(pem(api_.otherCaFile()));
    EXPECT_EQ(get(engine, "untrusted").curlCode, CURLE_PEER_FAILED_VERIFICATION);
    replace(pem(api_.caFile()));
    EXPECT_EQ(get(engine, "after").curlCode, CURLE_OK);
    EXPECT_TRUE(connectionsOf("/untrusted").empty());
    EXPECT_EQ(connectionsOf("/after").size(), 1u);
}

// A CA file is for TLS: a plain-http call does not need one that loads.
TEST_F(ApiEngineTest, PlainHttpCallsNeedNoCaFile) {
    ContentStore store;
    qvtest::writeFile(store.root() + "/file.txt", "plain");
    qvtest::TempDir folder;
    CaFileSetting missing(folder / "missing.pem");
    api::ApiEngine engine({.connections = 4, .threads = 1});
    const auto result = call(engine, calls_.request(store.url("file.txt")));
    EXPECT_EQ(result.curlCode, CURLE_OK) << result.errorText;
    EXPECT_EQ(result.body, "plain");
}

// ---- The end of the engine

// Calls open at the server and calls waiting for a place all end, each once, with the
// cancellation code, and the engine does not wait for the server to answer.
TEST_F(ApiEngineTest, DestroyingTheEngineEndsOpenAndWaitingCallsOnce) {
    api_.setRoutes(json::array({{{"path", "/hang"}, {"hang", true}}}));
    for (const bool atTheServer : {true, false}) {
        SCOPED_TRACE(atTheServer ? "calls at the server" : "calls just started");
        Deliveries calls;
        api_.clearRequests();
        auto engine = std::make_unique<api::ApiEngine>(
            api::ApiEngine::Limits{.connections = 2, .threads = 2});
        constexpr int kCalls = 6;
        for (int i = 0; i < kCalls; ++i) engine->start(calls.request(url("hang")));
        if (atTheServer) {
            const auto deadline = Clock::now() + 10s;
            while (api_.requests().size() < 2 && Clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(api_.requests().size(), 2u);
        }
        const auto started = Clock::now();
        engine.reset();
        EXPECT_LT(secondsSince(started), 2.0);
        ASSERT_TRUE(calls.waitAll(0ms)) << "a call was not delivered by the end of the engine";
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < kCalls; ++i) {
            const Delivery d = calls[i];
            EXPECT_EQ(d.times, 1) << i;
            EXPECT_EQ(d.result.curlCode, CURLE_ABORTED_BY_CALLBACK)
                << i << ": " << d.result.errorText;
            EXPECT_FALSE(d.result.errorText.empty()) << i;
        }
    }
}

// ---- Unusable targets

TEST_F(ApiEngineTest, UnusableTargetsFailWithTheirCurlCodes) {
    const std::string closed = std::to_string(closedPort());
    struct Case {
        std::string url;
        int code;
    };
    const Case cases[] = {
        {"https://127.0.0.1:" + closed + "/x", CURLE_COULDNT_CONNECT},
        {"http://127.0.0.1:" + closed + "/x", CURLE_COULDNT_CONNECT},
        {"https://no-such-host.invalid/x", CURLE_COULDNT_RESOLVE_HOST},
        {"", CURLE_URL_MALFORMAT},
        {"not a url", CURLE_URL_MALFORMAT},
        {"https:///no-host", CURLE_URL_MALFORMAT},
        {"https://127.0.0.1:99999/x", CURLE_URL_MALFORMAT},
        {"ftp://127.0.0.1/x", CURLE_UNSUPPORTED_PROTOCOL},
        {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
    };
    api::ApiEngine engine({.connections = 4, .threads = 2});
    for (const auto& c : cases) engine.start(calls_.request(c.url));
    ASSERT_TRUE(calls_.waitAll());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Delivery d = calls_[i];
        EXPECT_EQ(d.times, 1) << cases[i].url;
        EXPECT_EQ(d.result.curlCode, cases[i].code) << cases[i].url << ": " << d.result.errorText;
        EXPECT_EQ(d.result.status, 0) << cases[i].url;
        EXPECT_FALSE(d.result.errorText.empty()) << cases[i].url;
    }
    // Failed calls give their places back.
    EXPECT_EQ(get(engine, "after").curlCode, CURLE_OK);
}

// ---- The proxy of the environment

// https calls go through the proxy of https_proxy, in a tunnel whose TLS is the stand-in's
// own, with the proxy's credentials; later calls reuse the tunnel. Hosts of no_proxy, and
// plain http, are reached directly.
TEST_F(ApiEngineTest, HttpsCallsTunnelThroughTheProxyOfTheEnvironment) {
    TunnelProxy proxy;
    const std::string standInPort = api_.baseUrl().substr(api_.baseUrl().rfind(':') + 1);
    {
        ProxySetting setting("http://school:s%40cret@127.0.0.1:" + std::to_string(proxy.port()),
                             "");
        api::ApiEngine engine({.connections = 4, .threads = 1});
        for (const std::string path : {"one", "two"}) {
            const auto result = get(engine, path);
            EXPECT_EQ(result.curlCode, CURLE_OK) << result.errorText;
            EXPECT_EQ(result.status, 200);
        }
    }
    ASSERT_EQ(proxy.heads().size(), 1u);
    const std::string head = proxy.heads()[0];
    EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:" + standInPort.substr(0, standInPort.size() - 1) +
                             " HTTP/1.1\r\n",
                         0),
              0u)
        << head;
    EXPECT_NE(head.find("Proxy-Authorization: Basic " + base64("school:s@cret") + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(connectionsOf("/one"), connectionsOf("/two"));

    for (const std::string bypass : {"127.0.0.1", "*", "localhost,127.0.0.1"}) {
        ProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()), bypass);
        api::ApiEngine engine({.connections = 4, .threads = 1});
        EXPECT_EQ(get(engine, "direct").curlCode, CURLE_OK) << bypass;
    }
    ContentStore store;
    {
        ProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()), "");
        api::ApiEngine engine({.connections = 4, .threads = 1});
        EXPECT_EQ(call(engine, calls_.request(store.url("plain"))).curlCode, CURLE_OK);
    }
    EXPECT_EQ(proxy.heads().size(), 1u) << "a direct call went through the proxy";
}

// A proxy that refuses the tunnel, or cannot be reached, fails the call; nothing reaches
// the API past it.
TEST_F(ApiEngineTest, AProxyThatRefusesOrIsAwayFailsTheCall) {
    TunnelProxy refusing(403);
    const std::string proxies[] = {"127.0.0.1:" + std::to_string(refusing.port()),
                                   "127.0.0.1:" + std::to_string(closedPort())};
    for (const auto& proxy : proxies) {
        ProxySetting setting(proxy, "");
        api::ApiEngine engine({.connections = 4, .threads = 1});
        const auto result = get(engine, "blocked");
        EXPECT_EQ(result.curlCode, CURLE_COULDNT_CONNECT) << proxy << ": " << result.errorText;
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(refusing.heads().size(), 1u);
    EXPECT_TRUE(connectionsOf("/blocked").empty());
}

// QV_API_THREADS when it is a positive number, else the default from the affinity mask.
TEST(ApiEngineLimits, ThreadCountComesFromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        bool useDefault;
        std::size_t threads;
    };
    const Case cases[] = {{"3", false, 3}, {"1", false, 1}, {nullptr, true, 0},
                          {"0", true, 0},  {"x", true, 0},  {"2x", true, 0}};
    ::unsetenv("QV_API_THREADS");
    const std::size_t byDefault = api::ApiEngine::limitsFromEnvironment().threads;
    EXPECT_GE(byDefault, 1u);
    EXPECT_LE(byDefault, 4u);
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("QV_API_THREADS", c.value, 1);
        } else {
            ::unsetenv("QV_API_THREADS");
        }
        EXPECT_EQ(api::ApiEngine::limitsFromEnvironment().threads,
                  c.useDefault ? byDefault : c.threads)
            << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("QV_API_THREADS");
}

}  // namespace
}  // namespace qv::test
