// The look-ups by identifier, answered from memory: in step with the table after every kind of
// write, unchanged by writes that fail, and whole rows for readers on other threads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "daemon/sync/QVLocalItemManager.h"
#include "tests/sync/ItemDatabaseFixture.h"

namespace {

using qv::QVCacheItem;
using qv::QVLocalItemManager;

class LocalItemLookUpTest : public qvtest::ItemDatabaseTest {};

using qvtest::makeItem;

}  // namespace

namespace {

// A row as the look-up by identifier reads it: file name, path, status.
using RowView =
    std::optional<std::tuple<std::optional<std::string>, std::optional<std::string>, std::int64_t>>;

RowView memoryRow(QVLocalItemManager& manager, const std::string& id) {
    auto row = manager.fetchItemWithId(id);
    if (!row) return std::nullopt;
    return std::make_tuple(row->fileName(), row->filePath(), row->status);
}

// The same, straight from the file with a connection of its own.
RowView tableRow(const std::string& dbPath, const std::string& id) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT fileName, path, status FROM items WHERE id = ?", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    RowView out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        auto text = [&](int i) -> std::optional<std::string> {
            auto* t = sqlite3_column_text(stmt, i);
            if (!t) return std::nullopt;
            return std::string(reinterpret_cast<const char*>(t));
        };
        out = std::make_tuple(text(0), text(1), sqlite3_column_int64(stmt, 2));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

