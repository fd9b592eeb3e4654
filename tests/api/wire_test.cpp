// Black-box checks of what reaches the management API, against the HTTPS stand-in.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "daemon/api/ApiClient.h"
#include "daemon/api/ApiEnvironment.h"
#include "daemon/api/ResponseCache.h"
#include "daemon/startup/QVFoundation.h"
#include "platform/SettingsDomain.h"
#include "tests/api/ApiTestFixture.h"

namespace qv::test {
namespace {

using nlohmann::json;

class WireTest : public ApiFixture {};

QVApiRequest request(QVApiRequestMethod method, std::string endpoint,
                     std::optional<Dict> parameters = std::nullopt, bool caching = false,
                     bool includeToken = true) {
    return QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.method = method;
        b.endpoint = endpoint;
        b.parameters = parameters;
        b.version = "3";
        b.enableCaching = caching;
        b.includeToken = includeToken;
    });
}

TEST_F(WireTest, GetCarriesLocaleAndTheClientHeaders) {
    api_.setRoutes(
        json::array({{{"path", "/caching/items"}, {"body", {{"items", json::array()}}}}}));
    auto outcome = run(request(QVApiRequestMethod::GET, "caching/items"));
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.beforeReturn);
    EXPECT_EQ(outcome.answer, (json{{"items", json::array()}}));

    auto r = onlyRequest();
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["path"], "/caching/items");
    EXPECT_EQ(r["query"], "locale=en");
    const auto& h = r["headers"];
    EXPECT_EQ(h["authorization"], "Basic MTIzNDU2OmFiY2RlZmdo");
    EXPECT_EQ(h["x-server-protocol-version"], "3");
    EXPECT_EQ(h["accept-language"], "en;q=1");
    EXPECT_FALSE(h.contains("x-server-token"));
    EXPECT_FALSE(h.contains("content-type"));
    EXPECT_TRUE(std::regex_match(h["user-agent"].get<std::string>(),
                                 std::regex(R"([^/ ]+/[0-9.]+ \(.+ .+\))")))
        << h["user-agent"];

    const std::string calling =
        "Calling URL: " + api_.baseUrl() + "caching/items?locale=en, with parameters: (null)";
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), calling), lines.end());
}

// A caller that needs no order with the main queue gets its block on the network thread,
// an answer and a failure alike; every other call only through the main queue.
TEST_F(WireTest, BlocksRunOnTheNetworkThreadOnlyWhenAsked) {
    api_.setRoutes(json::array({{{"path", "/caching/validate/ok"}, {"body", {{"mediaId", "7"}}}},
                                {{"path", "/caching/validate/no"}, {"status", 404}}}));
    for (const char* token : {"ok", "no"}) {
        for (auto delivery : {QVAPI::Delivery::networkThread, QVAPI::Delivery::mainQueue}) {
            std::mutex m;
            std::condition_variable cv;
            int calls = 0;
            std::thread::id ranOn;
            auto record = [&] {
                std::lock_guard lock(m);
                ++calls;
                ranOn = std::this_thread::get_id();
                cv.notify_all();
            };
            QVAPI::execute(
                request(QVApiRequestMethod::GET, std::string("caching/validate/") + token),
                [&](const std::optional<json>&) { record(); },
                [&](const QVFailureDictionary&) { record(); }, delivery);
            const bool offMain = delivery == QVAPI::Delivery::networkThread;
            std::unique_lock lock(m);
            // Without the main queue running, only the network thread can call the block.
            EXPECT_EQ(cv.wait_for(
                          lock, offMain ? std::chrono::seconds(10) : std::chrono::milliseconds(300),
                          [&] { return calls > 0; }),
                      offMain)
                << token;
            lock.unlock();
            if (!offMain) {
                EXPECT_TRUE(pumpUntil([&] {
                    std::lock_guard guard(m);
                    return calls > 0;
                })) << token;
            }
            main_.runPending();
            std::lock_guard guard(m);
            EXPECT_EQ(calls, 1) << token;
            EXPECT_EQ(ranOn == std::this_thread::get_id(), !offMain) << token;
        }
    }
}

