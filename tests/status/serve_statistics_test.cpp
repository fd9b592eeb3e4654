/*
 * Checks the per-item serve counts and the table built from them. QVServeStatistics gathers
 * requests, bytes and the last serving time under an item id in memory, adds them to a database on
 * flush() or destruction, and counts() gives written and pending figures together.
 * cachedItemRows() joins such counts with cache items, running downloads and known sizes, and
 * cacheFigures() sums the rows up for the metrics.
 */
#include "daemon/status/QVServeStatistics.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/status/QVCachedItemRows.h"
#include "tests/server/Patterned.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// A clock the test sets by hand.
struct TestClock {
    TimePoint now = TimePoint(1700000000s);
    // The returned function keeps a pointer to this clock, so the clock must outlive the
    // statistics that use it; the tests declare it first.
    QVServeStatistics::Clock fn() {
        return [this] { return now; };
    }
};

// Item 10 grows from 2 requests and 1500 bytes to 3 and 1750 over two flushes, which shows that a
// flush adds to the stored row and does not replace it.
TEST(ServeStatistics, CountsSurviveAFlushAndANewInstance) {
    TempDir dir;
    const std::string db = dir.path() + "/stats.db";
    TestClock clock;
    {
        QVServeStatistics stats(db, clock.fn());
        stats.recordServed("10", 1000);
        clock.now += 5s;
        stats.recordServed("10", 500);
        stats.recordServed("11", 0);
        // A partial answer adds its bytes and moves the last time but counts no request, hence {0,
        // 300} further down.
        stats.recordPartial("12", 300);  // sent, never answered whole
        // Unflushed counts are already visible.
        EXPECT_EQ(stats.counts()["10"], (QVServeCount{2, 1500, TimePoint(1700000005s)}));
        ASSERT_TRUE(stats.flush());
        // A second batch adds to what was written, and a later time wins.
        clock.now += 10s;
        stats.recordServed("10", 250);
        ASSERT_TRUE(stats.flush());
        stats.recordServed("11", 7);  // written by the destructor
    }
    // Opened after the block has destroyed the first instance, so the record left unflushed there
    // is already in the database.
    QVServeStatistics again(db, clock.fn());
    auto counts = again.counts();
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts["12"], (QVServeCount{0, 300, TimePoint(1700000005s)}));
    EXPECT_EQ(counts["10"], (QVServeCount{3, 1750, TimePoint(1700000015s)}));
    EXPECT_EQ(counts["11"], (QVServeCount{2, 7, TimePoint(1700000015s)}));
}

TEST(ServeStatistics, AnUnwritableDatabaseKeepsTheCountsPending) {
    TempDir dir;
    TestClock clock;
    // The folder does not exist, so the database cannot be created and each flush returns false.
    QVServeStatistics stats(dir.path() + "/missing/folder/stats.db", clock.fn());
    stats.recordServed("10", 42);
    EXPECT_FALSE(stats.flush());
    stats.recordServed("10", 8);
    EXPECT_FALSE(stats.flush());
    // Nothing was lost by the failed writes, nor counted twice.
    EXPECT_EQ(stats.counts()["10"], (QVServeCount{2, 50, clock.now}));
}

TEST(ServeStatistics, RecordsFromManyThreadsAllArrive) {
    TempDir dir;
    TestClock clock;
    QVServeStatistics stats(dir.path() + "/stats.db", clock.fn());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&stats, t] {
            for (int i = 0; i < 500; ++i) {
                // Threads 0 and 2 record "even", 1 and 3 "odd": 2 x 500 = 1000 requests each, and
                // at 3 bytes per request 3000 bytes.
                stats.recordServed(t % 2 ? "odd" : "even", 3);
                // Thread 0 flushes five times while the others record, so a count lost or doubled
                // between memory and database would change the totals.
                if (i % 100 == 0 && t == 0) stats.flush();
            }
        });
    }
    for (auto& th : threads) th.join();
    auto counts = stats.counts();
    EXPECT_EQ(counts["even"].requests, 1000);
    EXPECT_EQ(counts["odd"].bytes, 3000);
}

TEST(CachedItemRows, JoinsRowsDownloadsAndCounts) {
    TempDir dir;
    auto cached = std::make_shared<QVCacheItem>();
    cached->setItemId("10");
    cached->setFileName("a.pdf");
    cached->setFilePath(dir.writeFile("a.pdf", std::string(1234, 'x')));
    // Sizes occur both as a number and, for the next item, as text; both must be understood.
    cached->itemSize = Value(std::int64_t{1234});
    cached->status = kQVCacheItemSuccess;
    auto pending = std::make_shared<QVCacheItem>();
    pending->setItemId("11");
    pending->setFileName("b.mov");
    pending->setFilePath(dir.path() + "/b.mov");  // not on disk yet
    pending->itemSize = Value(std::string("4096"));
    auto readBack = std::make_shared<QVCacheItem>();  // as the item database gives it
    readBack->setItemId("12");
    readBack->status = kQVCacheItemSuccess;
    auto fresh = std::make_shared<QVCacheItem>(*readBack);  // just added, download started
    fresh->setItemId("13");
    fresh->status = kQVCacheItemInProgress;
    pending->status = kQVCacheItemInProgress;

    // The last map holds sizes known from elsewhere. Its 1 for item 10 is deliberately wrong, to
    // show which source wins.
    auto rows = cachedItemRows(
        {cached, pending, readBack, fresh},
        {{"11", QVDownloadProgress{0.5, 8192}}, {"13", QVDownloadProgress{0.25, 2000}}},
        {{"10", QVServeCount{4, 4936, TimePoint(1700000000s)}}}, {{"10", 1}, {"12", 999}});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].identifier, "10");
    EXPECT_EQ(rows[0].statusText, "success");
    EXPECT_EQ(rows[0].listedSize, 1234);  // its own size wins over the stored one
    // Item 12 has neither a size of its own nor a download, so the size from the last map is used.
    EXPECT_EQ(rows[2].listedSize, 999);
    EXPECT_EQ(rows[3].listedSize, 2000);  // only the download knows it yet
    EXPECT_EQ(rows[0].bytesOnDisk, 1234);
    EXPECT_FALSE(rows[0].downloading);
    EXPECT_EQ(rows[0].requests, 4);
    EXPECT_EQ(rows[0].bytesServed, 4936);
    EXPECT_EQ(rows[0].lastServed, 1700000000.0);
    // The file does not exist yet, which counts as 0 bytes and is no error.
    EXPECT_EQ(rows[1].bytesOnDisk, 0);
    // The item's own size, given as the text "4096", wins over the 8192 its download reports.
    EXPECT_EQ(rows[1].listedSize, 4096);
    EXPECT_TRUE(rows[1].downloading);
    EXPECT_EQ(rows[1].progress, 0.5);
    EXPECT_EQ(rows[1].requests, 0);
    // An item without counts gets 0 requests but no time at all, so it cannot pass for one served
    // at the epoch.
    EXPECT_EQ(rows[1].lastServed, std::nullopt);

    QVCacheFigures figures = cacheFigures(rows);
    EXPECT_EQ(figures.itemsByStatus,
              (std::map<std::string, std::int64_t>{{"inProgress", 2}, {"success", 2}}));
    // This sums what lies on disk, not the listed sizes: only a.pdf exists.
    EXPECT_EQ(figures.bytesCached, 1234);
    EXPECT_EQ(figures.downloadsUnderWay, 2);
}

}  // namespace
}  // namespace qv
