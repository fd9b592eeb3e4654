/*
 * Drives a QVGlobalStatus against fake sync services and a scheduler the tests advance by hand, so
 * the timer test needs no real waiting. setStatus() or a check puts a code in place, status()
 * looks at it without taking it, and reportStatus() takes it and leaves 0. The copy in the
 * settings domain is separate state, read here through stored(). Settings, operation queues and
 * the notification center are reached through process-wide accessors, so tests share them although
 * each has its own status object.
 */
#include "daemon/status/QVGlobalStatus.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/sync/QVOperationQueues.h"
#include "platform/ManualScheduler.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SettingsDomain.h"
#include "tests/sync/FakeSyncServices.h"
#include "tests/sync/SyncTestSupport.h"

namespace {

using namespace std::chrono_literals;

// The TempDir is made on the first call and never deleted, so the returned reference and the
// folder stay valid for the rest of the process.
const std::string& processRoot() {
    static auto* root = new qvtest::TempDir();
    return root->path();
}

class GlobalStatusTest : public ::testing::Test {
  protected:
    // The main scheduler is set before the status object is used, and the first report takes
    // whatever code the object starts with, so each test begins at 0.
    void SetUp() override {
        qv::Paths::setRoot(processRoot());
        qv::setMainScheduler(&scheduler);
        status().reportStatus();
    }
    // Runs before the fixture's members are destroyed, so the global pointer never refers to a
    // dead scheduler.
    void TearDown() override { qv::setMainScheduler(nullptr); }
    qv::QVGlobalStatus& status() { return globalStatus; }
    static std::int64_t stored() {
        // -100 is a code no test expects, so a missing setting fails a comparison instead of
        // passing as 0.
        auto v = qv::SettingsDomain::standard().get("status");
        return v ? v->integerValue() : -100;
    }

