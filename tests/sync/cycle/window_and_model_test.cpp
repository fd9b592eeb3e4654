/*
 * Checks when a sync cycle may run and how the item requests to the server are built and answered.
 * The tests share one pattern: they set the answers and the clock in the fixture, call the code
 * under test, and then check its result, the requests recorded in services.calls and the captured
 * log. Answers of the model are queued, so scheduler.runPending() has to run before a callback's
 * result can be checked. The window tests need no such step for shouldExecute, which returns its
 * decision directly.
 */
#include "daemon/sync/QVExcuteHelper.h"

#include <cmath>
#include <limits>

#include "daemon/sync/QVCacheItemModel.h"
#include "tests/sync/cycle/CycleFixture.h"

namespace {

using namespace std::chrono_literals;
using qvtest::CycleTest;
using qvtest::LogCapture;

std::chrono::system_clock::time_point at(std::int64_t secondsSince1970) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(secondsSince1970));
}

// Local times in the fixed zone (UTC+2).
constexpr std::int64_t kSaturday0300 = 1797642000;  // 2026-12-19
// 1797800400 lies 75600 seconds past midnight UTC, which is 21:00 there and 23:00 in the fixed
// zone.
constexpr std::int64_t kSunday2300 = 1797800400;    // 2026-12-20
constexpr std::int64_t kMonday1200 = 1797847200;    // 2026-12-21
constexpr std::int64_t kMonday0800 = 1797832800;
constexpr std::int64_t kMonday1700 = 1797865200;

// Both day keys are always present, so a case closes one side by passing a dictionary that opens
// nothing, not by leaving the key out.
qv::Value window(qv::Dict weekday, qv::Dict weekend) {
    return qv::Value(qv::Dict{{"weekday", std::move(weekday)}, {"weekend", std::move(weekend)}});
}
qv::Dict bounds(std::int64_t start, std::int64_t end) {
    return {{"startTime", qv::Date{double(start)}}, {"endTime", qv::Date{double(end)}}};
}

// The day of the wall clock picks the weekday or weekend entry. That entry opens the window either
// by allDay or by a start and an end that enclose the present moment, both ends included. With
// 08:00 to 17:00 on Monday, 17:00:00 still runs and 17:00:01 does not.
TEST_F(CycleTest, WindowFollowsDayKeyAllDayAndInclusiveBounds) {
    const qv::Dict allDay{{"allDay", true}};
    // Neither all day nor bounded, so it never opens. Giving it to the day that should not be
    // consulted shows which entry was read: on Monday, a closed weekday wins over an all-day
    // weekend.
    const qv::Dict closed{{"allDay", false}};
    struct Case {
        const char* name;
        bool enabled;
        std::optional<qv::Value> slot;
        std::int64_t now;
        bool runs;
    };
    const Case cases[] = {
        {"switched off", false, window(allDay, allDay), kMonday1200, false},
        {"no time setting", true, std::nullopt, kMonday1200, false},
        {"entry without bounds", true, window(closed, closed), kMonday1200, false},
        {"only a start", true, window({{"startTime", qv::Date{0}}}, closed), kMonday1200, false},
        {"Saturday uses weekend", true, window(closed, allDay), kSaturday0300, true},
        {"Sunday uses weekend", true, window(closed, allDay), kSunday2300, true},
        {"Monday uses weekday", true, window(closed, allDay), kMonday1200, false},
        {"Monday all day", true, window(allDay, closed), kMonday1200, true},
        {"at the start", true, window(bounds(kMonday0800, kMonday1700), closed), kMonday0800, true},
        {"at the end", true, window(bounds(kMonday0800, kMonday1700), closed), kMonday1700, true},
        {"a second early", true, window(bounds(kMonday0800, kMonday1700), closed), kMonday0800 - 1,
         false},
        {"a second late", true, window(bounds(kMonday0800, kMonday1700), closed), kMonday1700 + 1,
         false},
        // The bounds are whole dates, not times of day: last week's window is closed.
        {"a week later", true, window(bounds(kMonday0800, kMonday1700), closed),
         kMonday1200 + 7 * 86400, false},
    };
    for (const auto& c : cases) {
        // The services object is shared by all cases, so switch, slot and clock are each set anew;
        // a value left over from the case before would decide this one.
        services.enabled = c.enabled;
        services.timeSlot = c.slot;
        scheduler.setWallClock(at(c.now));
        EXPECT_EQ(qv::QVExcuteHelper(services).shouldExecute(), c.runs) << c.name;
    }
}

// The stored row is the witness here: a closed window must not be treated like an empty list,
// which would remove the cached item.
TEST_F(CycleTest, ClosedWindowSendsNothingAndChangesNothing) {
    storeCached("1", "a.pdf", qv::kQVCacheItemSuccess, true);
    services.enabled = false;
    LogCapture log;
    runCycle();
    EXPECT_TRUE(services.calls.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"1"}));
}

