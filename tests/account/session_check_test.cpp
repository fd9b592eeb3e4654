// The session check against the management API stand-in.

#include "daemon/account/QVSessionManager.h"

#include <gtest/gtest.h>

#include "tests/account/AccountApiFixture.h"

namespace qv::account {
namespace {

using json = nlohmann::json;
using support::AccountApiTest;
using support::NotificationCounter;
using support::RecordingSessionDelegate;
using support::runMainQueueUntil;

// The product is part of the path in its encoded form. answer() and requestsTo() are both given
// this same path, so the prepared answers and the counted requests belong together.
const std::string kSessionPath = std::string("/login/session/") + support::kEncodedTestProduct;

// A session before its first check: the user has the teacher role from initWithDictionary, and
// there is no device or company yet.
std::shared_ptr<QVSession> teacherSession() {
    return QVSession::initWithToken(
        "tok-1",
        QVUser::initWithDictionary(json{{"id", 31}, {"firstName", "Ann"}, {"lastName", "Lee"}}));
}

// The answer of a successful check. It has no "UDID" key, which the device rule in
// ThePrimaryDeviceIsTakenOnlyWhenUdidIsNotNull depends on; both role flags are false, which makes
// the user a student; and the company id is a text.
json confirmedAnswer() {
    return json{{"settings", {{"isDemoKit", true}, {"client", {{"allowLogoff", true}}}}},
                {"isTeacher", false},
                {"isParent", false},
                {"primaryDevice", {{"UDID", "P-1"}, {"name", "Ann's iPad"}}},
                {"ownedDevices", json::array({{{"UDID", "O-1"}}, {{"UDID", "O-2"}}})},
                {"company", "654321"}};
}

class SessionCheckTest : public AccountApiTest {
  protected:
    void SetUp() override {
        AccountApiTest::SetUp();
        manager_ = std::make_unique<QVSessionManager>();
        // The manager does not keep its delegate alive, so the fixture holds the shared pointer
        // for the whole test.
        manager_->setDelegate(delegate_);
    }
    void TearDown() override {
        // The manager goes first, so that it does not outlive the surroundings that the base
        // fixture set up.
        manager_.reset();
        AccountApiTest::TearDown();
    }
    // Runs one determination and waits for its result.
    const support::DeterminationResult& determine() {
        // Counting from the present size keeps an older result from ending the wait: with one
        // result in the list, the wait ends only at two.
        std::size_t before = delegate_->results.size();
        manager_->determineSessionState();
        EXPECT_TRUE(runMainQueueUntil([&] { return delegate_->results.size() > before; }));
        // The reference points into the delegate's list, so a caller reads it, or copies what it
        // needs, before the next check adds a result.
        return delegate_->results.back();
    }

