// Where a download's outcome lands: in the row of its item under the row's own file name, or
// nowhere when the item is no longer listed; a body of another size than listed is a failure;
// a cached file of an older version is fetched again while it is still served.
#include <sqlite3.h>

#include <algorithm>
#include <sstream>

#include "daemon/sync/QVCacheItemManager.h"
#include "platform/Paths.h"
#include "tests/sync/cycle/CycleFixture.h"

namespace {

using qvtest::CycleTest;
using qvtest::LogCapture;

// Two items whose URLs end in the same name, so that every order below fights over one file.
const std::map<std::string, std::string> kUrls = {{"A", "https://a.example/setup.pkg"},
                                                  {"B", "https://b.example/setup.pkg"}};

std::string bytesOf(const std::string& id) {
    return "the bytes of item " + id;
}

// Makes every row update fail from now on, as a full disk or a locked file does; reads work.
void failRowUpdates(bool fail) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(qv::Paths::databaseFile().c_str(), &db), SQLITE_OK);
    const char* sql = fail ? "CREATE TRIGGER failUpdates BEFORE UPDATE ON items BEGIN "
                             "SELECT RAISE(ABORT, 'database or disk is full'); END"
                           : "DROP TRIGGER IF EXISTS failUpdates";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class OutcomeTest : public CycleTest {
  protected:
    void TearDown() override {
        failRowUpdates(false);
        CycleTest::TearDown();
    }

    nlohmann::json listed(const std::string& id) {
        return item(id, kUrls.at(id), static_cast<int>(bytesOf(id).size()));
    }

    // One step of an order: "list A B" runs a cycle with that list ("list" alone: an empty
    // one), "end A" ends A's oldest open transfer with A's bytes, "fail updates" makes every
    // row update fail.
    void run(const std::string& step) {
        std::istringstream words(step);
        std::string verb, id;
        words >> verb;
        if (verb == "list") {
            std::vector<nlohmann::json> items;
            while (words >> id) items.push_back(listed(id));
            listItems(items);
            runCycle();
        } else if (verb == "end") {
            words >> id;
            finishDownloadOf(kUrls.at(id), bytesOf(id));
        } else if (step == "fail updates") {
            failRowUpdates(true);
        } else {
            FAIL() << "unknown step " << step;
        }
    }
};

TEST_F(OutcomeTest, EveryOrderOfListsAndTransfersEndsWithRowsThatHoldTheirOwnFiles) {
    struct Order {
        const char* name;
        std::vector<std::string> steps;
        std::map<std::string, std::int64_t> rows;  // id -> status at the end
        std::vector<std::string> reports;
        std::vector<std::string> files;  // the cache folder at the end
        int discarded = 0;               // downloads thrown away as no longer listed
    };
    const Order orders[] = {
        {"listed, ended", {"list A", "end A"}, {{"A", 3}}, {"A=success 100.00"}, {"setup.pkg"}},
        {"dropped while running, listed again, ended",
         {"list A", "list", "list A", "end A"},
         {{"A", 3}},
         {"A=success 100.00"},
         {"setup.pkg"}},
        {"dropped while running, ended", {"list A", "list", "end A"}, {}, {}, {}, 1},
        {"resync while running",
         {"list A", "list A", "end A"},
         {{"A", 3}},
         {"A=success 100.00"},
         {"setup.pkg"}},
        {"dropped, new item of the same name cached, old transfer ends",
         {"list A", "list B", "end B", "end A"},
         {{"B", 3}},
         {"B=success 100.00"},
         {"setup.pkg"},
         1},
        {"dropped, new item of the same name, old transfer ends first",
         {"list A", "list B", "end A", "end B"},
         {{"B", 3}},
         {"B=success 100.00"},
         {"setup.pkg"},
         1},
        {"dropped, new item of the same name, old item listed again",
         {"list A", "list B", "list A B", "end B", "end A"},
         {{"A", 3}, {"B", 3}},
         {"B=success 100.00", "A=success 100.00"},
         {"A-setup.pkg", "setup.pkg"}},
        // The file stays where it belongs; the row keeps what it held, and the server hears
        // nothing the row does not say.
        {"row update fails", {"list A", "fail updates", "end A"}, {{"A", 0}}, {}, {"setup.pkg"}},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        failRowUpdates(false);
        startCase();
        LogCapture log;
        for (const auto& step : order.steps) run(step);

        std::map<std::string, std::int64_t> rows;
        for (const auto& r : db().fetchLocalCacheList()) rows[*r->itemId()] = r->status;
        EXPECT_EQ(rows, order.rows);
        EXPECT_EQ(reports(), order.reports);
        EXPECT_EQ(cacheFiles(), order.files);
        // A cached row serves its own item's bytes.
        for (const auto& [id, status] : rows) {
            auto row = db().fetchItemWithId(id);
            if (status == qv::kQVCacheItemSuccess) {
                EXPECT_EQ(readFile(*row->filePath()), bytesOf(id)) << id;
            }
        }
        EXPECT_EQ(
            log.countStartingWith("Discarding the download of an item that is no longer listed: "),
            order.discarded);
        const bool updatesFail = std::count(order.steps.begin(), order.steps.end(), "fail updates");
        EXPECT_EQ(log.countStartingWith("🚨 Item database error: "), updatesFail ? 1 : 0);
        if (updatesFail) {
            EXPECT_EQ(readFile(cacheFolder() + "/setup.pkg"), bytesOf("A"));
        }
    }
}

