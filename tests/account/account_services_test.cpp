// The log-in, the company search and the settings cache against the API stand-in.

#include <gtest/gtest.h>

#include "daemon/account/QVCompanyModel.h"
#include "daemon/account/QVSettingsManager.h"
#include "daemon/account/QVUserModel.h"
#include "tests/account/AccountApiFixture.h"
#include "tests/api/StandInProcess.h"

namespace qv::account {
namespace {

using json = nlohmann::json;
using support::AccountApiTest;
using support::LogCapture;
using support::runMainQueueUntil;

// The space, the exclamation mark and the non-ASCII letter each need percent-encoding in a form
// body, so a wrongly encoded or altered password shows up. The leading "pw-Zq8" needs no encoding
// and reads the same in raw and encoded form, which the log checks below rely on.
constexpr const char* kPassword = "pw-Zq8!x wörd";

// Splits the body at each '&' and returns the first matching value, still percent-encoded. The '='
// belongs to the prefix, so a key matches only as a whole name. For "product=selfservice&email=a"
// and the key "email", the first pair ends at 19, the search goes on from 20, and the result is
// "a".
std::string formValue(const std::string& body, const std::string& key) {
    std::string prefix = key + "=";
    std::size_t start = 0;
    // The bound includes body.size(): after a trailing '&' start equals the size, where substr
    // still gives an empty string. Past the size it would throw.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        std::string pair =
            body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (pair.rfind(prefix, 0) == 0) return pair.substr(prefix.size());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // A marker rather than an empty string, since a key that is present without a value already
    // returns "".
    return "<missing>";
}

// What the completion block delivered. called tells a block that never ran from one that ran with
// a null session.
struct LoginResult {
    bool called = false;
    QVUserModel::Outcome outcome;
    std::shared_ptr<QVSession> session;
};

class LoginTest : public AccountApiTest {
  protected:
    LoginResult logIn() {
        // The block shares ownership of the result, so it can still write to valid memory if it
        // runs after the wait has given up and logIn() has returned.
        auto result = std::make_shared<LoginResult>();
        QVCompany company;
        // Differs from the company 77 in the answer below, so the test can tell whether the
        // session's company comes from the answer or from the request.
        company.companyId = 424242;
        QVUserModel::getInstance().authenticateWithCompany(
            company, "ann@example.com", kPassword,
            [result](const QVUserModel::Outcome& outcome, std::shared_ptr<QVSession> session) {
                result->called = true;
                result->outcome = outcome;
                result->session = std::move(session);
            });
        // An EXPECT, because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_TRUE(runMainQueueUntil([&] { return result->called; }));
        return *result;
    }
};

TEST_F(LoginTest, ALogInMakesAnUnstoredTeacherSession) {
    // The answer says parent and not teacher, and names another company than the request. The
    // checks below thus show which values are taken over and which are overridden.
    answer("POST", "/login",
           json{{"token", "T-77"},
                {"company", 77},
                {"authenticatedAs",
                 {{"id", 5}, {"firstName", "Ann"}, {"isTeacher", false}, {"isParent", true}}}});
    LogCapture log;
    LoginResult result = logIn();

    // Has to stop the test on failure, since std::get throws when the variant holds the other
    // alternative.
    ASSERT_TRUE(std::holds_alternative<json>(result.outcome));
    EXPECT_EQ(std::get<json>(result.outcome)["token"], "T-77");
    ASSERT_NE(result.session, nullptr);
    EXPECT_EQ(result.session->token(), "T-77");
    EXPECT_EQ(result.session->companyId(), 77);
    ASSERT_TRUE(result.session->user().has_value());
    EXPECT_EQ(result.session->user()->userId(), 5);
    EXPECT_EQ(result.session->user()->getUserTypeString(), "teacher");  // whatever the answer says
    // Logging in only hands the session to the caller; nothing is written under the session key of
    // the settings domain.
    EXPECT_FALSE(domain().get(kQVSessionStoreKey).has_value());

    std::vector<json> requests = requestsTo("/login");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    std::string body = qv::test::bodyBytes(requests[0]);
    EXPECT_EQ(formValue(body, "product"), "selfservice");
    EXPECT_EQ(formValue(body, "email"), "ann%40example.com");
    EXPECT_EQ(formValue(body, "companyId"), "424242");
    EXPECT_EQ(formValue(body, "password"), "pw-Zq8%21x%20w%C3%B6rd");  // sent as typed

    // Looking for the part before the first encoded character catches the password both as typed
    // and as it stands in the request body.
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("pw-Zq8"), std::string::npos) << line;
    }
}

