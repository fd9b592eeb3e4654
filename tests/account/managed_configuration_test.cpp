/*
 * Checks when a managed configuration in the settings domain is reported to the delegate and when
 * it is held back. While monitoring, a change of any entry in the domain makes the manager compare
 * the stored configuration with the last one it reported. Such changes wait on the test main
 * queue, so nothing arrives before runPending(). requestUpdate() needs neither the queue nor a
 * difference and reports directly. RecordingDelegate counts starts and stops and keeps the reports
 * for the tests to examine.
 */
#include "daemon/account/QVManagedConfigurationManager.h"

#include <gtest/gtest.h>

#include "daemon/api/QVApiRequest.h"
#include "tests/account/AccountFixture.h"

namespace qv::account {
namespace {

using support::AccountStoreTest;
using support::testMainQueue;

// Both fields are optional so that a report of no configuration differs from one of an empty
// dictionary.
struct Report {
    std::optional<Value> action;
    std::optional<Dict> settings;
};

class RecordingDelegate : public QVManagedConfigurationManagerDelegate {
  public:
    void didStartMonitoringManagedConfiguration(QVManagedConfigurationManager&) override {
        ++starts;
    }
    void didStopMonitoringManagedConfiguration(QVManagedConfigurationManager&) override { ++stops; }
    void managedConfigurationManager(QVManagedConfigurationManager&,
                                     const std::optional<Value>& action,
                                     const std::optional<Dict>& settings) override {
        // The arguments are references, so the report keeps copies that can be read after the
        // call.
        reports.push_back({action, settings});
    }
    int starts = 0;
    int stops = 0;
    std::vector<Report> reports;
};

class ManagedConfigurationTest : public AccountStoreTest {
  protected:
    void SetUp() override {
        AccountStoreTest::SetUp();
        manager_.setDelegate(delegate_);
    }
    // A change of another entry of the settings domain, delivered on the main queue.
    void touchOtherEntry() {
        // The counter gives the entry a new value on each call, so each touch is a real change,
        // while the configuration remains as it was.
        domain().set("unrelated", ++touches_);
        testMainQueue().runPending();
    }
    void setConfiguration(const Dict& configuration) {
        domain().set(kQVManagedConfigurationKey, configuration);
        testMainQueue().runPending();
    }

    QVManagedConfigurationManager manager_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    int touches_ = 0;
};

const Dict kConfiguration{{"action", "login"}, {"token", "t"}, {"id", 5}};

TEST_F(ManagedConfigurationTest, StartingNeedsADelegate) {
    // A manager of its own, because SetUp() has already given manager_ a delegate.
    QVManagedConfigurationManager lonely;
    try {
        lonely.startMonitoringManagedConfiguration();
        FAIL() << "no exception";
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "Please set the delegate first using the 'setDelegate:' method");
    }
}

TEST_F(ManagedConfigurationTest, ReportsEachNewConfigurationOnce) {
    domain().set(kQVManagedConfigurationKey, kConfiguration);
    // Empties the queue before monitoring starts, so the report further down can only come from
    // the touch.
    testMainQueue().runPending();
    manager_.startMonitoringManagedConfiguration();
    EXPECT_EQ(delegate_->starts, 1);
    EXPECT_TRUE(delegate_->reports.empty());  // starting does not compare

    touchOtherEntry();
    ASSERT_EQ(delegate_->reports.size(), 1u);
    EXPECT_EQ(delegate_->reports[0].action, Value("login"));
    EXPECT_EQ(delegate_->reports[0].settings, kConfiguration);

    touchOtherEntry();
    EXPECT_EQ(delegate_->reports.size(), 1u);

    Dict changed = kConfiguration;
    changed["action"] = "logout";
    setConfiguration(changed);
    // The change was already delivered within setConfiguration(). This extra touch shows that it
    // is not reported again: 2 reports, not 3.
    touchOtherEntry();
    ASSERT_EQ(delegate_->reports.size(), 2u);
    EXPECT_EQ(delegate_->reports[1].action, Value("logout"));
}

TEST_F(ManagedConfigurationTest, NoConfigurationIsReportedOnceAsNone) {
    manager_.startMonitoringManagedConfiguration();
    touchOtherEntry();
    // Absence is compared like any other state, so the second touch brings nothing new.
    touchOtherEntry();
    ASSERT_EQ(delegate_->reports.size(), 1u);
    EXPECT_FALSE(delegate_->reports[0].action.has_value());
    EXPECT_FALSE(delegate_->reports[0].settings.has_value());
}

TEST_F(ManagedConfigurationTest, AConfigurationThatIsNoDictionaryCountsAsNone) {
    domain().set(kQVManagedConfigurationKey, "text");
    EXPECT_FALSE(manager_.currentManagedConfiguration().has_value());
    manager_.requestUpdate();
    ASSERT_EQ(delegate_->reports.size(), 1u);
    EXPECT_FALSE(delegate_->reports[0].settings.has_value());
}

TEST_F(ManagedConfigurationTest, RequestUpdateReportsAgainAtOnce) {
    setConfiguration(kConfiguration);
    manager_.requestUpdate();  // works without monitoring, on this thread
    manager_.requestUpdate();
    ASSERT_EQ(delegate_->reports.size(), 2u);
    EXPECT_EQ(delegate_->reports[1].settings, kConfiguration);

    setConfiguration(Dict{});
    manager_.requestUpdate();
    EXPECT_EQ(delegate_->reports.size(), 2u);  // an empty configuration is never news

    // Removing the entry is reported, although emptying it was not: none and an empty dictionary
    // are treated differently.
    domain().remove(kQVManagedConfigurationKey);
    manager_.requestUpdate();
    ASSERT_EQ(delegate_->reports.size(), 3u);
    EXPECT_FALSE(delegate_->reports[2].settings.has_value());
    EXPECT_FALSE(delegate_->reports[2].action.has_value());
}

TEST_F(ManagedConfigurationTest, NothingArrivesAfterStop) {
    manager_.startMonitoringManagedConfiguration();
    domain().set(kQVManagedConfigurationKey, kConfiguration);
    // Stopped while that change still waits on the main queue.
    manager_.stopMonitoringManagedConfiguration();
    EXPECT_EQ(delegate_->stops, 1);
    testMainQueue().runPending();
    touchOtherEntry();
    EXPECT_TRUE(delegate_->reports.empty());

    manager_.startMonitoringManagedConfiguration();
    // The configuration set before the stop was never reported, so the first touch after the
    // restart still finds it new.
    touchOtherEntry();
    ASSERT_EQ(delegate_->reports.size(), 1u);
    EXPECT_EQ(delegate_->reports[0].settings, kConfiguration);
}

TEST_F(ManagedConfigurationTest, ReleasedManagerStopsObserving) {
    // Declared outside the block so that it outlives the manager and can still be checked for late
    // reports.
    auto delegate = std::make_shared<RecordingDelegate>();
    {
        QVManagedConfigurationManager shortLived;
        shortLived.setDelegate(delegate);
        shortLived.startMonitoringManagedConfiguration();
        domain().set("unrelated", 1);  // queued, then the manager is gone
    }
    testMainQueue().runPending();
    touchOtherEntry();
    EXPECT_TRUE(delegate->reports.empty());
}

}  // namespace
}  // namespace qv::account