// The listed size is the size of the item: a body of another length is a failed download,
// kept out of place and fetched again by the next cycle.
TEST_F(OutcomeTest, BodyOfAnotherSizeThanListedFails) {
    struct Case {
        const char* name;
        nlohmann::json size;
        std::string body;
        std::string report;
    };
    const Case cases[] = {
        {"as listed", 6, "123456", "success 100.00"},
        {"short", 6, "123", "fail 0.00"},
        {"long", 6, "1234567", "fail 0.00"},
        {"no size listed", nullptr, "123", "success inf"},
        // 0 of 0 bytes is not a number; its text has no sign.
        {"empty item", 0, "", "success nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        auto listing = item("6", "https://cdn.example/v.bin");
        listing["size"] = c.size;
        listItems({listing});
        runCycle();
        LogCapture log;
        finishDownloadOf("https://cdn.example/v.bin", c.body);

        const bool ok = c.report.rfind("success", 0) == 0;
        EXPECT_EQ(reports(), (std::vector<std::string>{"6=" + c.report}));
        EXPECT_EQ(db().fetchItemWithId("6")->status,
                  ok ? qv::kQVCacheItemSuccess : qv::kQVCacheItemFail);
        EXPECT_EQ(cacheFiles(),
                  ok ? std::vector<std::string>{"v.bin"} : std::vector<std::string>{});
        if (!ok) {
            EXPECT_EQ(log.countStartingWith("🚨 The download of item v.bin(6) has "), 1);
            runCycle();
            EXPECT_EQ(services.downloads.size(), 2u) << "the next cycle fetches it again";
        }
    }
}

// A cached item whose listed size or time has changed is fetched again; its old file is
// served until the new one replaces it.
TEST_F(OutcomeTest, CachedItemOfAnotherVersionIsFetchedAgain) {
    struct Case {
        const char* name;
        const char* key;
        nlohmann::json value;
        bool fetched;
    };
    const Case cases[] = {
        {"same version", "size", 4, false},
        {"size changed", "size", 5, true},
        {"time changed", "lastModified", "2024-02-02 03:04:05", true},
        {"time no longer given", "lastModified", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startCase();
        storeCached("8", "doc.pdf", qv::kQVCacheItemSuccess, true);
        auto listing = item("8", "https://cdn.example/doc.pdf");
        listing[c.key] = c.value;
        listItems({listing});
        LogCapture log;
        runCycle();

        ASSERT_EQ(services.downloads.size(), c.fetched ? 1u : 0u);
        if (!c.fetched) {
            EXPECT_EQ(log.countStartingWith("Item is already cached: "), 1);
            continue;
        }
        EXPECT_EQ(log.countStartingWith("Adding item to update/redownload queue: "), 1);
        // Still served as it was while the new file arrives.
        EXPECT_EQ(db().fetchItemWithId("8")->status, qv::kQVCacheItemSuccess);
        EXPECT_EQ(readFile(cacheFolder() + "/doc.pdf"), "old!");

        const std::string body = listing["size"] == 5 ? "new!!" : "new!";
        finishDownloadOf("https://cdn.example/doc.pdf", body);
        EXPECT_EQ(readFile(cacheFolder() + "/doc.pdf"), body);
        EXPECT_EQ(db().fetchItemWithId("8")->status, qv::kQVCacheItemSuccess);
        LogCapture later;
        runCycle();
        EXPECT_EQ(later.countStartingWith("Item is already cached: "), 1) << "now current";
        EXPECT_EQ(services.downloads.size(), 1u);
    }
}

}  // namespace