    std::unique_ptr<QVSessionManager> manager_;
    std::shared_ptr<RecordingSessionDelegate> delegate_ =
        std::make_shared<RecordingSessionDelegate>();
};

TEST_F(SessionCheckTest, AConfirmedSessionTakesTheAnswer) {
    manager_->storeSession(teacherSession());
    answer("GET", kSessionPath, confirmedAnswer());
    // Set up after storeSession, whose own state change would otherwise be counted.
    NotificationCounter changed(kQVSessionStateChangedNotification);
    NotificationCounter determined(kQVSessionStateDeterminedNotification);

    const support::DeterminationResult& result = determine();
    EXPECT_EQ(delegate_->willCount, 1);
    EXPECT_EQ(result.state, QVSessionState::confirmed);
    ASSERT_NE(result.settings, nullptr);
    EXPECT_TRUE(result.settings->isDemoKit());
    EXPECT_TRUE(result.settings->client().allowLogoff());
    // The delegate and the manager share one settings object; the comparison is between pointers.
    EXPECT_EQ(manager_->currentSettings(), result.settings);
    EXPECT_EQ(determined.count(), 1);
    EXPECT_EQ(changed.count(), 0);  // written back silently

    std::vector<json> requests = requestsTo(kSessionPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["headers"]["x-server-protocol-version"], "3");

    std::shared_ptr<QVSession> session = manager_->currentSession();
    EXPECT_TRUE(session->user()->isStudent());  // neither teacher nor parent
    EXPECT_EQ(session->user()->getUserTypeString(), "student");
    ASSERT_TRUE(session->device().has_value());
    EXPECT_EQ(session->device()->name(), "Ann's iPad");
    // The session takes its UDID from the primary device, since the answer has none at its top
    // level.
    EXPECT_EQ(session->UDID(), "P-1");
    ASSERT_TRUE(session->ownedDevices().has_value());
    ASSERT_EQ(session->ownedDevices()->size(), 2u);
    EXPECT_EQ((*session->ownedDevices())[1].UDID(), "O-2");
    EXPECT_EQ(session->companyId(), 654321);

    // What was written back is what a later start finds.
    QVSessionManager later;
    // A new manager has only the store to read from, so these values prove that the result of the
    // check was written and not just kept in memory.
    EXPECT_EQ(later.currentSession()->UDID(), "P-1");
    EXPECT_TRUE(later.currentSession()->user()->isStudent());
    EXPECT_EQ(later.currentSession()->token(), "tok-1");
}

TEST_F(SessionCheckTest, EveryCheckAsksAgainAndKeepsAKnownDevice) {
    manager_->storeSession(teacherSession());
    answer("GET", kSessionPath, confirmedAnswer());
    determine();
    json second = confirmedAnswer();
    // The second answer changes both the device and the role, so one check shows that they are
    // treated differently: the known device P-1 stays, while the role follows each answer.
    second["primaryDevice"]["UDID"] = "P-2";
    second["isTeacher"] = true;
    answer("GET", kSessionPath, second);
    EXPECT_EQ(determine().state, QVSessionState::confirmed);
    EXPECT_EQ(requestsTo(kSessionPath).size(), 2u);  // never answered from the cache
    EXPECT_EQ(manager_->currentSession()->UDID(), "P-1");
    EXPECT_TRUE(manager_->currentSession()->user()->isTeacher());
}

TEST_F(SessionCheckTest, ThePrimaryDeviceIsTakenOnlyWhenUdidIsNotNull) {
    struct Case {
        const char* what;
        json udid;  // discarded: leave the key out
        bool managed;
        bool expectDevice;
    };
    // Only an explicit null holds the device back; a missing key lets it through just as a text
    // does. A session from a managed configuration takes no primary device even where the missing
    // key would allow it.
    const Case cases[] = {
        {"UDID null", nullptr, false, false},
        {"UDID missing", json(json::value_t::discarded), false, true},
        {"UDID given", "X-1", false, true},
        {"managed configuration", json(json::value_t::discarded), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json body = confirmedAnswer();
        // A discarded value serves as the mark for "no key", because null is itself one of the
        // cases.
        if (!c.udid.is_discarded()) body["UDID"] = c.udid;
        answer("GET", kSessionPath, body);
        // Each row needs a new session: one that already has a device would keep it and hide the
        // effect of the answer.
        manager_->storeSession(
            c.managed ? QVSession::initWithManagedConfiguration(Dict{{"token", "t"}, {"id", 4}})
                      : teacherSession());
        EXPECT_EQ(determine().state, QVSessionState::confirmed);
        std::shared_ptr<QVSession> session = manager_->currentSession();
        EXPECT_EQ(session->device().has_value(), c.expectDevice);
        EXPECT_EQ(session->UDID().has_value(), c.expectDevice);
        // The owned devices are taken in every row, also where the primary device is refused.
        EXPECT_EQ(session->ownedDevices()->size(), 2u);
    }
}

TEST_F(SessionCheckTest, AFailedCheckKeepsTheLastSettingsAndTheSession) {
    manager_->storeSession(teacherSession());
    answer("GET", kSessionPath, confirmedAnswer());
    // Copies the shared pointer out of the result, since the reference from determine() is not
    // meant to last beyond the next check.
    std::shared_ptr<const QVSettings> settings = determine().settings;
    ASSERT_NE(settings, nullptr);

    // Replaces the prepared answer for the same path, so the next check meets a 401.
    answer("GET", kSessionPath, json{{"message", "expired"}}, 401);
    NotificationCounter determined(kQVSessionStateDeterminedNotification);
    const support::DeterminationResult& failed = determine();
    EXPECT_EQ(failed.state, QVSessionState::checkFailed);
    // The result of a failed check carries no settings, although the manager still holds the
    // earlier ones. A delegate must not take null to mean that there are none.
    EXPECT_EQ(failed.settings, nullptr);
    EXPECT_EQ(determined.count(), 1);
    EXPECT_EQ(manager_->currentSettings(), settings);
    ASSERT_TRUE(manager_->hasSession());
    EXPECT_EQ(manager_->currentSession()->companyId(), 654321);

    // The settings stay even after the session is gone.
    manager_->destroySession();
    EXPECT_EQ(manager_->currentSettings(), settings);
}

TEST_F(SessionCheckTest, AnAnswerForADestroyedSessionDoesNotBringItBack) {
    manager_->storeSession(teacherSession());
    answer("GET", kSessionPath, confirmedAnswer());
    manager_->determineSessionState();
    // The answer is delivered on the main queue, which has not run yet.
    manager_->destroySession();
    // The check still reports a result after the session is gone; waiting for it makes sure the
    // answer was handled before the store is examined.
    ASSERT_TRUE(runMainQueueUntil([&] { return !delegate_->results.empty(); }));
    EXPECT_FALSE(manager_->hasSession());
    EXPECT_FALSE(domain().get(kQVSessionStoreKey).has_value());
    EXPECT_FALSE(QVSessionManager().hasSession());
}

TEST_F(SessionCheckTest, StoringChecksTheNewSessionWhileUpdatesAreOn) {
    // The answer has to be in place before storeSession, which starts a check by itself once
    // updates are on.
    answer("GET", kSessionPath, confirmedAnswer());
    manager_->startUpdatingSessionChanges();
    manager_->storeSession(teacherSession());
    ASSERT_TRUE(runMainQueueUntil([&] { return !delegate_->results.empty(); }));
    EXPECT_EQ(delegate_->results[0].state, QVSessionState::confirmed);
    EXPECT_EQ(requestsTo(kSessionPath).size(), 1u);

    manager_->stopUpdatingSessionChanges();
    manager_->storeSession(teacherSession());
    // The condition is never true, so the queue runs for the full 100 ms and gives an unwanted
    // check time to show itself.
    runMainQueueUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(delegate_->results.size(), 1u);
    EXPECT_EQ(requestsTo(kSessionPath).size(), 1u);
}

TEST_F(SessionCheckTest, AnAnswerAfterTheManagerIsGoneIsDropped) {
    manager_->storeSession(teacherSession());
    answer("GET", kSessionPath, confirmedAnswer());
    manager_->determineSessionState();
    // The request is already started when its manager goes away, so its completion has to cope
    // with a manager that no longer exists.
    manager_.reset();
    NotificationCounter determined(kQVSessionStateDeterminedNotification);
    // Waits until the request has arrived; without it, the silence checked below could just mean
    // that nothing was sent.
    ASSERT_TRUE(runMainQueueUntil([&] { return requestsTo(kSessionPath).size() == 1; }));
    runMainQueueUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(delegate_->results.empty());
    EXPECT_EQ(determined.count(), 0);
}

}  // namespace
}  // namespace qv::account