void execute(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::shared_ptr<QVCacheItem> outcome(const std::string& id, qv::QVCacheItemStatus status,
                                     const std::string& path) {
    auto item = makeItem(id, std::nullopt);
    item->status = status;
    item->setFilePath(path);
    return item;
}

// The identifiers the cases look at: rows written by another connection before the opening,
// a duplicate, one the manager never saw, and one that differs only in case.
const char* const kLookedAt[] = {"1", "2", "3", "dup", "blob", "B", "b", "none"};

// After every kind of write, and after the database is opened again, each look-up answers what
// the table's first row of the identifier holds.
TEST_F(LocalItemLookUpTest, LookUpsFromMemoryAgreeWithTheTable) {
    {
        QVLocalItemManager first(dbPath());  // copies the template
    }
    // Rows the memory must read at the opening: duplicates (the first one counts) and an
    // identifier stored as a blob, which no text look-up finds.
    execute(dbPath(),
            "INSERT INTO items (id, fileName, status, path) VALUES "
            "('dup', 'first.bin', 3, '/c/first.bin'), ('dup', 'second.bin', 4, '/c/second.bin'),"
            "(CAST('blob' AS BLOB), 'blob.bin', 3, '/c/blob.bin'), (NULL, 'nameless', 3, '/c/x')");
    QVLocalItemManager manager(dbPath());
    const auto agrees = [&](const std::string& step) {
        for (const char* id : kLookedAt)
            EXPECT_EQ(memoryRow(manager, id), tableRow(dbPath(), id)) << step << ": " << id;
    };
    agrees("opened");
    EXPECT_TRUE(memoryRow(manager, "dup"));
    EXPECT_FALSE(memoryRow(manager, "blob"));

    struct Step {
        const char* name;
        std::function<void()> write;
    };
    const Step steps[] = {
        {"add", [&] { manager.addItem(*makeItem("1", "one.pdf")); }},
        {"add more",
         [&] {
             manager.addItem(*makeItem("2", std::nullopt));
             manager.addItem(*makeItem("B", "B.ipa"));
         }},
        {"add a second row", [&] { manager.addItem(*makeItem("1", "other.pdf")); }},
        {"outcome", [&] { manager.updateItemStatus(*outcome("1", 3, "/Old/CacheItems/one.pdf")); }},
        {"outcome of the duplicate", [&] { manager.updateItemStatus(*outcome("dup", 4, "/c/d")); }},
        {"outcome without a row", [&] { manager.updateItemStatus(*outcome("3", 3, "/c/3")); }},
        {"volume move", [&] { manager.updateLocalItemVolumeLocation("/New/CacheItems"); }},
        {"paths",
         [&] {
             manager.updateItemPaths({{"/New/CacheItems/one.pdf", "/Third/one.pdf"},
                                      {"/New/CacheItems/(null)", "/Third/(null)"}});
         }},
        {"remove", [&] { manager.removeItem(*makeItem("2", std::nullopt)); }},
        {"remove both rows", [&] { manager.removeItem(*makeItem("1", std::nullopt)); }},
        {"add again", [&] { manager.addItem(*makeItem("1", "again.pdf")); }},
        {"remove all", [&] { manager.removeAllItemsWithCallback(); }},
        {"add after all", [&] { manager.addItem(*makeItem("b", "b.ipa")); }},
        {"a cycle's rows at once",
         [&] {
             auto gone = makeItem("b", std::nullopt);
             auto one = makeItem("1", "one.pdf"), two = makeItem("2", "two.pdf");
             auto again = makeItem("B", "B.ipa");
             EXPECT_TRUE(manager.changeRows({gone.get()}, {one.get(), two.get(), again.get()}));
         }},
        {"a cycle that re-adds what it removes",
         [&] {
             auto one = makeItem("1", "new-one.pdf");
             EXPECT_TRUE(manager.changeRows({one.get()}, {one.get()}));
         }},
    };
    for (const auto& step : steps) {
        step.write();
        agrees(step.name);
    }
    EXPECT_FALSE(memoryRow(manager, "b"));
    EXPECT_EQ(memoryRow(manager, "1"),
              std::make_tuple(std::optional<std::string>("new-one.pdf"),
                              std::optional<std::string>(), qv::kQVCacheItemWaiting));

    manager.addItem(*makeItem("3", "three.bin"));
    manager.updateItemStatus(*outcome("3", 3, "/c/three.bin"));
    QVLocalItemManager reopened(dbPath());
    for (const char* id : kLookedAt)
        EXPECT_EQ(memoryRow(reopened, id), tableRow(dbPath(), id)) << "reopened: " << id;
    EXPECT_EQ(std::get<2>(*memoryRow(reopened, "3")), qv::kQVCacheItemSuccess);
}

// A write the table refuses changes nothing a look-up answers; the callbacks and outcomes
// still say it failed.
TEST_F(LocalItemLookUpTest, RefusedWritesLeaveTheLookUpsAsTheyWere) {
    {
        QVLocalItemManager first(dbPath());
        first.addItem(*makeItem("keep", "keep.bin"));
        first.updateItemStatus(*outcome("keep", 3, "/c/keep.bin"));
        first.addItem(*makeItem("other", "other.bin"));
    }
    // Each kind of write fails on the rows (or values) the triggers name.
    execute(dbPath(),
            "CREATE TRIGGER no_insert BEFORE INSERT ON items WHEN NEW.fileName = 'refused' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER no_update BEFORE UPDATE ON items WHEN NEW.status = 4 "
            "OR NEW.path LIKE '/refused%' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER no_delete BEFORE DELETE ON items WHEN OLD.id = 'keep' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    QVLocalItemManager manager(dbPath());
    const auto keep = memoryRow(manager, "keep");
    const auto other = memoryRow(manager, "other");
    ASSERT_TRUE(keep);
    ASSERT_TRUE(other);

    std::optional<bool> ok;
    const auto told = [&](bool result) { ok = result; };
    manager.addItem(*makeItem("new", "refused"), told);
    EXPECT_EQ(ok, false);
    EXPECT_EQ(manager.updateItemStatus(*outcome("keep", 4, "/c/failed")),
              QVLocalItemManager::RowWrite::Failed);
    ok.reset();
    manager.removeItem(*makeItem("keep", std::nullopt), told);
    EXPECT_EQ(ok, false);
    ok.reset();
    manager.removeAllItemsWithCallback(told);  // one statement: "other" stays too
    EXPECT_EQ(ok, false);
    manager.updateLocalItemVolumeLocation("/refused/CacheItems");
    // In a cycle's transaction the refused row stays out and the others go in.
    auto refused = makeItem("new", "refused"), accepted = makeItem("later", "later.bin");
    auto kept = makeItem("keep", std::nullopt);
    EXPECT_TRUE(manager.changeRows({kept.get()}, {refused.get(), accepted.get()}));
    EXPECT_TRUE(memoryRow(manager, "later"));

    EXPECT_FALSE(memoryRow(manager, "new"));
    EXPECT_EQ(memoryRow(manager, "keep"), keep);
    EXPECT_EQ(memoryRow(manager, "other"), other);
    for (const char* id : {"new", "keep", "other", "later"})
        EXPECT_EQ(memoryRow(manager, id), tableRow(dbPath(), id)) << id;
}

// Look-ups on other threads while rows are written: each answer is one whole row as it was
// written (its path always goes with its status), never a mixture, and an identifier that
// always has a row is always found.
TEST_F(LocalItemLookUpTest, LookUpsOnOtherThreadsSeeWholeRows) {
    QVLocalItemManager manager(dbPath());
    manager.addItem(*makeItem("steady", "steady.bin"));
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, missing{0}, seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                if (!manager.lookUpItem("steady").row) ++missing;
                if (auto row = manager.lookUpItem("moving").row) {
                    ++seen;
                    const auto path = row->filePath();
                    const bool whole =
                        path ? *path == "/c/" + std::to_string(row->status) : row->status == 0;
                    if (!whole || row->fileName() != "moving.bin") ++torn;
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        manager.addItem(*makeItem("moving", "moving.bin"));
        for (int status : {1, 2, 3})
            manager.updateItemStatus(*outcome("moving", status, "/c/" + std::to_string(status)));
        manager.updateItemStatus(*outcome("steady", i % 5, "/c/" + std::to_string(i % 5)));
        manager.removeItem(*makeItem("moving", std::nullopt));
    }
    writing = false;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_GT(seen.load(), 0);
    EXPECT_FALSE(manager.fetchItemWithId("moving"));
}

}  // namespace
