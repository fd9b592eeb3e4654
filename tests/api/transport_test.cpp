// Redirects and broken answers of management API calls, against the HTTPS stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "daemon/api/Redirects.h"
#include "tests/api/ApiTestFixture.h"

namespace qv::test {
namespace {

using nlohmann::json;

class TransportTest : public ApiFixture {
  protected:
    static QVApiRequest call(QVApiRequestMethod method, const std::string& endpoint,
                             std::optional<Dict> parameters = std::nullopt) {
        return QVApiRequest::build([&](QVApiRequestBuilder& b) {
            b.method = method;
            b.endpoint = endpoint;
            b.parameters = std::move(parameters);
            b.version = "3";
            b.enableCaching = false;
            b.includeToken = false;
        });
    }

    std::size_t linesContaining(const std::string& text) {
        auto lines = logLines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) {
            return l.find(text) != std::string::npos;
        }));
    }
};

const char* const kRefused = "refused: not the same https origin";

// A redirect within the origin is followed with the credentials; the method changes as
// browsers change it, and a body goes along only with the method that keeps it.
TEST_F(TransportTest, RedirectWithinTheOriginIsFollowedWithTheCredentials) {
    setToken("server-token");
    struct Case {
        int status;
        QVApiRequestMethod method;
        std::string location;  // "ORIGIN" stands for the stand-in's own origin
        std::string expectedMethod;
        std::string expectedBody;
    };
    const Case cases[] = {
        {302, QVApiRequestMethod::GET, "/new?locale=en", "GET", ""},
        {307, QVApiRequestMethod::POST, "ORIGIN/new", "POST", "a=1"},
        {308, QVApiRequestMethod::PUT, "new", "PUT", "a=1"},
        {303, QVApiRequestMethod::POST, "/new", "GET", ""},
        {301, QVApiRequestMethod::POST, "/new", "GET", ""},
    };
    const std::string origin = api_.baseUrl().substr(0, api_.baseUrl().size() - 1);
    for (const auto& c : cases) {
        std::string location = c.location;
        if (location.rfind("ORIGIN", 0) == 0) location = origin + location.substr(6);
        api_.setRoutes(json::array({
            {{"path", "/old"}, {"status", c.status}, {"location", location}},
            {{"path", "/new"}, {"body", {{"ok", true}}}},
        }));
        api_.clearRequests();
        const std::optional<Dict> parameters = c.method == QVApiRequestMethod::GET
                                                   ? std::nullopt
                                                   : std::optional<Dict>(Dict{{"a", 1}});
        auto outcome = run(call(c.method, "old", parameters));
        ASSERT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.answer, (json{{"ok", true}})) << c.status;

        auto requests = api_.requests();
        ASSERT_EQ(requests.size(), 2u) << c.status;
        const auto& followed = requests[1];
        EXPECT_EQ(followed["path"], "/new");
        EXPECT_EQ(followed["method"], c.expectedMethod) << c.status;
        EXPECT_EQ(followed["body"], c.expectedBody) << c.status;
        EXPECT_EQ(followed["headers"].contains("content-type"), !c.expectedBody.empty());
        EXPECT_EQ(followed["headers"]["authorization"], requests[0]["headers"]["authorization"]);
        EXPECT_EQ(followed["headers"]["x-server-token"], "server-token");
    }
    EXPECT_EQ(linesContaining(kRefused), 0u);
}

// Another host, another port or plain http is another origin: the call fails with the
// redirect's status and one log line, and nothing at all reaches the other origin.
TEST_F(TransportTest, RedirectToAnotherOriginFailsAndSendsNothingThere) {
    setToken("server-token");
    ApiStandIn otherPort(api_.pkiFolder());  // trusted too, so a follow would succeed
    ContentStore plainHttp;
    const std::string port =
        std::to_string(std::stoi(api_.baseUrl().substr(api_.baseUrl().rfind(':') + 1)));
    struct Case {
        std::string name;
        int status;
        QVApiRequestMethod method;
        std::string location;
        std::function<std::size_t()> requestsThere;
    };
    const Case cases[] = {
        {"host", 302, QVApiRequestMethod::GET, "https://localhost:" + port + "/elsewhere",
         [&] {
             auto all = api_.requests();
             return static_cast<std::size_t>(std::count_if(
                 all.begin(), all.end(), [](auto& r) { return r["path"] == "/elsewhere"; }));
         }},
        {"port", 307, QVApiRequestMethod::POST, otherPort.baseUrl() + "elsewhere",
         [&] { return otherPort.requests().size(); }},
        {"scheme", 302, QVApiRequestMethod::GET, plainHttp.url("elsewhere"),
         [&] { return plainHttp.requests().size(); }},
    };
    for (const auto& c : cases) {
        api_.setRoutes(
            json::array({{{"path", "/old"}, {"status", c.status}, {"location", c.location}}}));
        otherPort.setRoutes(json::array({{{"body", {{"ok", true}}}}}));
        api_.clearRequests();
        const auto before = linesContaining(kRefused);
        auto outcome = run(call(c.method, "old",
                                c.method == QVApiRequestMethod::GET
                                    ? std::nullopt
                                    : std::optional<Dict>(Dict{{"password", "form-secret"}})));
        ASSERT_TRUE(outcome.failure) << c.name;
        EXPECT_EQ(outcome.failure->error.code, -1011) << c.name;
        EXPECT_EQ(outcome.failure->error.localizedDescription,
                  c.status == 302 ? "Request failed: found (302)"
                                  : "Request failed: temporarily redirected (307)");
        EXPECT_EQ(linesContaining(kRefused), before + 1) << c.name;
        EXPECT_EQ(c.requestsThere(), 0u) << c.name;
        EXPECT_EQ(api_.requests().size(), 1u) << c.name;
    }
}