TEST_F(LoginTest, ASecondLogInIsNeverAnsweredFromTheCache) {
    // Same endpoint and parameter count: a cached answer would hand out the first token.
    answer("POST", "/login", json{{"token", "first"}});
    EXPECT_EQ(logIn().session->token(), "first");
    answer("POST", "/login", json{{"token", "second"}});
    EXPECT_EQ(logIn().session->token(), "second");
    // The tokens show that each caller got its own answer; the count shows that both calls reached
    // the API.
    EXPECT_EQ(requestsTo("/login").size(), 2u);
}

TEST_F(LoginTest, ARefusedLogInGivesTheFailureAndNoSession) {
    answer("POST", "/login", json{{"error", "wrong password"}, {"password", "echo"}}, 401);
    LogCapture log;
    LoginResult result = logIn();
    ASSERT_TRUE(std::holds_alternative<QVFailureDictionary>(result.outcome));
    EXPECT_EQ(result.session, nullptr);
    // The log is compared with the very description the caller receives, including the prefix's
    // unusual capitals, so a change to either text must be made here too.
    EXPECT_TRUE(
        log.contains("ERror: " + std::get<QVFailureDictionary>(result.outcome).description()));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("pw-Zq8"), std::string::npos) << line;
    }
}

// companies is optional because no list and an empty list mean different things: a failed search
// gives none, a successful one without hits an empty vector.
struct SearchResult {
    bool called = false;
    bool success = false;
    std::optional<std::vector<QVCompany>> companies;
};

class CompanySearchTest : public AccountApiTest {
  protected:
    SearchResult search(const std::string& filter) {
        auto result = std::make_shared<SearchResult>();
        QVCompanyModel::getInstance().getCompaniesWithFilter(
            filter, [result](bool success, const std::optional<std::vector<QVCompany>>& companies) {
                result->called = true;
                result->success = success;
                // The list arrives by const reference, so it is copied to remain readable after
                // the block returns.
                result->companies = companies;
            });
        EXPECT_TRUE(runMainQueueUntil([&] { return result->called; }));
        return *result;
    }
};

TEST_F(CompanySearchTest, AnEntryWithoutIdIsLeftOut) {
    // The entry without an id stands in the middle, so the checks show that it is skipped without
    // ending the list or disturbing the order: ids 1 and 3 end up at positions 0 and 1.
    answer("POST", "/login/companies",
           json{{"result", json::array({{{"id", 1}, {"name", "Sunny"}},
                                        {{"name", "Nameless"}},
                                        {{"id", 3}, {"name", "Rainy"}}})}});
    SearchResult result = search("Sun");
    EXPECT_TRUE(result.success);
    ASSERT_TRUE(result.companies.has_value());
    ASSERT_EQ(result.companies->size(), 2u);
    EXPECT_EQ((*result.companies)[0].name, "Sunny");
    EXPECT_EQ((*result.companies)[1].companyId, 3);
    std::vector<json> requests = requestsTo("/login/companies");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(qv::test::bodyBytes(requests[0]), "filter=Sun");
}

TEST_F(CompanySearchTest, EachSearchAsksTheApi) {
    // Nlohmann reads a braced list of string-first pairs as an object, so json::array is spelled
    // out to keep the outer level a list.
    answer("POST", "/login/companies", json{{"result", json::array({{{"id", 1}}})}});
    EXPECT_EQ(search("a").companies->size(), 1u);
    answer("POST", "/login/companies", json{{"result", json::array({{{"id", 1}}, {{"id", 2}}})}});
    EXPECT_EQ(search("b").companies->size(), 2u);
    EXPECT_EQ(requestsTo("/login/companies").size(), 2u);
}