// An encoded "/" or "%" in a path segment must reach the server encoded, so that a media
// token or an item identifier can never name another endpoint.
TEST_F(WireTest, EncodedSegmentsStayEncodedOnTheWire) {
    api_.setRoutes(json::array({{{"prefix", "/caching/"}, {"body", json::object()}}}));
    const struct {
        std::string segment;
        std::string path;
    } cases[] = {
        {"a/b", "/caching/validate/a%2Fb"},
        {"..", "/caching/validate/%2E%2E"},
        {"x%2Fy", "/caching/validate/x%252Fy"},
        {"plain-1", "/caching/validate/plain-1"},
    };
    for (const auto& c : cases) {
        run(request(QVApiRequestMethod::GET,
                    "caching/validate/" + percentEncodePathSegment(c.segment)));
        EXPECT_EQ(onlyRequest()["path"], c.path) << c.segment;
        api_.clearRequests();
    }
}

// Endpoints resolve against a base URL with a path as relative references do: a plain one is
// joined to the base's folder, dot segments and a rooted path take the general way.
TEST_F(WireTest, EndpointsResolveAgainstTheBasePath) {
    QVFoundation::resetForTesting();
    QVFoundation::initializeWithConfiguration(
        QVConfiguration::configurationWithBlock([this](QVConfiguration& c) {
            c.baseUrl = api_.baseUrl() + "api/v2/";
            c.apiCompanyId = "123456";
            c.apiKey = "abcdefgh";
        }));
    api::ApiClientTable::shared().resetForTesting();
    api_.setRoutes(json::array({{{"prefix", "/"}, {"body", json::object()}}}));
    const struct {
        std::string endpoint, path, query;
    } cases[] = {
        {"items/7", "/api/v2/items/7", "locale=en"},
        {"search?q=1", "/api/v2/search", "q=1&locale=en"},
        {"a%2Fb", "/api/v2/a%2Fb", "locale=en"},
        {"./items", "/api/v2/items", "locale=en"},
        {"../v1/items", "/api/v1/items", "locale=en"},
        {"/rooted", "/rooted", "locale=en"},
    };
    for (const auto& c : cases) {
        run(request(QVApiRequestMethod::GET, c.endpoint));
        auto r = onlyRequest();
        EXPECT_EQ(r["path"], c.path) << c.endpoint;
        EXPECT_EQ(r["query"], c.query) << c.endpoint;
        api_.clearRequests();
    }
}

TEST_F(WireTest, LocaleAndLanguagesComeFromTheProcessLocale) {
    ::setenv("LANG", "de_DE.UTF-8", 1);
    ::setenv("LANGUAGE", "de_DE:fr", 1);
    run(request(QVApiRequestMethod::GET, "caching/items"));
    auto r = onlyRequest();
    EXPECT_EQ(r["query"], "locale=de");
    EXPECT_EQ(r["headers"]["accept-language"], "de-DE;q=1, fr;q=0.9");
}

// Where parameters go depends on the method; a body always has the form content type.
TEST_F(WireTest, ParametersGoToTheQueryOrToAFormBody) {
    struct Case {
        QVApiRequestMethod method;
        std::string endpoint;
        std::optional<Dict> parameters;
        std::string method_;
        std::string query;
        std::optional<std::string> body;  // nullopt: no form body expected
    };
    const Dict parameters{{"b", "x y"}, {"a", 1}};
    const Case cases[] = {
        {QVApiRequestMethod::DELETE, "items/7", parameters, "DELETE", "locale=en&a=1&b=x%20y",
         std::nullopt},
        {QVApiRequestMethod::PUT, "items/7", parameters, "PUT", "locale=en", "a=1&b=x%20y"},
        {QVApiRequestMethod::POST, "items/7", parameters, "POST", "locale=en", "a=1&b=x%20y"},
        {QVApiRequestMethod::POST, "caching/ping", std::nullopt, "POST", "locale=en", ""},
        {QVApiRequestMethod::GET, "search?q=1", std::nullopt, "GET", "q=1&locale=en", std::nullopt},
        {static_cast<QVApiRequestMethod>(9), "odd", Dict{{"k", "v"}}, "UNSUPPORTED", "locale=en",
         "k=v"},
    };
    for (const auto& c : cases) {
        api_.clearRequests();
        auto outcome = run(request(c.method, c.endpoint, c.parameters));
        EXPECT_EQ(outcome.calls, 1);
        auto r = onlyRequest();
        EXPECT_EQ(r["method"], c.method_);
        EXPECT_EQ(r["query"], c.query) << c.method_ << " " << c.endpoint;
        if (c.body) {
            EXPECT_EQ(r["body"], *c.body) << c.method_;
            EXPECT_EQ(r["headers"]["content-type"], "application/x-www-form-urlencoded");
            EXPECT_EQ(r["headers"]["content-length"], std::to_string(c.body->size()));
        } else {
            EXPECT_EQ(r["body"], "");
            EXPECT_FALSE(r["headers"].contains("content-type")) << c.method_;
        }
    }
}

