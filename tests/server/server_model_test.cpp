#include "daemon/server/QVServerModel.h"

#include <gtest/gtest.h>

#include "tests/server/Patterned.h"

namespace qv {
namespace {

struct Result {
    int calls = 0;
    bool validated = false;
    bool valid = false;
    std::optional<std::string> mediaId;
};

// An executor that answers at once, as the transport would on the main queue.
QVServerModel::Executor answering(std::optional<nlohmann::json> answer,
                                  std::optional<QVFailureDictionary> failure,
                                  std::vector<QVApiRequest>* seen) {
    return [=](const QVApiRequest& request, QVAPI::SuccessBlock success, QVAPI::ErrorBlock error) {
        if (seen) seen->push_back(request);
        if (failure)
            error(*failure);
        else
            success(answer);
    };
}

TEST(ServerModel, BuildsAnUncachedTokenlessValidationRequest) {
    QVApiRequest r = QVServerModel::validationRequest("ab+c_d-9");
    EXPECT_EQ(r.method(), QVApiRequestMethod::GET);
    EXPECT_EQ(r.version(), "3");
    EXPECT_FALSE(r.parameters().has_value());
    EXPECT_FALSE(r.enableCaching());
    EXPECT_FALSE(r.includeToken());
    EXPECT_EQ(r.endpoint(), "caching/validate/" + percentEncodePathSegment("ab+c_d-9"));
}

// A decoded token may hold "%", "/" or "..": it must stay one path segment.
TEST(ServerModel, KeepsTheTokenInOneSegment) {
    for (const char* token : {"a/../../items", "%2e%2e", "..", "a?b#c"}) {
        std::string endpoint = QVServerModel::validationRequest(token).endpoint();
        std::string segment = endpoint.substr(std::string("caching/validate/").size());
        EXPECT_EQ(segment.find('/'), std::string::npos) << token;
        EXPECT_EQ(segment.find('?'), std::string::npos) << token;
        EXPECT_EQ(segment.find('#'), std::string::npos) << token;
        EXPECT_NE(segment, "..") << token;
    }
}

TEST(ServerModel, ReducesAnswersToThreeValues) {
    using json = nlohmann::json;
    struct Case {
        const char* name;
        std::optional<json> answer;
        std::optional<std::string> mediaId;
    } cases[] = {
        {"text id", json{{"mediaId", "1234"}}, "1234"},
        {"number id", json{{"mediaId", 1234}}, "1234"},
        {"empty body", std::nullopt, ""},
        {"no mediaId", json{{"other", 1}}, std::nullopt},
        {"null mediaId", json{{"mediaId", nullptr}}, std::nullopt},
        {"not an object", json::array({1, 2}), std::nullopt},
    };
    for (const auto& c : cases) {
        Result res;
        QVServerModel model(answering(c.answer, std::nullopt, nullptr));
        model.authenticateToken(
            "tok", [&](bool validated, bool valid, const std::optional<std::string>& id) {
                ++res.calls;
                res.validated = validated;
                res.valid = valid;
                res.mediaId = id;
            });
        EXPECT_EQ(res.calls, 1) << c.name;
        EXPECT_TRUE(res.validated) << c.name;
        EXPECT_TRUE(res.valid) << c.name;
        EXPECT_EQ(res.mediaId, c.mediaId) << c.name;
    }
}

TEST(ServerModel, FailureIsLoggedAndNotValidated) {
    QVFailureDictionary failure;
    failure.error = QVError{kQVResponseErrorDomain, -1011, "Request failed: not found (404)"};
    LogCapture logs;
    Result res;
    QVServerModel model(answering(std::nullopt, failure, nullptr));
    model.authenticateToken("tok",
                            [&](bool validated, bool valid, const std::optional<std::string>& id) {
                                ++res.calls;
                                res.validated = validated;
                                res.valid = valid;
                                res.mediaId = id;
                            });
    EXPECT_EQ(res.calls, 1);
    EXPECT_FALSE(res.validated);
    EXPECT_FALSE(res.valid);
    EXPECT_FALSE(res.mediaId.has_value());
    EXPECT_TRUE(logs.contains("authenticateToken error: " + failure.description()));
}

TEST(ServerModel, EveryValidationGoesOut) {
    std::vector<QVApiRequest> seen;
    QVServerModel model(answering(nlohmann::json{{"mediaId", "1"}}, std::nullopt, &seen));
    model.authenticateToken("same", [](bool, bool, const std::optional<std::string>&) {});
    model.authenticateToken("same", [](bool, bool, const std::optional<std::string>&) {});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].enableCaching());
    EXPECT_FALSE(seen[1].enableCaching());
}

}  // namespace
}  // namespace qv