TEST_F(CycleTest, ItemListReadsObjectsAndRefusesDamagedLists) {
    struct Case {
        const char* name;
        nlohmann::json answer;
        // In the table {} leaves this without a value, while an empty vector stands for a list
        // that was accepted and held nothing.
        std::optional<std::vector<std::string>> ids;  // none: refused
    };
    // A damaged list is refused whole: taken as a shorter list, it would remove every cached
    // item it failed to name.
    const Case cases[] = {
        {"two objects",
         {{"items", {{{"id", 5}, {"url", "https://x/y"}}, {{"id", "b"}}}}},
         std::vector<std::string>{"5", "b"}},
        {"empty items", {{"items", nlohmann::json::array()}}, std::vector<std::string>{}},
        {"object and number", {{"items", {{{"id", 5}, {"url", "https://x/y"}}, 3}}}, {}},
        {"only non-objects", {{"items", {1, "x", nullptr}}}, {}},
        {"an unreadable size", {{"items", {{{"id", 5}, {"size", {1}}}}}}, {}},
        {"no items key", nlohmann::json::object(), {}},
        {"items not an array", {{"items", "nope"}}, {}},
        {"an array answer", nlohmann::json::array({{{"id", 1}}}), {}},
        {"a number answer", 12, {}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        services.listAnswer = c.answer;
        // Optional, so that a callback that has not run yet differs from one that answered false.
        std::optional<bool> result;
        std::vector<std::string> ids;
        // The model is a temporary that is gone before runPending delivers the answer, so the
        // queued work must not depend on it. The captured locals outlive that call.
        qv::QVCacheItemModel(services).getAvailableItems([&](bool ok, auto items) {
            result = ok;
            for (auto& i : items) ids.push_back(*i->itemId());
        });
        EXPECT_FALSE(result.has_value()) << c.name << ": answered later, on the main queue";
        scheduler.runPending();
        // An unset result equals neither true nor false, so a callback that never ran fails the
        // case as well.
        EXPECT_EQ(result, c.ids.has_value()) << c.name;
        EXPECT_EQ(ids, c.ids.value_or(std::vector<std::string>{})) << c.name;
    }
    EXPECT_EQ(
        log.countStartingWith("🚨 getAvailableItems error: the answer holds no readable item list"),
        7);
    // The request does not vary with the answer, so checking the last one recorded is enough.
    const auto& list = services.calls.back();
    EXPECT_EQ(list.method, qv::QVApiRequestMethod::GET);
    EXPECT_EQ(list.endpoint, "caching/items");
    EXPECT_EQ(list.version, "3");
    EXPECT_FALSE(list.enableCaching);
    EXPECT_FALSE(list.includeToken);
    EXPECT_FALSE(list.parameters.has_value());
}

// Progress is sent as text with two decimals, so 12.5 becomes "12.50", and values that are not
// finite must still give a plain word. The identifier is escaped because it becomes part of the
// path: with a bare slash, "../reset" would lead out of caching/items.
TEST_F(CycleTest, StatusReportFormatsProgressAndKeepsIdentifierInOneSegment) {
    struct Case {
        std::string id;
        double progress;
        std::string endpoint;
        std::string percentage;
    };
    const Case cases[] = {
        {"42", 100, "caching/items/42", "100.00"},
        {"42", 12.5, "caching/items/42", "12.50"},
        {"42", 0, "caching/items/42", "0.00"},
        {"42", std::nan(""), "caching/items/42", "nan"},
        {"42", std::numeric_limits<double>::infinity(), "caching/items/42", "inf"},
        {"../reset", 1, "caching/items/..%2Freset", "1.00"},
        {"a b?c", 1, "caching/items/a%20b%3Fc", "1.00"},
    };
    for (const auto& c : cases) {
        // Cleared so that the count of one and calls[0] below refer to this case alone.
        services.calls.clear();
        bool answered = false;
        qv::QVCacheItemModel(services).updateItemStatus(c.id, "success", c.progress,
                                                        [&](bool ok) { answered = ok; });
        scheduler.runPending();
        EXPECT_TRUE(answered);
        ASSERT_EQ(services.calls.size(), 1u);
        const auto& call = services.calls[0];
        EXPECT_EQ(call.endpoint, c.endpoint);
        EXPECT_EQ(call.method, qv::QVApiRequestMethod::POST);
        EXPECT_EQ(call.parameters, (qv::Dict{{"percentage", c.percentage}, {"status", "success"}}));
        EXPECT_EQ(call.version, "3");
        EXPECT_FALSE(call.enableCaching);
        EXPECT_FALSE(call.includeToken);
    }
}

TEST_F(CycleTest, FailedItemCallsLogAndAnswerNo) {
    services.otherCallsFail = true;
    // Without a list answer the list request fails; the flag above covers the report and the
    // reset.
    services.listAnswer.reset();
    LogCapture log;
    // Collects the answers of all three calls, so a callback that is missing or runs twice changes
    // the length and fails the comparison.
    std::vector<bool> answers;
    qv::QVCacheItemModel model(services);
    model.getAvailableItems([&](bool ok, auto) { answers.push_back(ok); });
    model.updateItemStatus("1", "fail", 0, [&](bool ok) { answers.push_back(ok); });
    model.resetWithBlock([&](bool ok) { answers.push_back(ok); });
    scheduler.runPending();
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(log.countStartingWith("🚨 getAvailableItems error: {\n    error = Error Domain="), 1);
    EXPECT_EQ(log.countStartingWith("🚨 updateItemStatus error: "), 1);
    EXPECT_EQ(log.countStartingWith("🚨 resetWithBlock error: "), 1);

    // The reset was requested last. Unlike the list and the status report, it carries the token.
    const auto& reset = services.calls.back();
    EXPECT_EQ(reset.endpoint, "caching/reset");
    EXPECT_EQ(reset.method, qv::QVApiRequestMethod::POST);
    EXPECT_TRUE(reset.includeToken);
    EXPECT_FALSE(reset.enableCaching);
}

}  // namespace
