/*
 * Checks the daemon's check-in with the API: what the request carries and when one is sent.
 * QVDeviceModel builds and sends a request, QVNetworkHelper finds the address and watches it for
 * changes, and QVDeviceManager sends at start and every hour. All share one QVCheckInContext,
 * which the fixture fills with a fake address list and a fake executor that records requests. Time
 * moves only when a test advances the manual scheduler, so send times can be compared exactly. The
 * last address is kept in the settings domain, which links one start to the next.
 */
#include "daemon/status/QVDeviceManager.h"
#include "daemon/status/QVDeviceModel.h"
#include "daemon/status/QVNetworkHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "platform/SettingsDomain.h"
#include "tests/support/FakeApiExecutor.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using qv::InterfaceAddress;

namespace {

class FakeAddresses final : public qv::InterfaceAddressSource {
  public:
    // nullopt stands for a list that could not be read, an empty vector for one without
    // interfaces.
    std::optional<std::vector<InterfaceAddress>> list = std::vector<InterfaceAddress>{};
    std::optional<std::string> route;

    std::optional<std::vector<InterfaceAddress>> addresses() const override { return list; }
    std::optional<std::string> defaultRouteInterface() const override { return route; }

    // en0 is listed twice, first without an IPv4 address, so a search that stops at the first
    // entry of that name would find nothing.
    void setEn0(const std::string& address) {
        list = std::vector<InterfaceAddress>{
            {"lo", "127.0.0.1"}, {"en0", std::nullopt}, {"en0", address}};
    }
};

struct SentCheckIn {
    qv::QVApiRequest request;
    long long atSeconds;
};

class CheckInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qvtest::testRoot();
        ::unsetenv("QV_INTERFACE");
        qv::setMainScheduler(&scheduler);
        // An address left by an earlier test would look like a restart and suppress the watch's
        // first check-in.
        qv::SettingsDomain::standard().update([](qv::Dict& d) { d.clear(); });
        context.addresses = &addresses;
        // Stands in for the transport: answers on the main queue, as the network does.
        context.api = &api;
        // The request is recorded at once with the current manual time, but the answer is only
        // posted, so a completion runs when the scheduler next does. apiReachable is read at
        // sending time; changing it later does not affect an answer already queued.
        api.onExecute = [this](const qv::QVApiRequest& request, qv::QVAPI::SuccessBlock success,
                               qv::QVAPI::ErrorBlock error) {
            sent.push_back({request, secondsSinceStart()});
            if (apiReachable)
                scheduler.post([success] { success(std::nullopt); });
            else
                scheduler.post([error] {
                    error(qv::QVFailureDictionary{
                        {qv::kQVURLErrorDomain, -1004, "Could not connect to the server."}});
                });
        };
        addresses.setEn0("192.0.2.10");
    }
    void TearDown() override {
        // A sink refers to a test's own variables and the scheduler is a member of this fixture,
        // so neither may stay registered after the test.
        qv::Log::setCaptureSink(nullptr);
        qv::setMainScheduler(nullptr);
    }

    long long secondsSinceStart() const {
        return std::chrono::duration_cast<std::chrono::seconds>(scheduler.monotonicNow() - start)
            .count();
    }
    std::vector<long long> sentTimes() const {
        std::vector<long long> t;
        for (const auto& s : sent) t.push_back(s.atSeconds);
        return t;
    }
    // Missing parameters come back as marker texts, so a failed comparison shows what was absent
    // instead of stopping at a null access.
    static std::string param(const qv::QVApiRequest& request, const std::string& key) {
        const auto& p = request.parameters();
        if (!p) return "<no parameters>";
        auto it = p->find(key);
        return it == p->end() ? "<missing>" : it->second.description();
    }
    static std::optional<std::string> storedAddress() {
        auto v = qv::SettingsDomain::standard().get("address");
        if (!v) return std::nullopt;
        return v->description();
    }

    qv::ManualScheduler scheduler;
    // Reads the scheduler's clock, so it has to be declared after the scheduler.
    std::chrono::steady_clock::time_point start = scheduler.monotonicNow();
    FakeAddresses addresses;
    qvtest::FakeApiExecutor api;
    qv::QVCheckInContext context;
    std::vector<SentCheckIn> sent;
    bool apiReachable = true;
};

