#include "daemon/sync/QVCacheItemManager.h"

#include <fstream>

#include "daemon/api/PartialDownload.h"
#include "daemon/sync/QVOperationQueues.h"
#include "tests/sync/cycle/CycleFixture.h"

namespace {

using qvtest::CycleTest;
using qvtest::LogCapture;

// The whole road of a new item: row, transfer into the cache folder, outcome in the row,
// then one report.
TEST_F(CycleTest, NewItemIsInsertedDownloadedRecordedAndReported) {
    listItems({item("1", "https://cdn.example/c/a.pdf", 4)});
    LogCapture log;
    runCycle();

    ASSERT_EQ(services.downloads.size(), 1u);
    EXPECT_EQ(services.downloads[0].url, "https://cdn.example/c/a.pdf");
    EXPECT_EQ(services.downloads[0].fileName, "a.pdf");
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"1"}));
    EXPECT_EQ(db().fetchItemWithId("1")->status, qv::kQVCacheItemWaiting);
    EXPECT_EQ(
        log.countStartingWith("Adding item to download queue: <QVCacheItem> {fileName = a.pdf"), 1);
    EXPECT_TRUE(services.callsTo("caching/items/").empty()) << "nothing is reported before the end";

    services.finishDownload(0, "data");
    scheduler.runPending();

    auto row = db().fetchItemWithId("1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, qv::kQVCacheItemSuccess);
    EXPECT_EQ(row->filePath(), cacheFolder() + "/a.pdf");
    auto reports = services.callsTo("caching/items/");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].endpoint, "caching/items/1");
    EXPECT_EQ(reports[0].method, qv::QVApiRequestMethod::POST);
    EXPECT_EQ(reports[0].parameters, (qv::Dict{{"percentage", "100.00"}, {"status", "success"}}));
    EXPECT_TRUE(log.contains("Successfully updated status of remote item a.pdf(1) to 3"));
}

// Identifiers match whole: with substring matching item 1 would hide behind 12, and a
// dropped 1 would survive while 12 is listed.
TEST_F(CycleTest, IdentifiersThatContainEachOtherAreDifferentItems) {
    struct Case {
        const char* name;
        std::string local;
        std::string remote;
    };
    const Case cases[] = {{"local 1, remote 12", "1", "12"}, {"local 12, remote 1", "12", "1"}};
    for (const auto& c : cases) {
        db().removeAllItemsWithCallback();
        services.downloads.clear();
        storeCached(c.local, "f" + c.local + ".bin", qv::kQVCacheItemSuccess, true);
        listItems({item(c.remote, "https://cdn.example/g" + c.remote + ".bin")});
        LogCapture log;
        runCycle();

        EXPECT_FALSE(std::filesystem::exists(cacheFolder() + "/f" + c.local + ".bin")) << c.name;
        EXPECT_EQ(log.countStartingWith("Adding item to the remove queue: "), 1) << c.name;
        ASSERT_EQ(services.downloads.size(), 1u) << c.name;
        EXPECT_EQ(services.downloads[0].fileName, "g" + c.remote + ".bin") << c.name;
        EXPECT_EQ(rowIds(), (std::vector<std::string>{c.remote})) << c.name;
        services.finishDownload(0, "data");
        scheduler.runPending();
    }
}

// What a listed item with a row leads to, by the row's status and its file.
TEST_F(CycleTest, ExistingRowsAreFetchedAgainUnlessCachedWithTheirFile) {
    struct Case {
        const char* name;
        std::int64_t status;
        bool withFile;
        bool downloads;
        const char* logPrefix;
    };
    const Case cases[] = {
        {"cached", qv::kQVCacheItemSuccess, true, false, "Item is already cached: "},
        {"cached, file gone", qv::kQVCacheItemSuccess, false, true,
         "Adding item to update/redownload queue: "},
        {"failed", qv::kQVCacheItemFail, true, true, "Adding item to update/redownload queue: "},
        {"never ended", qv::kQVCacheItemWaiting, false, true,
         "Adding item to update/redownload queue: "},
    };
    for (const auto& c : cases) {
        db().removeAllItemsWithCallback();
        std::filesystem::remove_all(cacheFolder());
        services.downloads.clear();
        storeCached("7", "v.mov", c.status, c.withFile);
        listItems({item("7", "https://cdn.example/v.mov")});
        LogCapture log;
        runCycle();

        EXPECT_EQ(services.downloads.size(), c.downloads ? 1u : 0u) << c.name;
        EXPECT_EQ(log.countStartingWith(c.logPrefix), 1) << c.name;
        EXPECT_EQ(rowIds(), (std::vector<std::string>{"7"})) << c.name << ": no second row";
        if (c.downloads) {
            services.finishDownload(0, "new!");
            scheduler.runPending();
            EXPECT_EQ(db().fetchItemWithId("7")->status, qv::kQVCacheItemSuccess) << c.name;
            EXPECT_EQ(readFile(cacheFolder() + "/v.mov"), "new!") << c.name;
        }
    }
}