TEST_F(TransportTest, RedirectLoopEndsWithTooManyRedirects) {
    api_.setRoutes(json::array({{{"path", "/loop"}, {"location", "/loop"}}}));
    auto outcome = run(call(QVApiRequestMethod::GET, "loop"));
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->error.code, -1007);
    EXPECT_EQ(api_.requests().size(), 17u);  // the call and sixteen redirects
}

// A validation whose answer breaks partway (or never starts) is sent once more on a new
// connection and succeeds; the kept-alive case is the one seen under load.
TEST_F(TransportTest, BrokenAnswerToAGetIsSentOnceMoreOnANewConnection) {
    struct Case {
        std::string name;
        json broken;     // the route that breaks the first answer
        bool keptAlive;  // break the second request on a connection, not the first
    };
    const json cut = {{"partial", 5}, {"body", {{"mediaId", "1234"}}}};
    json reset = cut;
    reset["reset"] = true;
    const Case cases[] = {
        {"closed partway", cut, false},
        {"reset partway", reset, false},
        {"closed before answering", {{"drop", true}}, false},
        {"kept-alive connection closed partway", cut, true},
    };
    for (const auto& c : cases) {
        json broken = c.broken;
        broken["path"] = "/caching/validate/tok";
        if (c.keptAlive) {
            broken["reused"] = true;
        } else {
            broken["times"] = 1;
        }
        json answer = {{"path", "/caching/validate/tok"}, {"body", {{"mediaId", "1234"}}}};
        // Otherwise every call starts on a connection of its own, so that the transport's
        // retry is seen and not the one curl makes on a reused connection that says nothing.
        if (!c.keptAlive) answer["headers"] = {{"Connection", "close"}};
        api_.setRoutes(json::array({broken, answer}));
        if (c.keptAlive) {
            ASSERT_TRUE(run(call(QVApiRequestMethod::GET, "caching/validate/tok")).answer);
        }
        api_.clearRequests();

        auto outcome = run(call(QVApiRequestMethod::GET, "caching/validate/tok"));
        ASSERT_TRUE(outcome.answer)
            << c.name << ": " << outcome.failure->error.localizedDescription;
        EXPECT_EQ(outcome.answer, (json{{"mediaId", "1234"}}));
        auto requests = api_.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        EXPECT_NE(requests[0]["connection"], requests[1]["connection"]) << c.name;
    }
    EXPECT_EQ(linesContaining("again on a new connection"), std::size(cases));
}

// Only once, and only for an idempotent method: a second break, or a broken answer to a
// call that may change something, fails as before.
TEST_F(TransportTest, OnlyOneRetryAndOnlyForIdempotentMethods) {
    struct Case {
        QVApiRequestMethod method;
        std::size_t requests;
    };
    const Case cases[] = {
        {QVApiRequestMethod::GET, 2},
        {QVApiRequestMethod::POST, 1},
        {QVApiRequestMethod::PUT, 1},
        {QVApiRequestMethod::DELETE, 1},
    };
    api_.setRoutes(json::array({{{"path", "/always"}, {"partial", 3}, {"body", {{"x", 1}}}}}));
    for (const auto& c : cases) {
        api_.clearRequests();
        auto outcome = run(call(c.method, "always"));
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(outcome.failure->error.code, -1005);
        EXPECT_EQ(outcome.failure->error.localizedDescription, "The network connection was lost.");
        EXPECT_EQ(api_.requests().size(), c.requests) << static_cast<int>(c.method);
    }
}

TEST(Redirects, SameHttpsOriginComparesSchemeHostAndPort) {
    const struct {
        std::string target;
        bool same;
    } cases[] = {
        {"https://api.example:8443/other?q=1", true},
        {"https://API.Example:8443/", true},
        {"https://api.example:08443/", true},
        {"https://api.example/", false},
        {"https://api.example:443/", false},
        {"http://api.example:8443/", false},
        {"https://other.example:8443/", false},
        {"https://api.example.evil:8443/", false},
        {"https://user@api.example:8443/", true},
        {"https://api.example:99999/", false},
        {"/relative", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api::isSameHttpsOrigin("https://api.example:8443/caching/items", c.target),
                  c.same)
            << c.target;
    }
    EXPECT_TRUE(api::isSameHttpsOrigin("https://h/", "https://h:443/x"));
    EXPECT_TRUE(api::isSameHttpsOrigin("https://h:/", "https://h/x"));
    EXPECT_FALSE(api::isSameHttpsOrigin("http://h/", "http://h/x"));
}

}  // namespace
}  // namespace qv::test