TEST_F(WireTest, ConvenienceCallsUseTheirMethodsAndDefaults) {
    int done = 0;
    auto success = [&](const std::optional<json>&) { ++done; };
    auto failure = [&](const QVFailureDictionary&) { ++done; };
    QVAPI::GET("g", success, failure);
    QVAPI::GET("g2", success, failure, "4");
    QVAPI::PUT("p", {{"a", 1}}, success, failure);
    QVAPI::DELETE("d", {{"a", 1}}, success, failure);
    QVAPI::POST("o", {{"a", 1}}, success, failure);
    QVAPI::POST("o2", {{"a", 1}}, success, failure, "5");
    ASSERT_TRUE(pumpUntil([&] { return done == 6; }));
    std::map<std::string, json> byPath;
    for (auto& r : api_.requests()) byPath[r["path"]] = r;
    ASSERT_EQ(byPath.size(), 6u);
    const std::tuple<std::string, std::string, std::string> expected[] = {
        {"/g", "GET", "3"},    {"/g2", "GET", "4"}, {"/p", "PUT", "3"},
        {"/d", "DELETE", "3"}, {"/o", "POST", "3"}, {"/o2", "POST", "5"}};
    for (const auto& [path, method, version] : expected) {
        EXPECT_EQ(byPath[path]["method"], method);
        EXPECT_EQ(byPath[path]["headers"]["x-server-protocol-version"], version) << path;
    }
}

TEST_F(WireTest, TokenHeaderIsRefreshedOnLookupAndNeverRemoved) {
    auto tokenOf = [&](bool includeToken) {
        api_.clearRequests();
        run(request(QVApiRequestMethod::GET, "caching/items", std::nullopt, false, includeToken));
        auto h = onlyRequest()["headers"];
        return h.contains("x-server-token") ? std::optional<std::string>(h["x-server-token"])
                                            : std::nullopt;
    };
    EXPECT_EQ(tokenOf(true), std::nullopt);
    setToken("T1");
    EXPECT_EQ(tokenOf(true), "T1");
    // The other client of the version sends the token too, although includeToken is off.
    EXPECT_EQ(tokenOf(false), "T1");
    setToken("");
    EXPECT_EQ(tokenOf(true), "T1");
    setToken(std::nullopt);
    EXPECT_EQ(tokenOf(false), "T1");
    setToken("T2");
    EXPECT_EQ(tokenOf(true), "T2");

    auto& table = api::ApiClientTable::shared();
    EXPECT_NE(table.clientFor("3", true), table.clientFor("3", false));
    EXPECT_EQ(table.clientFor("3", true), table.clientFor("3", true));
    EXPECT_EQ(api::ApiClientTable::keyFor("3", false), "3NO");
}

// The daemon's own wiring: the token is read from the settings domain at each lookup.
TEST_F(WireTest, TokenComesFromTheSettingsDomain) {
    api::setApiEnvironment(std::nullopt);
    ASSERT_TRUE(SettingsDomain::standard().set("token", Value("from-settings")));
    run(request(QVApiRequestMethod::GET, "caching/items", std::nullopt, false, false));
    EXPECT_EQ(onlyRequest()["headers"]["x-server-token"], "from-settings");
}

TEST_F(WireTest, CachedAnswerComesBeforeExecuteReturnsForThirtySeconds) {
    api_.setRoutes(json::array({{{"path", "/caching/error/5"}, {"body", {{"ok", true}}}}}));
    auto report = [&](const std::string& value) {
        return request(QVApiRequestMethod::POST, "caching/error/5", Dict{{"status", value}}, true);
    };
    auto first = run(report("a"));
    EXPECT_FALSE(first.beforeReturn);
    EXPECT_EQ(api_.requests().size(), 1u);

    // Same method, endpoint, version and parameter count: the cache answers, on this thread.
    main_.advance(std::chrono::seconds(29));
    auto second = run(report("b"));
    EXPECT_TRUE(second.beforeReturn);
    EXPECT_EQ(second.answer, (json{{"ok", true}}));
    EXPECT_EQ(api_.requests().size(), 1u);
    auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Returning cached response: {\"ok\":true}"),
              lines.end());

    main_.setWallClock(main_.now() + std::chrono::seconds(2));
    auto third = run(report("c"));
    EXPECT_FALSE(third.beforeReturn);
    EXPECT_EQ(api_.requests().size(), 2u);

    // Caching off never reads the cache.
    run(request(QVApiRequestMethod::POST, "caching/error/5", Dict{{"status", "d"}}, false));
    EXPECT_EQ(api_.requests().size(), 3u);
}

