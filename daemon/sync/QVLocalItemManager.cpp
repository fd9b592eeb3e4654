#include "daemon/sync/QVLocalItemManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/File.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"
#include "platform/Scheduler.h"
#include "platform/Sqlite.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The support folder must exist before the template is copied into it; made private to
// the daemon's user, as the cache folder is.
void createParentFolder(const std::string& databasePath) {
    fs::path folder = fs::path(databasePath).parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    if (!createPrivateFolder(folder.string(), ec)) {
        log("🚨 Could not create the folder {}: {}", folder.string(), ec.message());
    }
}

// Copies the template beside the database and links the whole copy into place, so that a
// copy cut short (no space, no descriptors) never leaves a partial database behind and a
// database that appeared meanwhile is not replaced. Answers 0 or the errno of the failure.
int copyTemplate(const std::string& templatePath, const std::string& databasePath) {
    int error = 0;
    auto made = createTemporaryFile(databasePath + ".template-", error);
    if (!made) return error;
    made->fd.reset();
    const std::string& copy = made->path;
    std::error_code ec;
    fs::copy_file(templatePath, copy, fs::copy_options::overwrite_existing, ec);
    error = ec ? ec.value() : 0;
    if (error == 0 && ::link(copy.c_str(), databasePath.c_str()) != 0) error = errno;
    ::unlink(copy.c_str());
    return error;
}

}  // namespace

struct QVLocalItemManager::Impl {
    using RowPointer = std::shared_ptr<const QVCacheItem>;

    // None when the database could not be opened. Its statements are kept prepared.
    std::unique_ptr<sqlite::Database> db;
    // Every statement runs under it, one at a time, synchronously on its caller's thread:
    // the serialisation of a private queue without a thread hop per statement.
    std::mutex mutex;

    // The row each identifier's look-up finds: the first (lowest rowid) whose id is that
    // text. Changed only under `mutex`, after the statement that changed the table succeeded,
    // and under `rowsMutex` for the readers on the content server's threads. Not loaded when
    // the table could not be read at the opening: look-ups then try again.
    std::shared_mutex rowsMutex;
    std::unordered_map<std::string, RowPointer> rows;
    bool rowsLoaded = false;

    // Runs `work` with the connection and waits; does nothing without a database.
    template <typename F>
    bool run(F&& work) {
        if (!db) return false;
        std::lock_guard lock(mutex);
        work(*db);
        return true;
    }

    // Under `mutex`: reads the first row of every identifier from the table.
    bool loadRows(sqlite::Database& database) {
        std::unordered_map<std::string, RowPointer> loaded;
        // Rowid order, as the look-up by identifier meets duplicates; only texts, as only
        // they equal the identifier the look-up binds.
        const bool ok = database.query(
            "SELECT * FROM items WHERE typeof(id) = 'text' ORDER BY rowid", {},
            [&](const sqlite::Row& row) {
                auto item =
                    std::make_shared<const QVCacheItem>(QVCacheItem::initWithResultSet(row));
                if (auto id = item->itemId()) loaded.try_emplace(*id, std::move(item));
            });
        std::unique_lock lock(rowsMutex);
        rowsLoaded = ok;
        rows = ok ? std::move(loaded) : decltype(rows){};
        return ok;
    }

    // Under `mutex`, after a write that succeeded: `change` edits the map.
    template <typename F>
    void changeRows(F&& change) {
        std::unique_lock lock(rowsMutex);
        if (rowsLoaded) change(rows);
    }

    // A row as a look-up reads it back (as "SELECT *" and initWithResultSet do): its
    // identifier, file name, path and status; the time is the reading's.
    static RowPointer makeRow(std::string id, std::optional<std::string> fileName,
                              std::optional<std::string> path, QVCacheItemStatus status) {
        auto item = std::make_shared<QVCacheItem>();
        item->setItemId(std::move(id));
        item->setFileName(std::move(fileName));
        item->setFilePath(std::move(path));
        item->setLastModified(Date::fromTimePoint(mainScheduler().now()));
        item->status = status;
        return item;
    }
};

QVLocalItemManager& QVLocalItemManager::sharedManager() {
    // Lives for the process, as the daemon's other single instances do.
    static auto* manager = new QVLocalItemManager(Paths::databaseFile());
    return *manager;
}

