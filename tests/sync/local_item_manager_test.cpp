#include "daemon/sync/QVLocalItemManager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "tests/sync/ItemDatabaseFixture.h"

namespace {

using qv::QVCacheItem;
using qv::QVLocalItemManager;

using qvtest::makeItem;

std::vector<std::string> ids(const std::vector<std::shared_ptr<QVCacheItem>>& list) {
    std::vector<std::string> out;
    for (auto& i : list) out.push_back(i->itemId().value_or("<none>"));
    return out;
}

// Reads one column of the row with `id` with its SQLite type, straight from the file.
std::pair<std::string, std::string> rawColumn(const std::string& dbPath, const std::string& column,
                                              const std::string& id) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    std::string sql = "SELECT typeof(" + column + "), " + column + " FROM items WHERE id = ?";
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    std::pair<std::string, std::string> out{"missing", ""};
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = [&](int i) {
            auto* t = sqlite3_column_text(stmt, i);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        out = {text(0), text(1)};
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

class LocalItemManagerTest : public qvtest::ItemDatabaseTest {};

// The first start makes the support folder private to the daemon, copies the template and
// has a working table at once.
TEST_F(LocalItemManagerTest, FirstStartCreatesSupportFolderAndCopiesTemplate) {
    QVLocalItemManager manager(dbPath());
    ASSERT_TRUE(manager.hasDatabase());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "support").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    bool added = false;
    manager.addItem(*makeItem("1", "a.pdf"), [&](bool ok) { added = ok; });
    EXPECT_TRUE(added);

    auto list = manager.fetchLocalCacheList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->itemId(), "1");
    EXPECT_EQ(list[0]->fileName(), "a.pdf");
    EXPECT_EQ(list[0]->status, qv::kQVCacheItemWaiting);
    EXPECT_FALSE(list[0]->filePath().has_value());
    EXPECT_EQ(list[0]->lastModified(), qv::Date::fromTimePoint(scheduler.now()));
    EXPECT_EQ(rawColumn(dbPath(), "lastModified", "1"),
              std::make_pair(std::string("real"), std::string("1500.5")));
}

// The outcome of a download lands in the row, each value with its own type.
TEST_F(LocalItemManagerTest, StatusUpdateWritesValuesByType) {
    QVLocalItemManager manager(dbPath());
    struct Case {
        std::string id;
        std::optional<qv::Value> size;
        std::pair<std::string, std::string> stored;
    };
    const Case cases[] = {
        {"int", qv::Value(262144), {"integer", "262144"}},
        {"real", qv::Value(1.5), {"real", "1.5"}},
        {"text", qv::Value("12 MB"), {"text", "12 MB"}},
        {"none", std::nullopt, {"null", ""}},
    };
    for (const auto& c : cases) {
        auto item = makeItem(c.id, c.id + ".bin");
        manager.addItem(*item);
        item->status = qv::kQVCacheItemSuccess;
        item->itemSize = c.size;
        item->setFilePath("/cache/" + c.id + ".bin");
        item->setLastModified(std::nullopt);
        manager.updateItemStatus(*item);

        EXPECT_EQ(rawColumn(dbPath(), "size", c.id), c.stored) << c.id;
        EXPECT_EQ(rawColumn(dbPath(), "status", c.id),
                  std::make_pair(std::string("integer"), std::string("3")));
        EXPECT_EQ(rawColumn(dbPath(), "lastModified", c.id).first, "null");
        auto row = manager.fetchItemWithId(c.id);
        ASSERT_TRUE(row) << c.id;
        EXPECT_EQ(row->status, qv::kQVCacheItemSuccess);
        EXPECT_EQ(row->filePath(), "/cache/" + c.id + ".bin");
    }
    // Every row written as cached is counted as such; a row still waiting is not.
    manager.addItem(*makeItem("waiting", "waiting.bin"));
    EXPECT_EQ(manager.countItemsWithStatus(qv::kQVCacheItemSuccess), 4);
    EXPECT_EQ(manager.countItemsWithStatus(qv::kQVCacheItemFail), 0);
}

