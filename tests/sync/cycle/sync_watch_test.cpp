#include "daemon/status/QVMetrics.h"
#include "tests/sync/cycle/CycleFixture.h"

namespace {

using qvtest::CycleTest;

// The value of the last-sync series in an exposition text.
double lastSync(const qv::QVMetrics& metrics) {
    const std::string series = "\nqv_last_successful_sync_timestamp_seconds ";
    std::string text = metrics.render({});
    auto at = text.find(series);
    EXPECT_NE(at, std::string::npos);
    return std::stod(text.substr(at + series.size()));
}

// The cycle tells the metrics of each item list it received, and of nothing else.
TEST_F(CycleTest, SyncWatchStampsTheCyclesThatReceivedTheirList) {
    using namespace std::chrono;
    const auto at = system_clock::time_point(seconds(1'766'000'000));
    struct Case {
        const char* what;
        std::optional<nlohmann::json> answer;  // nullopt: the request fails
        double stamped;
        std::size_t downloads;  // started by the cycle
    };
    const Case cases[] = {
        {"a list", nlohmann::json{{"items", {item("1", "https://cdn.example/c/a.pdf")}}},
         1'766'000'000, 1},
        {"an empty list", nlohmann::json{{"items", nlohmann::json::array()}}, 1'766'000'000, 0},
        {"no list in the answer", nlohmann::json{{"error", "busy"}}, 0, 0},
        {"items that are not a list", nlohmann::json{{"items", "none"}}, 0, 0},
        // The cycle refuses a damaged list whole: no sync happened.
        {"a list with an item that is no object",
         nlohmann::json{{"items", {item("1", "https://cdn.example/c/a.pdf"), 42}}}, 0, 0},
        {"a failed request", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db().removeAllItemsWithCallback();
        const std::size_t downloadsBefore = services.downloads.size();
        services.listAnswer = c.answer;
        qv::QVMetrics metrics;
        qv::QVCacheItemManager(services, services, [&] {
            metrics.countSyncSucceeded(at);
        }).compareItems();
        scheduler.runPending();
        EXPECT_EQ(lastSync(metrics), c.stamped);
        EXPECT_EQ(services.downloads.size() - downloadsBefore, c.downloads);
        // A list not received is a failed cycle, which sets its status.
        EXPECT_EQ(qv::QVGlobalStatus::sharedManager().reportStatus() == 5, c.stamped == 0);
    }
}

}  // namespace
