/*
 * Checks how QVServerModel has a token validated through an API executor and what it passes to the
 * callback: whether the validation took place, whether the token is valid, and the media id. Two
 * fakes stand in for the transport. One answers within the call and serves the tests of answers
 * and failures; the other holds requests until the test answers them, so that validations overlap
 * and the limits per device take effect. There, the order of the answers decides when a waiting
 * validation goes out.
 */
#include "daemon/server/QVServerModel.h"

#include <gtest/gtest.h>

#include "tests/server/Patterned.h"
#include "tests/support/FakeApiExecutor.h"

namespace qv {
namespace {

// Collects what the callback received. The flags start as false, which is also what a failed
// validation reports, so calls is what tells a negative answer from no answer, and also shows a
// callback that ran twice.
struct Result {
    int calls = 0;
    bool validated = false;
    bool valid = false;
    std::optional<std::string> mediaId;
};

// An executor that answers at once, as the transport would on the main queue.
qvtest::FakeApiExecutor answering(std::optional<nlohmann::json> answer,
                                  std::optional<QVFailureDictionary> failure,
                                  std::vector<QVApiRequest>* seen) {
    // The lambda copies answer and failure, so they outlast this function's parameters. Of seen it
    // copies only the pointer, so the vector has to outlive the executor.
    return qvtest::FakeApiExecutor(
        [=](const QVApiRequest& request, QVAPI::SuccessBlock success, QVAPI::ErrorBlock error) {
            if (seen) seen->push_back(request);
            // A failure takes precedence over an answer. With neither, success receives nullopt,
            // which stands for an empty body.
            if (failure)
                error(*failure);
            else
                success(answer);
        });
}

TEST(ServerModel, BuildsAnUncachedTokenlessValidationRequest) {
    QVApiRequest r = QVServerModel::validationRequest("ab+c_d-9");
    EXPECT_EQ(r.method(), QVApiRequestMethod::GET);
    EXPECT_EQ(r.version(), "3");
    EXPECT_FALSE(r.parameters().has_value());
    EXPECT_FALSE(r.enableCaching());
    EXPECT_FALSE(r.includeToken());
    // The expected text uses the same encoder, so this shows that the token is encoded, not how;
    // the next test looks at the characters themselves.
    EXPECT_EQ(r.endpoint(), "caching/validate/" + percentEncodePathSegment("ab+c_d-9"));
}

// A decoded token may hold "%", "/" or "..": it must stay one path segment.
TEST(ServerModel, KeepsTheTokenInOneSegment) {
    // "%2e%2e" would decode to ".." if its percent signs were left alone. ".." holds none of the
    // separators, so it needs the separate check at the end of the loop.
    for (const char* token : {"a/../../items", "%2e%2e", "..", "a?b#c"}) {
        std::string endpoint = QVServerModel::validationRequest(token).endpoint();
        // Everything after the fixed prefix is kept, so a slash that came from the token would
        // still be in here.
        std::string segment = endpoint.substr(std::string("caching/validate/").size());
        EXPECT_EQ(segment.find('/'), std::string::npos) << token;
        EXPECT_EQ(segment.find('?'), std::string::npos) << token;
        EXPECT_EQ(segment.find('#'), std::string::npos) << token;
        EXPECT_NE(segment, "..") << token;
    }
}

TEST(ServerModel, ReducesAnswersToThreeValues) {
    using json = nlohmann::json;
    // An empty body gives an empty id, while a body without a usable mediaId gives none at all;
    // the two must stay distinct. A numeric id arrives as text.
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
        auto api = answering(c.answer, std::nullopt, nullptr);
        QVServerModel model(api);
        model.authenticateToken(
            "tok", [&](bool validated, bool valid, const std::optional<std::string>& id) {
                ++res.calls;
                res.validated = validated;
                res.valid = valid;
                res.mediaId = id;
            });
        EXPECT_EQ(res.calls, 1) << c.name;
        // Both flags are true in every row, even where no id came back, so only mediaId tells
        // these answers apart.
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
    auto api = answering(std::nullopt, failure, nullptr);
    QVServerModel model(api);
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
    // The failure's own description has to be part of the line, since the callback receives only
    // the flags and the id.
    EXPECT_TRUE(logs.contains("authenticateToken error: " + failure.description()));
}

TEST(ServerModel, EveryValidationGoesOut) {
    // Declared before the executor, which keeps a pointer to it.
    std::vector<QVApiRequest> seen;
    auto api = answering(nlohmann::json{{"mediaId", "1"}}, std::nullopt, &seen);
    QVServerModel model(api);
    model.authenticateToken("same", [](bool, bool, const std::optional<std::string>&) {});
    model.authenticateToken("same", [](bool, bool, const std::optional<std::string>&) {});
    // Fatal, because both elements are read below. A second request for the same token shows that
    // the first answer was not reused.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].enableCaching());
    EXPECT_FALSE(seen[1].enableCaching());
}

// An executor that holds every request until the test answers it.
struct HeldExecutor {
    // Only the success block is kept, since this executor never answers with an error.
    struct Held {
        std::string endpoint;
        QVAPI::SuccessBlock success;
    };
    std::vector<Held> held;
    // The lambda captures this, so the object has to stay where it was built; in a copy, the
    // executor would still add to the original's list.
    qvtest::FakeApiExecutor executor{
        [this](const QVApiRequest& r, QVAPI::SuccessBlock success, QVAPI::ErrorBlock) {
            held.push_back({r.endpoint(), std::move(success)});
        }};
    // Answers the held request for `token` (mediaId = token) and forgets it.
    void answer(const std::string& token) {
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->endpoint != "caching/validate/" + token) continue;
            // The block is taken out and its entry erased before it is called. The call can make
            // the model send the next waiting validation, which appends to held and would
            // invalidate the iterator.
            auto success = std::move(it->success);
            held.erase(it);
            success(nlohmann::json{{"mediaId", token}});
            return;
        }
        ADD_FAILURE() << "no held validation of " << token;
    }
    std::vector<std::string> endpoints() const {
        std::vector<std::string> out;
        for (const auto& h : held)
            out.push_back(h.endpoint.substr(17));  // after "caching/validate/"
        return out;
    }
};