QVLocalItemManager::QVLocalItemManager(const std::string& databasePath)
    : impl_(std::make_unique<Impl>()) {
    std::string templatePath = Paths::resourceFolder() + "/Items.db";
    createParentFolder(databasePath);
    // A database that is there is opened as it is, never replaced; one that is missing gets
    // the whole template or nothing. An empty database is made only when there is no
    // template at all: made after a failed copy, it would stand in for the template at
    // every later start.
    bool create = false;
    std::error_code ec;
    bool missing = !fs::exists(databasePath, ec) && !ec;  // a failed look proves no absence
    if (missing) {
        bool haveTemplate = fs::exists(templatePath, ec) || ec;
        if (!haveTemplate) {
            create = true;
        } else if (int error = copyTemplate(templatePath, databasePath); error != 0) {
            log("🚨 Could not copy the template database {} to {}: {}", templatePath, databasePath,
                std::strerror(error));
        }
    }
    // Another process reading the file (an administrator's sqlite3, a backup) holds a
    // shared lock for a moment; waiting for it beats losing the write.
    // Every row change is its own statement: with a write-ahead log a commit needs no flush
    // of its own, so a cycle of thousands of items does not wait on the disk for each. A
    // power cut may lose the last rows, never the file; a lost row is fetched again.
    sqlite::Database::Options options("Item database", std::chrono::milliseconds(5000));
    options.create = create;
    options.journalMode = "WAL";
    options.synchronous = "NORMAL";
    std::string error;
    impl_->db = sqlite::Database::open(databasePath, options, error);
    if (!impl_->db) {
        log("🚨 Could not open the item database {}: {}", databasePath, error);
        return;
    }
    impl_->run([&](sqlite::Database& db) { impl_->loadRows(db); });
}

QVLocalItemManager::~QVLocalItemManager() = default;

bool QVLocalItemManager::hasDatabase() const {
    return impl_->db != nullptr;
}

std::vector<std::shared_ptr<QVCacheItem>> QVLocalItemManager::fetchLocalCacheList() {
    std::vector<std::shared_ptr<QVCacheItem>> list;
    impl_->run([&](sqlite::Database& db) {
        db.query("SELECT * FROM items", {}, [&](const sqlite::Row& row) {
            list.push_back(std::make_shared<QVCacheItem>(QVCacheItem::initWithResultSet(row)));
        });
    });
    return list;
}

std::map<std::string, std::int64_t> QVLocalItemManager::fetchListedSizes() {
    std::map<std::string, std::int64_t> sizes;
    impl_->run([&](sqlite::Database& db) {
        db.query("SELECT id, size FROM items WHERE id IS NOT NULL AND size IS NOT NULL", {},
                 [&](const sqlite::Row& row) {
                     // A size stored as text reads as its leading digits, like the list's.
                     if (auto id = row.text("id")) sizes[*id] = row.integer("size").value_or(0);
                 });
    });
    return sizes;
}

std::int64_t QVLocalItemManager::countItemsWithStatus(std::int64_t status) {
    std::int64_t count = 0;
    impl_->run([&](sqlite::Database& db) {
        db.query("SELECT COUNT(*) AS n FROM items WHERE status = ?", {status},
                 [&](const sqlite::Row& row) { count = row.integer("n").value_or(0); });
    });
    return count;
}

void QVLocalItemManager::removeItem(const QVCacheItem& item, Callback callBack) {
    const auto id = item.itemId();
    impl_->run([&](sqlite::Database& db) {
        bool ok = db.run("DELETE FROM items WHERE id = ?", {id});
        if (ok && id) impl_->changeRows([&](auto& rows) { rows.erase(*id); });
        if (callBack) callBack(ok);
    });
}

void QVLocalItemManager::removeAllItemsWithCallback(Callback callBack) {
    impl_->run([&](sqlite::Database& db) {
        bool ok = db.run("DELETE FROM items");
        if (ok) impl_->changeRows([](auto& rows) { rows.clear(); });
        if (callBack) callBack(ok);
    });
}

void QVLocalItemManager::addItem(const QVCacheItem& item, Callback callBack) {
    const auto id = item.itemId();
    const auto fileName = item.fileName();
    impl_->run([&](sqlite::Database& db) {
        bool ok = db.run("INSERT INTO items (id, fileName, lastModified) VALUES (?, ?, ?)",
                         {id, fileName, item.lastModified()});
        // A second row of an identifier comes after the first, which the look-up keeps finding.
        if (ok && id) {
            impl_->changeRows([&](auto& rows) {
                if (!rows.count(*id))
                    rows.emplace(*id,
                                 Impl::makeRow(*id, fileName, std::nullopt, kQVCacheItemWaiting));
            });
        }
        if (callBack) callBack(ok);
    });
}