// Two cycles a second apart must not fetch the same file twice.
TEST_F(CycleTest, LaterCycleLeavesARunningDownloadAlone) {
    listItems({item("9", "https://cdn.example/big.iso")});
    runCycle();
    ASSERT_EQ(services.downloads.size(), 1u);

    scheduler.advance(std::chrono::seconds(1));
    LogCapture log;
    runCycle();
    EXPECT_EQ(services.downloads.size(), 1u);
    EXPECT_EQ(log.countStartingWith("Item is being downloaded: <QVCacheItem>"), 1);
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"9"}));

    // Once it has ended, a failed item is fetched again by the next cycle.
    services.finishDownload(0, "oops", 404);
    scheduler.runPending();
    runCycle();
    EXPECT_EQ(services.downloads.size(), 2u);
}

// Two items whose URLs end in the same name get files of their own; the first keeps the
// name a device sees.
TEST_F(CycleTest, ItemsWithTheSameFileNameNeverShareAFile) {
    listItems({item("1", "https://a.example/x/setup.pkg", 5),
               item("2", "https://b.example/y/setup.pkg", 6)});
    runCycle();
    ASSERT_EQ(services.downloads.size(), 2u);
    EXPECT_EQ(services.downloads[0].fileName, "setup.pkg");
    EXPECT_NE(services.downloads[1].fileName, "setup.pkg");
    EXPECT_NE(services.downloads[1].fileName.find("setup.pkg"), std::string::npos);

    services.finishDownload(0, "first");
    services.finishDownload(1, "second");
    scheduler.runPending();
    auto one = db().fetchItemWithId("1");
    auto two = db().fetchItemWithId("2");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(readFile(*one->filePath()), "first");
    EXPECT_EQ(readFile(*two->filePath()), "second");

    // The names stay with their items in later cycles and through a volume move.
    LogCapture log;
    runCycle();
    EXPECT_EQ(log.countStartingWith("Item is already cached: "), 2);
    db().updateLocalItemVolumeLocation("/Volumes/New/CacheItems");
    EXPECT_EQ(db().fetchItemWithId("1")->filePath(), "/Volumes/New/CacheItems/setup.pkg");
    EXPECT_EQ(db().fetchItemWithId("2")->filePath(),
              "/Volumes/New/CacheItems/" + services.downloads[1].fileName);
}

TEST_F(CycleTest, EmptyListRemovesEveryRowAndFile) {
    storeCached("1", "a.pdf", qv::kQVCacheItemSuccess, true);
    storeCached("2", "b.pdf", qv::kQVCacheItemSuccess, true);
    // A download of an item broken off earlier goes with its row.
    const std::string partial = cacheFolder() + "/" + qv::api::partialDownloadName("2");
    std::ofstream(partial) << "part";
    std::ofstream(partial + qv::api::kPartialSidecarSuffix) << "\"v\"\nhttps://cdn.example/b\n";
    LogCapture log;
    runCycle();
    EXPECT_TRUE(rowIds().empty());
    EXPECT_FALSE(std::filesystem::exists(cacheFolder() + "/a.pdf"));
    EXPECT_FALSE(std::filesystem::exists(cacheFolder() + "/b.pdf"));
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(partial + qv::api::kPartialSidecarSuffix));
    EXPECT_EQ(log.countStartingWith("Adding item to the remove queue: <QVCacheItem>"), 2);
    EXPECT_TRUE(services.downloads.empty());
}

TEST_F(CycleTest, FailedListSetsStatusFiveAndTouchesNothing) {
    storeCached("1", "a.pdf", qv::kQVCacheItemSuccess, true);
    services.listAnswer.reset();
    LogCapture log;
    runCycle();
    EXPECT_EQ(qv::QVGlobalStatus::sharedManager().status(), 5);
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(std::filesystem::exists(cacheFolder() + "/a.pdf"));
    EXPECT_EQ(log.countStartingWith("🚨 getAvailableItems error: "), 1);
}