// One device's validations go out a few at a time, in order, while another device's go
// out at once; beyond the waiting room a device is refused; a withdrawn one never goes out.
TEST(ServerModel, BoundsValidationsPerDevice) {
    HeldExecutor api;
    // Two validations per device may be under way and three more may wait. Of the six asked for
    // below, a1 and a2 go out, a3 to a5 wait, and a6 is refused.
    QVServerModel model(api.executor, QVServerModel::Bounds{2, 3});
    std::vector<std::string> answered;
    // Asks for a validation and notes the id it ends with. As the fake answers with the token as
    // mediaId, answered lists the tokens in the order their callbacks ran.
    auto ask = [&](const char* device, const std::string& token) {
        return model.authenticateToken(
            device, token, [&answered](bool, bool, const std::optional<std::string>& id) {
                answered.push_back(id.value_or("?"));
            });
    };
    std::vector<QVServerModel::Pending> a;
    for (int i = 1; i <= 6; ++i) a.push_back(ask("10.0.0.1", "a" + std::to_string(i)));
    EXPECT_EQ(api.endpoints(), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_FALSE(a[0].refused || a[1].refused || a[2].refused || a[3].refused || a[4].refused);
    // withdraw is empty for a validation that was sent directly, so it has to be tested before it
    // is called.
    EXPECT_FALSE(a[0].withdraw) << "one that went out at once cannot be withdrawn";
    EXPECT_TRUE(a[5].refused);

    // Another device is not held up by the first.
    EXPECT_FALSE(ask("10.0.0.2", "b1").refused);
    EXPECT_EQ(api.endpoints().back(), "b1");

    // a4 is withdrawn while it waits: a3 and then a5 take the turns.
    a[3].withdraw();
    // The answer frees one of the two places, and a3 is sent before this call returns. It stands
    // after b1 because held keeps the order of sending.
    api.answer("a1");
    EXPECT_EQ(api.endpoints(), (std::vector<std::string>{"a2", "b1", "a3"}));
    api.answer("a2");
    EXPECT_EQ(api.endpoints(), (std::vector<std::string>{"b1", "a3", "a5"}));
    // a3 had to wait, so it was given a withdraw function, which can still be called after its
    // turn has come. Its answer must still reach the callback.
    a[2].withdraw();  // already sent: no effect
    api.answer("a3");
    api.answer("a5");
    api.answer("b1");
    EXPECT_TRUE(api.held.empty());
    // a4 and a6 are absent: neither the withdrawn nor the refused validation has its callback run.
    EXPECT_EQ(answered, (std::vector<std::string>{"a1", "a2", "a3", "a5", "b1"}));

    // Once its validations ended, the device starts afresh with its full share.
    for (int i = 7; i <= 9; ++i) EXPECT_FALSE(ask("10.0.0.1", "a" + std::to_string(i)).refused);
    // Two go out and a9 waits, the same split as at the start, so the earlier withdrawal and
    // refusal used up no places.
    EXPECT_EQ(api.endpoints(), (std::vector<std::string>{"a7", "a8"}));
}

}  // namespace
}  // namespace qv