bool QVLocalItemManager::changeRows(const std::vector<const QVCacheItem*>& removed,
                                    const std::vector<const QVCacheItem*>& added) {
    bool committed = false;
    impl_->run([&](sqlite::Database& db) {
        // One commit for the whole cycle instead of one for each row.
        const bool begun = db.exec("BEGIN");
        std::vector<std::pair<bool, std::optional<std::string>>> removals, additions;
        removals.reserve(removed.size());
        additions.reserve(added.size());
        for (const QVCacheItem* item : removed) {
            auto id = item->itemId();
            removals.emplace_back(db.run("DELETE FROM items WHERE id = ?", {id}), std::move(id));
        }
        std::vector<std::optional<std::string>> fileNames;
        fileNames.reserve(added.size());
        for (const QVCacheItem* item : added) {
            auto id = item->itemId();
            auto fileName = item->fileName();
            const bool ok =
                db.run("INSERT INTO items (id, fileName, lastModified) VALUES (?, ?, ?)",
                       {id, fileName, item->lastModified()});
            additions.emplace_back(ok, std::move(id));
            fileNames.push_back(std::move(fileName));
        }
        if (begun && !db.exec("COMMIT")) {
            if (db.inTransaction()) db.exec("ROLLBACK");
            return;
        }
        committed = true;
        impl_->changeRows([&](auto& rows) {
            for (const auto& [ok, id] : removals)
                if (ok && id) rows.erase(*id);
            for (std::size_t i = 0; i < additions.size(); ++i) {
                const auto& [ok, id] = additions[i];
                if (ok && id && !rows.count(*id))
                    rows.emplace(
                        *id, Impl::makeRow(*id, fileNames[i], std::nullopt, kQVCacheItemWaiting));
            }
        });
    });
    return committed;
}

QVLocalItemManager::RowWrite QVLocalItemManager::updateItemStatus(const QVCacheItem& item) {
    RowWrite outcome = RowWrite::Failed;
    const auto id = item.itemId();
    const auto path = item.filePath();
    impl_->run([&](sqlite::Database& db) {
        if (!db.run(
                "UPDATE items SET status = ?, size = ?, path = ?, lastModified = ? WHERE id = ?",
                {item.status, item.itemSize, path, item.lastModified(), id}))
            return;
        outcome = db.changes() > 0 ? RowWrite::Written : RowWrite::NoRow;
        if (outcome != RowWrite::Written) return;
        bool known = false;
        impl_->changeRows([&](auto& rows) {
            auto it = rows.find(*id);
            if (it == rows.end()) return;
            known = true;
            it->second = Impl::makeRow(*id, it->second->fileName(), path, item.status);
        });
        // A row the memory did not hold (written behind the daemon's back): read it again.
        if (!known) impl_->loadRows(db);
    });
    return outcome;
}

std::shared_ptr<const QVCacheItem> QVLocalItemManager::fetchItemWithId(const std::string& itemId) {
    log("itemId: {}", itemId);
    return lookUpItem(itemId).row;
}

QVLocalItemManager::RowLookup QVLocalItemManager::lookUpItem(const std::string& itemId) {
    const auto fromMemory = [&](RowLookup& found) {
        std::shared_lock lock(impl_->rowsMutex);
        if (!impl_->rowsLoaded) return false;
        found.ok = true;
        if (auto it = impl_->rows.find(itemId); it != impl_->rows.end()) found.row = it->second;
        return true;
    };
    RowLookup found;
    if (fromMemory(found)) return found;
    // The table could not be read so far: it is tried again, as each statement was.
    impl_->run([&](sqlite::Database& db) {
        if (impl_->loadRows(db)) fromMemory(found);
    });
    return found;
}

std::map<std::string, QVItemVersion> QVLocalItemManager::fetchStoredVersions() {
    std::map<std::string, QVItemVersion> versions;
    impl_->run([&](sqlite::Database& db) {
        db.query("SELECT id, size, lastModified FROM items WHERE id IS NOT NULL", {},
                 [&](const sqlite::Row& row) {
                     // A size stored as text reads as its leading number, as the listed one does.
                     if (auto id = row.text("id"))
                         versions.try_emplace(
                             *id, QVItemVersion{row.real("size"), row.real("lastModified")});
                 });
    });
    return versions;
}

std::vector<std::shared_ptr<QVCacheItem>> QVLocalItemManager::filterLocalForItem(
    const std::string& itemId, const std::vector<std::shared_ptr<QVCacheItem>>& localList) {
    // Equality, as the statements find rows: identifier 1 is not a part of identifier 12.
    std::vector<std::shared_ptr<QVCacheItem>> matches;
    for (const auto& item : localList) {
        if (item && item->itemId() == itemId) matches.push_back(item);
    }
    return matches;
}

void QVLocalItemManager::updateLocalItemVolumeLocation(const std::string& cacheFolderPath) {
    // One pass over the table; rows keep their other columns.
    impl_->run([&](sqlite::Database& db) {
        if (db.run("UPDATE items SET path = ? || '/' || IFNULL(fileName, '(null)')",
                   {cacheFolderPath}))
            impl_->loadRows(db);
    });
}

void QVLocalItemManager::updateItemPaths(
    const std::map<std::string, std::string>& newPathByOldPath) {
    impl_->run([&](sqlite::Database& db) {
        const bool begun = db.exec("BEGIN");
        for (const auto& [from, to] : newPathByOldPath)
            db.run("UPDATE items SET path = ? WHERE path = ?", {to, from});
        if (begun && !db.exec("COMMIT") && db.inTransaction()) {
            // A commit that could not be made leaves the table as it was, not half-changed
            // under later statements.
            db.exec("ROLLBACK");
            return;
        }
        impl_->loadRows(db);
    });
}

}  // namespace qv