// The version a row was written with reads back equal to the listed one, whatever the size's
// type: otherwise a cached item would be fetched again in every cycle.
TEST_F(LocalItemManagerTest, StoredVersionReadsBackAsTheListedOne) {
    QVLocalItemManager manager(dbPath());
    const std::optional<qv::Value> sizes[] = {qv::Value(262144), qv::Value(1.5), qv::Value("12 MB"),
                                              std::nullopt};
    const std::optional<qv::Date> times[] = {qv::Date{1700000000.5}, std::nullopt};
    int n = 0;
    for (const auto& size : sizes) {
        for (const auto& time : times) {
            auto item = makeItem(std::to_string(++n), "f.bin");
            item->itemSize = size;
            item->setLastModified(time);
            manager.addItem(*item);
            item->status = qv::kQVCacheItemSuccess;
            manager.updateItemStatus(*item);
            const auto stored = manager.fetchStoredVersions();
            ASSERT_TRUE(stored.count(*item->itemId())) << n;
            EXPECT_EQ(stored.at(*item->itemId()), item->listedVersion()) << n;
            item->itemSize = qv::Value(7);
            EXPECT_NE(manager.fetchStoredVersions().at(*item->itemId()), item->listedVersion());
        }
    }
}

// Rows are found by the whole identifier, never by a part of it, and values never become SQL.
TEST_F(LocalItemManagerTest, RowsAreFoundAndRemovedByExactIdentifier) {
    QVLocalItemManager manager(dbPath());
    for (const char* id : {"1", "12", "A1B", "x' OR '1'='1"}) manager.addItem(*makeItem(id, "f"));

    EXPECT_FALSE(manager.fetchItemWithId("a1b"));
    EXPECT_TRUE(manager.fetchItemWithId("A1B"));

    bool removed = false;
    manager.removeItem(*makeItem("1", "f"), [&](bool ok) { removed = ok; });
    EXPECT_TRUE(removed);
    manager.removeItem(*makeItem("x' OR '1'='1", "f"));
    EXPECT_EQ(ids(manager.fetchLocalCacheList()), (std::vector<std::string>{"12", "A1B"}));

    bool cleared = false;
    manager.removeAllItemsWithCallback([&](bool ok) { cleared = ok; });
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(manager.fetchLocalCacheList().empty());
}

TEST_F(LocalItemManagerTest, LookupOfUnknownIdentifierLogsAndFindsNothing) {
    QVLocalItemManager manager(dbPath());
    qvtest::LogCapture log;
    EXPECT_FALSE(manager.fetchItemWithId("404"));
    EXPECT_TRUE(log.contains("itemId: 404"));
}

TEST_F(LocalItemManagerTest, FilterMatchesWholeIdentifiersInListOrder) {
    std::vector<std::shared_ptr<QVCacheItem>> list = {makeItem("12", "a"), makeItem("1", "b"),
                                                      makeItem("A1B", "c"), makeItem("AB", "d"),
                                                      makeItem("1", "e")};
    struct Case {
        std::string id;
        std::vector<std::string> fileNames;
    };
    const Case cases[] = {
        {"1", {"b", "e"}}, {"12", {"a"}}, {"ab", {}}, {"AB", {"d"}}, {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (auto& m : QVLocalItemManager::filterLocalForItem(c.id, list))
            names.push_back(*m->fileName());
        EXPECT_EQ(names, c.fileNames) << c.id;
    }
}

TEST_F(LocalItemManagerTest, VolumeMoveRepointsEveryRowByItsFileName) {
    QVLocalItemManager manager(dbPath());
    manager.addItem(*makeItem("1", "a.pdf"));
    manager.addItem(*makeItem("2", std::nullopt));
    auto done = makeItem("3", "c.ipa");
    manager.addItem(*done);
    done->status = 3;
    done->setFilePath("/Volumes/Old/CacheItems/c.ipa");
    manager.updateItemStatus(*done);

    manager.updateLocalItemVolumeLocation("/Volumes/New/CacheItems");

    EXPECT_EQ(manager.fetchItemWithId("1")->filePath(), "/Volumes/New/CacheItems/a.pdf");
    EXPECT_EQ(manager.fetchItemWithId("2")->filePath(), "/Volumes/New/CacheItems/(null)");
    auto moved = manager.fetchItemWithId("3");
    EXPECT_EQ(moved->filePath(), "/Volumes/New/CacheItems/c.ipa");
    EXPECT_EQ(moved->status, 3);
}

// Statements from many threads run one at a time on the one connection.
TEST_F(LocalItemManagerTest, ConcurrentCallersEachSeeTheirOwnStatementDone) {
    QVLocalItemManager manager(dbPath());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string id = std::to_string(t * 1000 + i);
                manager.addItem(*makeItem(id, "f"), [&](bool ok) { failures += ok ? 0 : 1; });
                if (!manager.fetchItemWithId(id)) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(manager.fetchLocalCacheList().size(), 80u);
}

// Another process reading the file for a moment delays a write; it does not lose it.
TEST_F(LocalItemManagerTest, WriteWaitsForAReaderOfAnotherConnection) {
    QVLocalItemManager manager(dbPath());
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM items;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    });
    std::optional<bool> added;
    manager.addItem(*makeItem("1", "a.pdf"), [&](bool ok) { added = ok; });
    release.join();
    sqlite3_close(reader);
    EXPECT_EQ(added, true);
    EXPECT_TRUE(manager.fetchItemWithId("1"));
}