    // Order matters: globalStatus is built from services and is destroyed before it, and the
    // scheduler outlives both.
    qv::ManualScheduler scheduler;
    qvtest::TempDir dir;
    qvtest::FakeSyncServices services{dir / "CacheItems"};
    qv::QVGlobalStatus globalStatus{services, services};
};

// A code's life: checks turn the queues into 1 or 2, an error survives them until it is
// handed out once, and the stored copy is the code each check found.
TEST_F(GlobalStatusTest, CodesAreHandedOutOnceAndErrorsSurviveChecks) {
    EXPECT_EQ(status().reportStatus(), 0);

    status().checkQueueStatus();
    // The check stores the code it found, 0, and only then moves on to 2, so the stored copy lags
    // one step behind.
    EXPECT_EQ(stored(), 0);
    EXPECT_EQ(status().reportStatus(), 2);
    EXPECT_EQ(status().reportStatus(), 0);

    for (std::int64_t error : {5, 6, 7, 8}) {
        status().setStatus(error);
        // Two checks in a row: the error must still be there for the second one to find and store.
        // Once it has been reported the code is 0, and the next check may set 2 again.
        status().checkQueueStatus();
        status().checkQueueStatus();
        EXPECT_EQ(status().status(), error);
        EXPECT_EQ(stored(), error);
        EXPECT_EQ(status().reportStatus(), error);
        EXPECT_EQ(status().reportStatus(), 0);
        status().checkQueueStatus();
        EXPECT_EQ(status().status(), 2);
    }
}

// While caching is on without a usable volume every check sets 7, so the code returns after
// each report for as long as that lasts; with caching off, or the volume back, checks go on
// as before.
TEST_F(GlobalStatusTest, UnusableVolumeKeepsSevenWhileCachingIsOn) {
    services.volumeProblem = "the setting \"volume\" is missing";
    for (int i = 0; i < 2; ++i) {
        status().checkQueueStatus();
        EXPECT_EQ(status().reportStatus(), 7);
        EXPECT_EQ(status().reportStatus(), 0);
    }
    // With 5 pending, the check would otherwise set 7 here, because the volume problem is still in
    // place.
    status().setStatus(5);
    status().checkQueueStatus();
    EXPECT_EQ(status().reportStatus(), 5) << "an error waiting to be handed out was replaced";

    // The volume problem stays set, so the 2 shows that it counts only while caching is on.
    services.enabled = false;
    status().checkQueueStatus();
    EXPECT_EQ(status().reportStatus(), 2);
    services.enabled = true;
    services.volumeProblem.reset();
    status().checkQueueStatus();
    EXPECT_EQ(status().reportStatus(), 2);
}

TEST_F(GlobalStatusTest, EveryCheckStoresTheCodeAndPostsTheChange) {
    int changes = 0;
    // The observer writes to a local variable, so it must be removed before the test returns.
    auto token = qv::NotificationCenter::defaultCenter().addObserver(
        qv::kUserDefaultsDidChangeNotification,
        [&](const std::string&, const qv::Value&) { ++changes; });
    status().setStatus(1);
    status().checkQueueStatus();
    // The first check finds 1 and stores it, then idle queues turn the code into 2, which the
    // second check finds and stores. Two checks give two posts; setStatus() adds none.
    EXPECT_EQ(stored(), 1);
    status().checkQueueStatus();
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(status().statusHelper().getPreviousStatus(), 2);
    qv::NotificationCenter::defaultCenter().removeObserver(token);
}

// Operations that wait in a queue make the code 1.
TEST_F(GlobalStatusTest, BusyQueueGivesOne) {
    struct Blocking : qv::Operation {
        std::atomic<bool>* release;
        void main() override {
            while (!release->load()) std::this_thread::yield();
        }
    };
    std::atomic<bool> release{false};
    auto op = std::make_shared<Blocking>();
    // The flag is set before the operation is queued, because main() may start at once on another
    // thread.
    op->release = &release;
    qv::QVOperationQueues::sharedManager().removeQueue().addOperation(op);
    status().checkQueueStatus();
    EXPECT_EQ(status().status(), 1);
    release = true;
}

TEST_F(GlobalStatusTest, TimerChecksEveryTwoMinutes) {
    status().startStatusTimer();
    // One second short of the interval nothing has run yet, which also shows that starting the
    // timer does not check at once. The later 120 seconds show that it repeats.
    scheduler.advance(119s);
    EXPECT_EQ(status().status(), 0);
    scheduler.advance(1s);
    EXPECT_EQ(status().status(), 2);
    EXPECT_EQ(status().reportStatus(), 2);
    scheduler.advance(120s);
    EXPECT_EQ(status().status(), 2);
}

TEST_F(GlobalStatusTest, ErrorCodesAreThoseAboveThree) {
    const qv::QVGlobalStatusHelper helper;
    for (std::int64_t code : {-1, 0, 1, 2, 3}) EXPECT_FALSE(helper.isError(code)) << code;
    for (std::int64_t code : {4, 5, 8, 99}) EXPECT_TRUE(helper.isError(code)) << code;
}

TEST_F(GlobalStatusTest, StatusReportGoesToTheErrorEndpointWithCachingOn) {
    std::optional<bool> answer;
    // An optional tells an answer of false from a callback that never ran. The request is recorded
    // during the call, while the answer waits for runPending().
    status().statusModel().updateGlobalStatus(5, [&](bool ok) { answer = ok; });
    scheduler.runPending();
    EXPECT_EQ(answer, true);
    ASSERT_EQ(services.calls.size(), 1u);
    EXPECT_EQ(services.calls[0].endpoint, "caching/error/5");
    EXPECT_EQ(services.calls[0].method, qv::QVApiRequestMethod::POST);
    EXPECT_EQ(services.calls[0].version, "3");
    EXPECT_TRUE(services.calls[0].enableCaching);
    EXPECT_TRUE(services.calls[0].includeToken);

    status().statusModel().updateGlobalStatus(-2, [](bool) {});
    // A negative code goes into the path with its sign.
    EXPECT_EQ(services.calls.back().endpoint, "caching/error/-2");
}

TEST_F(GlobalStatusTest, CheckUpdateRequiredClearsOnSuccessAndStoresOnFailure) {
    status().setStatus(5);
    status().checkUpdateRequired(7);
    scheduler.runPending();
    // The endpoint carries the current code, 5, not the argument 7. Success then clears the code
    // to 0.
    EXPECT_EQ(services.calls.back().endpoint, "caching/error/5");
    EXPECT_EQ(status().status(), 0);

    services.otherCallsFail = true;
    qvtest::LogCapture log;
    status().setStatus(6);
    status().checkUpdateRequired(7);
    scheduler.runPending();
    // On failure the code stays 6, and the argument 7 is what lands in the settings.
    EXPECT_EQ(status().status(), 6);
    EXPECT_EQ(stored(), 7);
    EXPECT_EQ(log.countStartingWith("🚨 QV Error: updateGlobalStatus error: "), 1);
}

}  // namespace