TEST_F(CompanySearchTest, NoResultIsAnEmptyList) {
    // The answer lacks the "result" key altogether, which still counts as success.
    answer("POST", "/login/companies", json::object());
    SearchResult result = search("x");
    EXPECT_TRUE(result.success);
    ASSERT_TRUE(result.companies.has_value());
    EXPECT_TRUE(result.companies->empty());
}

TEST_F(CompanySearchTest, AFailedSearchIsLogged) {
    answer("POST", "/login/companies", json{{"error", "down"}}, 503);
    LogCapture log;
    SearchResult result = search("x");
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.companies.has_value());
    EXPECT_TRUE(log.contains("Got error: "));
}

struct SettingsResult {
    int calls = 0;
    bool success = false;
    std::shared_ptr<const QVSettings> settings;
    bool fromCache = false;
};

class SettingsCacheTest : public AccountApiTest {
  protected:
    const std::string kPath = std::string("/login/settings/") + support::kEncodedTestProduct;

    // Asks for the settings; answers whether the block ran before the call returned.
    bool ask(SettingsResult& result) {
        // The block writes straight into the caller's result, which therefore has to outlive the
        // request.
        manager_.settings(
            [&result](bool success, std::shared_ptr<const QVSettings> settings, bool fromCache) {
                ++result.calls;
                result.success = success;
                result.settings = std::move(settings);
                result.fromCache = fromCache;
            });
        // Must be read before the queue is run. After the wait calls is above 0 in either case,
        // and a cached answer would look like a fetched one.
        bool atOnce = result.calls > 0;
        EXPECT_TRUE(runMainQueueUntil([&] { return result.calls > 0; }));
        return atOnce;
    }

    // GoogleTest builds a new fixture for each test, so no test works with a manager another one
    // has used.
    QVSettingsManager manager_;
};

TEST_F(SettingsCacheTest, OneRequestUntilTheCacheIsPurged) {
    answer("GET", kPath, json{{"isDemoKit", true}, {"teacher", {{"allowLessons", true}}}});
    LogCapture log;
    SettingsResult first;
    EXPECT_FALSE(ask(first));
    EXPECT_TRUE(first.success);
    ASSERT_NE(first.settings, nullptr);
    EXPECT_TRUE(first.settings->isDemoKit());
    EXPECT_TRUE(first.settings->teacher().allowLessons());
    EXPECT_FALSE(first.fromCache);
    EXPECT_TRUE(log.contains("REsponse: "));

    SettingsResult second;
    EXPECT_TRUE(ask(second));  // from the cache, on this thread
    EXPECT_TRUE(second.success);
    // Compares the pointers, not the contents: the cache hands out the same settings object again.
    EXPECT_EQ(second.settings, first.settings);
    EXPECT_TRUE(second.fromCache);
    EXPECT_EQ(requestsTo(kPath).size(), 1u);

    manager_.purgeCache();
    SettingsResult third;
    EXPECT_FALSE(ask(third));
    EXPECT_FALSE(third.fromCache);
    EXPECT_EQ(requestsTo(kPath).size(), 2u);
}

TEST_F(SettingsCacheTest, AFailureIsNotCached) {
    answer("GET", kPath, json{{"error", "no"}}, 500);
    LogCapture log;
    SettingsResult failed;
    ask(failed);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.settings, nullptr);
    EXPECT_FALSE(failed.fromCache);
    EXPECT_TRUE(log.contains("ERror: "));

    answer("GET", kPath, json{{"isDemoKit", true}});
    SettingsResult next;
    // The false shows that the block did not run within the call, and the count of 2 below that
    // the API was asked again instead of the failure being repeated.
    EXPECT_FALSE(ask(next));
    EXPECT_TRUE(next.success);
    EXPECT_EQ(requestsTo(kPath).size(), 2u);
}

}  // namespace
}  // namespace qv::account