// The request itself: endpoint, method, version, no response cache, no server token, and the
// three parameters as texts.
TEST_F(CheckInTest, RequestCarriesAddressAndWholeByteCounts) {
    qvtest::TempDir volume("qv-volume-");
    qv::SettingsDomain::standard().set("volume", qv::Value(volume.path()));
    std::optional<bool> outcome;
    // The model is a temporary, gone at the end of this statement, while the answer arrives in
    // runPending() below. The completion therefore has to work without it.
    qv::QVDeviceModel(context).updateLocalInfo([&](bool ok) { outcome = ok; });
    ASSERT_EQ(sent.size(), 1u);
    scheduler.runPending();
    EXPECT_EQ(outcome, true);

    const auto& r = sent[0].request;
    EXPECT_EQ(r.endpoint(), "caching/ping");
    EXPECT_EQ(r.method(), qv::QVApiRequestMethod::POST);
    EXPECT_EQ(r.version(), "3");
    EXPECT_FALSE(r.enableCaching());
    EXPECT_FALSE(r.includeToken());
    ASSERT_TRUE(r.parameters());
    EXPECT_THAT(*r.parameters(), ::testing::SizeIs(3));
    // param() turns each value into text, so only this loop shows that the values were strings to
    // begin with.
    for (const auto& [key, value] : *r.parameters()) EXPECT_TRUE(value.isString()) << key;
    EXPECT_EQ(param(r, "internalIpAddress"), "192.0.2.10") << "the last IPv4 address of en0";

    struct statvfs fs {};
    ASSERT_EQ(::statvfs(volume.path().c_str(), &fs), 0);
    // statvfs counts blocks in units of f_frsize, not f_bsize: 1000 blocks of 4096 bytes are
    // 4096000. Free space may change between the two measurements, so it is only checked to lie
    // above 0 and at most at the total.
    const auto total = static_cast<long long>(fs.f_blocks) * static_cast<long long>(fs.f_frsize);
    EXPECT_EQ(param(r, "totalStorageCapacity"), std::to_string(total));
    const std::string available = param(r, "availableStorageCapacity");
    ASSERT_THAT(available, ::testing::MatchesRegex("[0-9]+"));
    EXPECT_GT(std::stoll(available), 0);
    EXPECT_LE(std::stoll(available), total);
}

// With no volume configured, or one that does not exist, there is nothing to measure.
TEST_F(CheckInTest, CapacitiesAreZeroWithoutAnExistingVolume) {
    // The completion may be null. SetUp cleared the domain, so this first call has no volume at
    // all, and the second has one that does not exist.
    qv::QVDeviceModel(context).updateLocalInfo(nullptr);
    qv::SettingsDomain::standard().set("volume", qv::Value("/nonexistent/qv-volume"));
    qv::QVDeviceModel(context).updateLocalInfo(nullptr);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        EXPECT_EQ(param(s.request, "totalStorageCapacity"), "0");
        EXPECT_EQ(param(s.request, "availableStorageCapacity"), "0");
    }
}

TEST(CheckInByteCount, TruncatesTowardZero) {
    // The fraction is cut, not rounded, and -0.5 gives "0" without a sign. Values too large for a
    // signed 64-bit integer stop at its maximum, since converting such a double is undefined in
    // C++; NaN and infinity give "0".
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},
        {0.999, "0"},
        {1.9, "1"},
        {4096.75, "4096"},
        {1099511627775.9, "1099511627775"},
        {-0.5, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {std::numeric_limits<double>::infinity(), "0"},
        {1e30, "9223372036854775807"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(qv::QVDeviceModel::byteCountText(bytes), text) << bytes;
}

// Which interface's address is reported, and "error" whenever there is none to report.
TEST_F(CheckInTest, AddressComesFromTheCheckInInterface) {
    using List = std::vector<InterfaceAddress>;
    struct Case {
        const char* name;
        std::optional<List> list;
        std::optional<std::string> route;
        const char* env;
        std::string expected;
    };
    // QV_INTERFACE decides when set, then en0 if it is listed at all, then the default route's
    // interface. Once chosen there is no falling back: wlan1 without an address gives "error" even
    // though en0 has 10.0.0.1.
    const Case cases[] = {
        {"last IPv4 address of en0 wins",
         List{{"en0", "10.0.0.1"}, {"eth0", "10.9.9.9"}, {"en0", "10.0.0.2"}}, "eth0", nullptr,
         "10.0.0.2"},
        {"without en0 the default route's interface",
         List{{"lo", "127.0.0.1"}, {"eth0", "10.9.9.9"}}, "eth0", nullptr, "10.9.9.9"},
        {"en0 that exists without IPv4 is still the one",
         List{{"en0", std::nullopt}, {"eth0", "10.9.9.9"}}, "eth0", nullptr, "error"},
        {"QV_INTERFACE names it", List{{"en0", "10.0.0.1"}, {"wlan1", "172.16.0.5"}}, "eth0",
         "wlan1", "172.16.0.5"},
        {"QV_INTERFACE without an address", List{{"en0", "10.0.0.1"}}, std::nullopt, "wlan1",
         "error"},
        {"no en0 and no default route", List{{"eth0", "10.9.9.9"}}, std::nullopt, nullptr, "error"},
        {"list unreadable", std::nullopt, "eth0", nullptr, "error"},
    };
    // Each case is checked twice, by asking the helper and in the request sent. The variable is
    // set or removed on every pass because it would otherwise carry over from the previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addresses.list = c.list;
        addresses.route = c.route;
        if (c.env)
            ::setenv("QV_INTERFACE", c.env, 1);
        else
            ::unsetenv("QV_INTERFACE");
        EXPECT_EQ(qv::QVNetworkHelper(context).currentIpAddress(), c.expected);
        sent.clear();
        qv::QVDeviceModel(context).updateLocalInfo(nullptr);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(param(sent[0].request, "internalIpAddress"), c.expected);
    }
    ::unsetenv("QV_INTERFACE");
}

