/*
 * Checks how a request takes its values from a builder, whose defaults come from the process-wide
 * configuration, and what the finished request derives from them: cache identifier, method text
 * and description. The fixture installs a known configuration before each test and clears the
 * global state on both sides, so the tests do not depend on their order. The path-segment test at
 * the end stands apart and uses no configuration.
 */
#include "daemon/api/QVApiRequest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/startup/QVFoundation.h"

namespace qv {
namespace {

class RequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resetting here as well as in TearDown also clears state left by code in the same process
        // that does not use this fixture.
        QVFoundation::resetForTesting();
        configuration_ = QVConfiguration::configurationWithBlock([](QVConfiguration& c) {
            c.baseUrl = "https://api.example.test/";
            c.apiCompanyId = "123456";
            c.apiKey = "abcdefgh";
            c.apiVersion = "3";
        });
        QVFoundation::initializeWithConfiguration(configuration_);
    }
    void TearDown() override { QVFoundation::resetForTesting(); }
    // Kept so that a test can alter the configuration object after it has been handed over.
    std::shared_ptr<QVConfiguration> configuration_;
};

TEST_F(RequestTest, UnchangedBuilderGivesTheDefaults) {
    auto r = QVApiRequest::build([](QVApiRequestBuilder&) {});
    EXPECT_EQ(r.method(), QVApiRequestMethod::GET);
    EXPECT_EQ(r.baseUrl(), "https://api.example.test/");
    EXPECT_EQ(r.endpoint(), "");
    EXPECT_FALSE(r.parameters());
    EXPECT_EQ(r.version(), "3");
    EXPECT_TRUE(r.enableCaching());
    EXPECT_TRUE(r.includeToken());
    // Made of GET, an empty endpoint, 0 parameters and version 3; a request constructed without a
    // builder must give the same.
    EXPECT_EQ(r.cacheIdentifier(), "GET03");
    EXPECT_EQ(QVApiRequest().cacheIdentifier(), "GET03");
}

// The identifier counts parameters instead of reading them: the response cache keys on it.
TEST_F(RequestTest, CacheIdentifierIsMethodEndpointParameterCountVersion) {
    struct Case {
        QVApiRequestMethod method;
        std::string endpoint;
        std::optional<Dict> parameters;
        std::string expected;
    };
    // The parts are joined without separators: caching/error/5 with two parameters at version 3
    // ends in 523. The two POST cases share one identifier although their keys and values differ.
    // An empty dictionary counts as 0, just like an absent one, and a method value outside the
    // enumeration still yields an identifier.
    const Case cases[] = {
        {QVApiRequestMethod::GET, "caching/items", std::nullopt, "GETcaching/items03"},
        {QVApiRequestMethod::POST, "caching/error/5", Dict{{"a", 1}, {"b", "x"}},
         "POSTcaching/error/523"},
        {QVApiRequestMethod::POST, "caching/error/5", Dict{{"c", 9}, {"d", "other"}},
         "POSTcaching/error/523"},
        {QVApiRequestMethod::DELETE, "x", Dict{}, "DELETEx03"},
        {static_cast<QVApiRequestMethod>(7), "x", std::nullopt, "UNSUPPORTEDx03"},
    };
    for (const auto& c : cases) {
        auto r = QVApiRequest::build([&](QVApiRequestBuilder& b) {
            b.method = c.method;
            b.endpoint = c.endpoint;
            b.parameters = c.parameters;
        });
        EXPECT_EQ(r.cacheIdentifier(), c.expected);
    }
}

TEST_F(RequestTest, ExplicitCacheIdentifierIsKeptEvenWhenEmpty) {
    // An empty string counts as a set identifier, so nothing is derived from the endpoint; only a
    // field left untouched leads to the derived form.
    for (const std::string id : {"mine", ""}) {
        auto r = QVApiRequest::build([&](QVApiRequestBuilder& b) {
            b.endpoint = "caching/items";
            b.cacheIdentifier = id;
        });
        EXPECT_EQ(r.cacheIdentifier(), id);
    }
}

TEST_F(RequestTest, GetWithParametersIsRefusedOtherMethodsAreNot) {
    // Caught by hand because the message is compared too. The dictionary is empty on purpose: for
    // a GET its presence is enough to be refused, whatever it contains.
    try {
        QVApiRequest::build([](QVApiRequestBuilder& b) { b.parameters = Dict{}; });
        FAIL() << "no exception";
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "GET requests can't contain parameters");
    }
    for (auto m : {QVApiRequestMethod::POST, QVApiRequestMethod::PUT, QVApiRequestMethod::DELETE}) {
        EXPECT_NO_THROW(QVApiRequest::build([&](QVApiRequestBuilder& b) {
            b.method = m;
            b.parameters = Dict{{"a", 1}};
        }));
        // Parameters are optional for these methods, so leaving them out must not throw either.
        EXPECT_NO_THROW(QVApiRequest::build([&](QVApiRequestBuilder& b) { b.method = m; }));
    }
}

TEST_F(RequestTest, MethodStrings) {
    // Plain integers pin the numbering of the enumeration and reach values outside it: 4 and -1
    // must give a text instead of failing.
    const std::pair<int, const char*> cases[] = {{0, "POST"},        {1, "GET"},
                                                 {2, "PUT"},         {3, "DELETE"},
                                                 {4, "UNSUPPORTED"}, {-1, "UNSUPPORTED"}};
    for (const auto& [value, text] : cases) {
        auto r = QVApiRequest::build(
            [&](QVApiRequestBuilder& b) { b.method = static_cast<QVApiRequestMethod>(value); });
        EXPECT_EQ(r.getMethodString(), text) << value;
    }
}

TEST_F(RequestTest, DescriptionShowsEveryFieldWithCachingSemicolon) {
    auto r = QVApiRequest::build([](QVApiRequestBuilder& b) {
        b.method = QVApiRequestMethod::POST;
        b.endpoint = "caching/ping";
        b.parameters = Dict{{"ip", "10.0.0.2"}, {"port", 5050}};
        b.includeToken = false;
    });
    const std::string d = r.description();
    // The description includes the request's own address, so the expected text has to be built
    // from this same object.
    const std::string address = fmt::format("{}", static_cast<const void*>(&r));
    EXPECT_EQ(d, "<QVApiRequest: " + address +
                     ", POST https://api.example.test/caching/ping, version: 3, parameters: "
                     "{ip = 10.0.0.2; port = 5050}, caching; YES, includeToken: NO>");
}

TEST_F(RequestTest, LaterConfigurationChangesDoNotReachABuilder) {
    // The builder is made before the changes and the request after them, so the request must carry
    // the values that held when the builder was constructed.
    QVApiRequestBuilder builder;
    configuration_->baseUrl = "https://changed.example.test/";
    configuration_->apiVersion = "9";
    QVApiRequest r(builder);
    EXPECT_EQ(r.baseUrl(), "https://api.example.test/");
    EXPECT_EQ(r.version(), "3");
}

TEST(PathSegment, EscapesEverythingThatCouldLeaveTheSegment) {
    // Dots pass inside a longer segment but are escaped when the segment is exactly "." or "..",
    // which have a meaning of their own in a path. Text outside ASCII is escaped byte by byte from
    // its UTF-8 form, so é gives two escapes.
    const std::pair<std::string, std::string> cases[] = {
        {"abc-123_~.x", "abc-123_~.x"},
        {"a/b", "a%2Fb"},
        {"a?b#c", "a%3Fb%23c"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"é", "%C3%A9"},
        {"a b%", "a%20b%25"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percentEncodePathSegment(in), out) << in;
}

}  // namespace
}  // namespace qv