// What the daemon sees when its database is damaged, has no table, or cannot be opened:
// no crash, empty answers, and callbacks told of the failure where there is a database.
TEST_F(LocalItemManagerTest, BrokenDatabasesGiveEmptyAnswers) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> prepare;
        bool opens;
    };
    const Case cases[] = {
        {"not a database",
         [](const std::string& p) { qvtest::writeFile(p, std::string(4096, 'z')); }, true},
        {"no items table",
         [](const std::string& p) {
             sqlite3* db = nullptr;
             std::filesystem::create_directories(std::filesystem::path(p).parent_path());
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         true},
        {"a folder", [](const std::string& p) { std::filesystem::create_directories(p); }, false},
    };
    for (const auto& c : cases) {
        qvtest::TempDir caseDir;
        std::string path = caseDir / "support/QVCachingItems.db";
        c.prepare(path);
        QVLocalItemManager manager(path);
        EXPECT_EQ(manager.hasDatabase(), c.opens) << c.name;

        int calls = 0;
        bool result = true;
        auto cb = [&](bool ok) {
            ++calls;
            result = ok;
        };
        manager.addItem(*makeItem("1", "a"), cb);
        manager.removeItem(*makeItem("1", "a"), cb);
        manager.removeAllItemsWithCallback(cb);
        manager.updateItemStatus(*makeItem("1", "a"));
        manager.updateLocalItemVolumeLocation("/v/CacheItems");
        EXPECT_TRUE(manager.fetchLocalCacheList().empty()) << c.name;
        EXPECT_FALSE(manager.fetchItemWithId("1")) << c.name;
        EXPECT_EQ(calls, c.opens ? 3 : 0) << c.name;
        if (c.opens) {
            EXPECT_FALSE(result) << c.name;
        }
    }
}

}  // namespace

namespace {

// A first start that runs out of descriptors while the template is copied leaves no database
// (a partial copy, or an empty one made in its place, would stand in for the template at
// every later start); the next start copies the template and has its table.
TEST_F(LocalItemManagerTest, TemplateCopyCutShortLeavesNothingForTheNextStart) {
    for (int spare : {0, 1}) {  // none for the copy; one, for its source but not its target
        SCOPED_TRACE(spare);
        qvtest::TempDir caseDir;
        std::string path = caseDir / "support/QVCachingItems.db";
        {
            qvtest::DescriptorsUsedUp used(spare);
            QVLocalItemManager manager(path);
            EXPECT_FALSE(manager.hasDatabase());
        }
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(caseDir / "support"),
                                std::filesystem::directory_iterator()),
                  0);
        QVLocalItemManager next(path);
        bool added = false;
        next.addItem(*makeItem("1", "a.pdf"), [&](bool ok) { added = ok; });
        EXPECT_TRUE(added);
    }
}

// A database that is there but cannot be opened just now is left as it is.
TEST_F(LocalItemManagerTest, DatabaseThatCannotBeOpenedIsKept) {
    {
        QVLocalItemManager first(dbPath());
        first.addItem(*makeItem("1", "a.pdf"));
    }
    {
        qvtest::DescriptorsUsedUp used(0);
        QVLocalItemManager manager(dbPath());
        EXPECT_FALSE(manager.hasDatabase());
    }
    QVLocalItemManager next(dbPath());
    EXPECT_EQ(ids(next.fetchLocalCacheList()), std::vector<std::string>{"1"});
}

}  // namespace