TEST_F(WireTest, DamagedCacheEntryCountsAsAbsent) {
    auto r = request(QVApiRequestMethod::POST, "caching/error/6", std::nullopt, true);
    api::ResponseCache::shared().set(r.cacheIdentifier(), "{damaged",
                                     main_.now() + std::chrono::seconds(30));
    auto outcome = run(r);
    EXPECT_FALSE(outcome.beforeReturn);
    EXPECT_EQ(outcome.answer, json::object());
    EXPECT_EQ(api_.requests().size(), 1u);
}

TEST_F(WireTest, FailedAnswersReachTheErrorBlockAndTheLog) {
    struct Case {
        json route;
        long code;
        std::string description;
        std::string logLine;
    };
    const Case cases[] = {
        {{{"status", 404}, {"body", {{"message", "nope"}}}},
         -1011,
         "Request failed: not found (404)",
         R"(🚨 QV Error: API request failed: {"message": "nope"})"},
        {{{"contentType", "text/html"}, {"body", "<p>hi</p>"}},
         -1016,
         "Request failed: unacceptable content-type: text/html",
         "🚨 QV Error: API request failed: <p>hi</p>"},
        {{{"drop", true}},
         -1005,
         "The network connection was lost.",
         "🚨 QV Error: API request failed: (null)"},
    };
    for (const auto& c : cases) {
        api_.setRoutes(json::array({c.route}));
        auto outcome = run(request(QVApiRequestMethod::GET, "caching/items", std::nullopt, true));
        ASSERT_EQ(outcome.calls, 1);
        ASSERT_TRUE(outcome.failure) << c.description;
        EXPECT_EQ(outcome.failure->error.code, c.code);
        EXPECT_EQ(outcome.failure->error.localizedDescription, c.description);
        auto lines = logLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end()) << c.logLine;
    }
    // A failure is never cached.
    api_.setRoutes(json::array());
    auto after = run(request(QVApiRequestMethod::GET, "caching/items", std::nullopt, true));
    EXPECT_FALSE(after.beforeReturn);
    EXPECT_TRUE(after.answer);
}

TEST_F(WireTest, UntrustedCertificateIsRefused) {
    ::setenv("QV_CA_FILE", api_.otherCaFile().c_str(), 1);
    auto outcome = run(request(QVApiRequestMethod::GET, "caching/items"));
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->error.domain, kQVURLErrorDomain);
    EXPECT_EQ(outcome.failure->error.code, -1202);
    EXPECT_TRUE(api_.requests().empty());
}

TEST_F(WireTest, PasswordValueNeverReachesTheLog) {
    run(request(QVApiRequestMethod::POST, "login",
                Dict{{"password", "s3cr3t-value"}, {"user", "u"}}));
    EXPECT_EQ(onlyRequest()["body"], "password=s3cr3t-value&user=u");
    bool sawCall = false;
    for (const auto& line : logLines()) {
        EXPECT_EQ(line.find("s3cr3t-value"), std::string::npos) << line;
        sawCall |=
            line.rfind("Calling URL: ", 0) == 0 && line.find("user = u") != std::string::npos;
    }
    EXPECT_TRUE(sawCall);
}

TEST_F(WireTest, UploadIsMultipartWithoutLocale) {
    using namespace std::string_literals;
    const std::string bytes = "\x89PNG\r\n\x1a\n\0data"s;
    auto r = QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.method = QVApiRequestMethod::PUT;
        b.endpoint = "account/photo";
        b.parameters = Dict{{"kind", "avatar"}};
        b.fileData = Data(bytes.begin(), bytes.end());
        b.fileName = "picture";
        b.fileMimeType = "image/png";
    });
    auto outcome = run(r);
    EXPECT_TRUE(outcome.answer);
    auto req = onlyRequest();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/account/photo");
    EXPECT_EQ(req["query"], "");
    std::smatch m;
    const std::string type = req["headers"]["content-type"];
    ASSERT_TRUE(std::regex_match(
        type, m, std::regex("multipart/form-data; boundary=(Boundary\\+[0-9A-F]{16})")))
        << type;
    const std::string boundary = m[1];
    const std::string expected =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\navatar\r\n--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"picture\"; "
        "filename=\"photo.png\"\r\nContent-Type: image/png\r\n\r\n" +
        bytes + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(bodyBytes(req), expected);
    for (const auto& line : logLines()) EXPECT_EQ(line.rfind("Calling URL", 0), std::string::npos);
}

}  // namespace
}  // namespace qv::test