// Without a usable volume a cycle downloads nothing and keeps every row, also those the list
// no longer holds (their files may only be out of reach); the status says 7. The volume may
// also go while the list is on its way.
TEST_F(CycleTest, CycleWithoutAUsableVolumeChangesNothingAndSetsSeven) {
    for (bool goneDuringTheList : {false, true}) {
        db().removeAllItemsWithCallback(nullptr);
        qv::QVGlobalStatus::sharedManager().setStatus(0);
        storeCached("1", "a.pdf", qv::kQVCacheItemSuccess, true);
        listItems({item("2", "https://cdn.example/new.zip")});
        services.calls.clear();
        if (goneDuringTheList) {
            qv::QVCacheItemManager(services, services).compareItems();
            services.volumeProblem = "it is not a folder";
            scheduler.runPending();
            EXPECT_EQ(services.callsTo("caching/items").size(), 1u);
        } else {
            services.volumeProblem = "it is not a folder";
            runCycle();
            EXPECT_TRUE(services.calls.empty()) << "the list was asked for";
        }
        EXPECT_TRUE(services.downloads.empty()) << goneDuringTheList;
        EXPECT_EQ(rowIds(), (std::vector<std::string>{"1"})) << goneDuringTheList;
        EXPECT_TRUE(std::filesystem::exists(cacheFolder() + "/a.pdf"));
        EXPECT_EQ(qv::QVGlobalStatus::sharedManager().status(), 7);
        services.volumeProblem.reset();
    }
    runCycle();
    EXPECT_EQ(services.downloads.size(), 1u) << "a usable volume again did not resume";
}

// A removal of a file that is already gone logs and does nothing else.
TEST_F(CycleTest, RemovalOfMissingFileOnlyLogs) {
    storeCached("1", "gone.pdf", qv::kQVCacheItemSuccess, false);
    LogCapture log;
    runCycle();
    EXPECT_TRUE(log.contains("Failed to remove item from disk: " + cacheFolder() + "/gone.pdf"));
    EXPECT_TRUE(rowIds().empty());
    EXPECT_TRUE(services.callsTo("caching/items/").empty());
}

// A failed transfer is recorded and reported as failed; a failed report is only logged.
TEST_F(CycleTest, FailedDownloadIsRecordedAndReportedAsFail) {
    listItems({item("3", "https://cdn.example/missing.zip", 100)});
    runCycle();
    services.otherCallsFail = true;
    LogCapture log;
    services.finishDownload(0, "Not Found", 404);
    scheduler.runPending();

    EXPECT_EQ(db().fetchItemWithId("3")->status, qv::kQVCacheItemFail);
    auto reports = services.callsTo("caching/items/3");
    ASSERT_EQ(reports.size(), 1u);
    // The error page is not kept, so nothing of the item lies on disk.
    EXPECT_EQ(reports[0].parameters, (qv::Dict{{"percentage", "0.00"}, {"status", "fail"}}));
    EXPECT_TRUE(log.contains("Failed to update the status of remote item missing.zip(3)"));
}

// Cancelling the download queue stops no transfer that has begun.
TEST_F(CycleTest, CancelledQueueStillRecordsAndReportsBegunTransfers) {
    listItems({item("4", "https://cdn.example/doc.pdf")});
    runCycle();
    qv::QVOperationQueues::sharedManager().downloadQueue().cancelAllOperations();
    services.finishDownload(0, "data");
    scheduler.runPending();
    EXPECT_EQ(db().fetchItemWithId("4")->status, qv::kQVCacheItemSuccess);
    EXPECT_EQ(services.callsTo("caching/items/4").size(), 1u);
}

// An identifier listed twice is one item: one row, one transfer.
TEST_F(CycleTest, IdentifierListedTwiceIsFetchedOnce) {
    listItems({item("5", "https://cdn.example/a.bin"), item("5", "https://cdn.example/a.bin")});
    LogCapture log;
    runCycle();
    EXPECT_EQ(services.downloads.size(), 1u);
    EXPECT_EQ(rowIds(), (std::vector<std::string>{"5"}));
    EXPECT_EQ(log.countStartingWith("Item is being downloaded: "), 1);
}

}  // namespace