// Start-up as the daemon does it: watch first, then the manager. One check-in at start,
// one 5 s later on a first start, one within 5 s of each address change, one every hour.
TEST_F(CheckInTest, TimingFromAFirstStart) {
    qv::QVNetworkHelper watch(context);
    qv::QVDeviceManager manager(context);
    watch.startIpAddressWatcher();
    manager.start();
    // Starting the watch sends nothing by itself; its first comparison comes at 5 s, so this one
    // is the manager's.
    EXPECT_EQ(sentTimes(), (std::vector<long long>{0}));

    scheduler.advance(5s);
    EXPECT_EQ(sentTimes(), (std::vector<long long>{0, 5}))
        << "nothing was stored: the first watch checks in";
    EXPECT_EQ(storedAddress(), "192.0.2.10");

    // Twelve rounds of the 5 s watch pass here, all finding the stored address.
    scheduler.advance(60s);
    EXPECT_EQ(sent.size(), 2u) << "an unchanged address sends nothing";

    addresses.setEn0("192.0.2.77");
    scheduler.advance(5s);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(param(sent[2].request, "internalIpAddress"), "192.0.2.77");
    EXPECT_EQ(storedAddress(), "192.0.2.77");

    addresses.setEn0("192.0.2.10");
    scheduler.advance(5s);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(param(sent[3].request, "internalIpAddress"), "192.0.2.10");

    // Losing the address is a change too, reported as "error".
    addresses.list = std::vector<InterfaceAddress>{{"en0", std::nullopt}};
    scheduler.advance(5s);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(param(sent[4].request, "internalIpAddress"), "error");

    // The clock stands at 80 s (5 + 60 + 5 + 5 + 5), so this moves it by 3520 s to exactly 3600.
    // The address stays "error" all that time and counts as unchanged, which leaves the hourly
    // check-in as the only new one.
    scheduler.advance(3600s - std::chrono::seconds(secondsSinceStart()));
    EXPECT_EQ(sentTimes().back(), 3600) << "the hourly check-in";
    EXPECT_EQ(sent.size(), 6u);
    scheduler.advance(3600s);
    EXPECT_EQ(sent.size(), 7u);
}

// After a restart with the address unchanged, only the start-up check-in goes out.
TEST_F(CheckInTest, RestartWithTheSameAddressSendsOnlyTheStartCheckIn) {
    // Has to be stored before the watch starts, as the state a previous run would have left.
    qv::SettingsDomain::standard().set("address", qv::Value("192.0.2.10"));
    qv::QVNetworkHelper watch(context);
    qv::QVDeviceManager manager(context);
    watch.startIpAddressWatcher();
    manager.start();
    scheduler.advance(120s);
    EXPECT_EQ(sentTimes(), (std::vector<long long>{0}));
}

// A failed check-in is logged; the address is stored all the same, so the watch does not send
// it again, while the next change is still reported.
TEST_F(CheckInTest, FailedCheckInIsNotRepeated) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    // Lines may be logged from other threads, hence the mutex around the vector.
    qv::Log::setCaptureSink([&](const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    apiReachable = false;
    qv::QVNetworkHelper watch(context);
    // No manager is started here, so the one request at 5 s comes from the watch.
    watch.startIpAddressWatcher();
    scheduler.advance(5s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(storedAddress(), "192.0.2.10");
    {
        // The lock is released before the scheduler runs again: a line logged while it was held
        // here would make the sink lock the same mutex twice.
        std::lock_guard lock(linesMutex);
        EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("🚨 updateLocalInfo error: ")));
    }

    scheduler.advance(120s);
    EXPECT_EQ(sent.size(), 1u) << "the failed check-in was sent again";

    // Only a difference from the stored address triggers a request, even while the API is still
    // unreachable.
    addresses.setEn0("192.0.2.99");
    scheduler.advance(5s);
    EXPECT_EQ(sent.size(), 2u);
}

// The completion reports a failure as false.
TEST_F(CheckInTest, FailureReachesTheCompletionAsFalse) {
    apiReachable = false;
    // The optional keeps "no answer yet" apart from an answer of false.
    std::optional<bool> outcome;
    qv::QVDeviceModel(context).updateLocalInfo([&](bool ok) { outcome = ok; });
    EXPECT_FALSE(outcome.has_value()) << "answered before the transport did";
    scheduler.runPending();
    EXPECT_EQ(outcome, false);
}

}  // namespace
