/*
 * Checks the metrics text and the HTTP endpoint that serves it. Counters gather in a QVMetrics
 * through its count calls, momentary figures arrive as a QVCacheFigures, and render() puts both
 * into one text that sample() reads back by series name. In the endpoint tests the server gets its
 * figures from one callback and its port from another, and the tests call apply() after each
 * change of the port to make it open, move or close.
 */
#include "daemon/status/QVMetricsServer.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/server/HttpTestClient.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The value of one series ("name{labels}") in an exposition text; nullopt when absent.
std::optional<double> sample(const std::string& text, const std::string& series) {
    // The added space keeps a name from matching a longer one that starts the same way. A match
    // counts only at the start of a line: in "# TYPE qv_status_code gauge" the name follows a
    // space, so the search moves past it and goes on.
    std::size_t at = 0;
    while ((at = text.find(series + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
        at += series.size();
    }
    return std::nullopt;
}

TEST(Metrics, CountersAndFiguresRender) {
    QVMetrics m;
    m.countAnswer(200);
    m.countAnswer(200);
    m.countAnswer(206);
    m.countAnswer(404);
    m.countAnswer(999);  // no such status: counted apart, not out of bounds
    m.countBytesServed(1000);
    m.countBytesServed(24);
    m.countDownloadFinished();
    m.countDownloadFailed();
    m.countDownloadFailed();
    QVCacheFigures figures;
    figures.itemsByStatus = {{"success", 3}, {"fail", 1}};
    figures.bytesCached = 123456;
    figures.downloadsUnderWay = 2;
    std::string text = m.render(figures);

    // Repeated calls add up: two answers of 200 give 2, and 1000 + 24 bytes give 1024. Token
    // validations were never counted, yet their series is present with 0, unlike an HTTP status
    // that was never answered.
    const std::pair<const char*, double> expected[] = {
        {"qv_http_requests_total{status=\"200\"}", 2},
        {"qv_http_requests_total{status=\"206\"}", 1},
        {"qv_http_requests_total{status=\"404\"}", 1},
        {"qv_http_requests_total{status=\"other\"}", 1},
        {"qv_http_sent_bytes_total", 1024},
        {"qv_downloads_total{result=\"finished\"}", 1},
        {"qv_downloads_total{result=\"failed\"}", 2},
        {"qv_downloads_in_progress", 2},
        {"qv_cache_items{status=\"success\"}", 3},
        {"qv_cache_items{status=\"fail\"}", 1},
        {"qv_cache_bytes", 123456},
        {"qv_token_validations_total{outcome=\"valid\"}", 0},
    };
    // A missing series yields nullopt, which is unequal to any number, so absence fails here just
    // as a wrong value does.
    for (const auto& [series, value] : expected) EXPECT_EQ(sample(text, series), value) << series;
    // A status never answered has no series.
    EXPECT_EQ(sample(text, "qv_http_requests_total{status=\"500\"}"), std::nullopt);
    EXPECT_NE(text.find("# TYPE qv_token_validation_seconds histogram\n"), std::string::npos);
    // The exposition format requires the last line to end with a line feed too.
    EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, ValidationLatencyBucketsAreCumulative) {
    QVMetrics m;
    m.countValidation(QVMetrics::Validation::valid, 3ms);
    m.countValidation(QVMetrics::Validation::valid, 10ms);  // on a bound: in that bucket
    m.countValidation(QVMetrics::Validation::invalid, 200ms);
    m.countValidation(QVMetrics::Validation::failed, 30s);  // above every bound
    std::string text = m.render({});
    // Each bucket counts the validations up to its bound. 3 ms falls under 0.005, 10 ms raises
    // 0.01 to 2, nothing lies between that and 0.1, 200 ms raises 0.25 to 3, and 30 s shows only
    // in +Inf, which therefore equals the total count of 4.
    const std::pair<const char*, double> expected[] = {
        {"qv_token_validation_seconds_bucket{le=\"0.005\"}", 1},
        {"qv_token_validation_seconds_bucket{le=\"0.01\"}", 2},
        {"qv_token_validation_seconds_bucket{le=\"0.1\"}", 2},
        {"qv_token_validation_seconds_bucket{le=\"0.25\"}", 3},
        {"qv_token_validation_seconds_bucket{le=\"10\"}", 3},
        {"qv_token_validation_seconds_bucket{le=\"+Inf\"}", 4},
        {"qv_token_validation_seconds_count", 4},
        {"qv_token_validations_total{outcome=\"valid\"}", 2},
        {"qv_token_validations_total{outcome=\"invalid\"}", 1},
        {"qv_token_validations_total{outcome=\"failed\"}", 1},
    };
    for (const auto& [series, value] : expected) EXPECT_EQ(sample(text, series), value) << series;
    // 0.003 + 0.01 + 0.2 + 30 = 30.213 seconds, compared with a tolerance because the parts are
    // not exact in binary.
    EXPECT_NEAR(*sample(text, "qv_token_validation_seconds_sum"), 30.213, 1e-9);
}

TEST(Metrics, StatusVolumeAndSyncTimes) {
    using namespace std::chrono;
    // Taken before the metrics object exists, as the lower bound for the start time. It is rounded
    // down below, so a start time given in whole seconds passes as well.
    const double before = duration<double>(system_clock::now().time_since_epoch()).count();
    QVMetrics m;
    // Unknown figures: no sample, but the name is declared, so dashboards find it from the start.
    std::string text = m.render({});
    for (const char* name :
         {"qv_status_code", "qv_volume_size_bytes", "qv_volume_available_bytes"}) {
        EXPECT_EQ(sample(text, name), std::nullopt) << name;
        EXPECT_NE(text.find(fmt::format("# TYPE {} gauge\n", name)), std::string::npos) << name;
    }
    // Before the first sync this series does have a sample, 0, unlike the unknown figures above.
    EXPECT_EQ(sample(text, "qv_last_successful_sync_timestamp_seconds"), 0);
    EXPECT_GE(*sample(text, "process_start_time_seconds"), std::floor(before));
    EXPECT_LE(*sample(text, "process_start_time_seconds"), before + 3600);

    // 1'766'000'000'250 milliseconds must come out as 1'766'000'000.25 seconds, so the fraction is
    // not cut off.
    m.countSyncSucceeded(system_clock::time_point(milliseconds(1'766'000'000'250)));
    QVCacheFigures figures;
    figures.statusCode = 5;
    figures.volumeSizeBytes = 2e12;
    figures.volumeAvailableBytes = 123456789;
    text = m.render(figures);
    EXPECT_EQ(sample(text, "qv_status_code"), 5);
    EXPECT_EQ(sample(text, "qv_volume_size_bytes"), 2e12);
    EXPECT_EQ(sample(text, "qv_volume_available_bytes"), 123456789);
    EXPECT_DOUBLE_EQ(*sample(text, "qv_last_successful_sync_timestamp_seconds"), 1'766'000'000.25);
}

TEST(Metrics, PortSettingValues) {
    // Usable ports run from 1 to 65535; no setting, 0 and values outside that range mean no port.
    // The range has to be checked before narrowing, since 65536 would become 0 in an unsigned
    // short.
    const std::pair<std::optional<long>, std::optional<unsigned short>> cases[] = {
        {std::nullopt, std::nullopt}, {0, std::nullopt}, {-1, std::nullopt},
        {65536, std::nullopt},        {9100, 9100},      {65535, 65535},
    };
    // -99 only labels the absent setting in a failure message.
    for (const auto& [setting, port] : cases)
        EXPECT_EQ(metricsPortFromSetting(setting), port) << setting.value_or(-99);
}

// The endpoint with a port the test sets, on loopback.
class MetricsEndpoint : public ::testing::Test {
  protected:
    std::optional<long> port() {
        // The lock lets the server's callback read the port on one thread while the test changes
        // it on another.
        std::lock_guard lock(mutex_);
        return port_;
    }
    void setPort(std::optional<long> p) {
        std::lock_guard lock(mutex_);
        port_ = p;
    }
    // A port free right now on loopback.
    static long freePort() {
        // Binding to port 0 makes the system choose one. The acceptor closes on return, which
        // leaves the port for the server to bind.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return a.local_endpoint().port();
    }

    // server_ comes last because its callbacks use the members above it; being destroyed first, it
    // cannot call back into members that are gone.
    QVMetrics metrics_;
    std::atomic<int> scrapes_{0};
    std::mutex mutex_;
    std::optional<long> port_;
    QVMetricsServer server_{metrics_,
                            [this] {
                                // Counts how often the figures are asked for, which the test
                                // compares with the number of scrapes.
                                ++scrapes_;
                                QVCacheFigures figures;
                                figures.itemsByStatus = {{"success", 1}};
                                figures.bytesCached = 77;
                                return figures;
                            },
                            [this] { return port(); }};
};

TEST_F(MetricsEndpoint, OffWithoutTheSettingThenFollowsIt) {
    // apply() returns the port now listened on, and 0 stands for a closed endpoint.
    EXPECT_EQ(server_.apply(), 0);
    EXPECT_EQ(server_.listeningPort(), 0);

    long first = freePort();
    setPort(first);
    ASSERT_EQ(server_.apply(), first);
    metrics_.countAnswer(200);
    {
        HttpTestClient client(static_cast<unsigned short>(first));
        auto r = client.get("/metrics");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 200);
        EXPECT_EQ((*r)[boost::beast::http::field::content_type],
                  "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(sample(r->body(), "qv_http_requests_total{status=\"200\"}"), 1);
        EXPECT_EQ(sample(r->body(), "qv_cache_bytes"), 77);
        // The server ends the connection after its answer, so the next request below uses a new
        // client.
        EXPECT_TRUE(client.closedByServer());
    }
    // The counters are read at each scrape.
    metrics_.countAnswer(200);
    auto again = HttpTestClient(static_cast<unsigned short>(first)).get("/metrics");
    ASSERT_TRUE(again);
    EXPECT_EQ(sample(again->body(), "qv_http_requests_total{status=\"200\"}"), 2);
    // Two scrapes, two calls of the figures callback: the second answer did not reuse the figures
    // of the first. This is read before the request for /other.
    EXPECT_EQ(scrapes_, 2);

    auto other = HttpTestClient(static_cast<unsigned short>(first)).get("/other");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->result_int(), 404);

    // A new port moves the endpoint; removing the setting closes it.
    long second = freePort();
    // The first port was still bound when the second was chosen, so the two differ and the move is
    // a real one.
    setPort(second);
    ASSERT_EQ(server_.apply(), second);
    // The client connects in its constructor, so a closed port shows up as an exception there.
    EXPECT_THROW(HttpTestClient(static_cast<unsigned short>(first)), boost::system::system_error);
    EXPECT_TRUE(HttpTestClient(static_cast<unsigned short>(second)).get("/metrics"));
    setPort(std::nullopt);
    EXPECT_EQ(server_.apply(), 0);
    EXPECT_THROW(HttpTestClient(static_cast<unsigned short>(second)), boost::system::system_error);
}

TEST_F(MetricsEndpoint, ListensOnLoopbackOnly) {
    long p = freePort();
    setPort(p);
    ASSERT_EQ(server_.apply(), p);
    // Bound to 127.0.0.1 itself: another loopback address of the host does not reach it, and
    // neither would any other interface.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.2"), static_cast<unsigned short>(p)}, ec);
    EXPECT_TRUE(ec) << "connected through 127.0.0.2";
}

TEST_F(MetricsEndpoint, APortInUseLeavesItOff) {
    boost::asio::io_context io;
    // The acceptor holds the port until the test ends, so the server cannot bind it. apply() must
    // then return 0, not throw.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    setPort(taken.local_endpoint().port());
    EXPECT_EQ(server_.apply(), 0);
}

}  // namespace
}  // namespace qv
