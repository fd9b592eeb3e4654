#include "daemon/sync/QVLocalItemManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/File.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"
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
    // None when the database could not be opened. Its statements are kept prepared: the
    // content server looks an item up for every file request.
    std::unique_ptr<sqlite::Database> db;
    // Every statement runs under it, one at a time, synchronously on its caller's thread:
    // the serialisation of a private queue without a thread hop per statement.
    std::mutex mutex;

    // Runs `work` with the connection and waits; does nothing without a database.
    template <typename F>
    bool run(F&& work) {
        if (!db) return false;
        std::lock_guard lock(mutex);
        work(*db);
        return true;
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
    if (!impl_->db) log("🚨 Could not open the item database {}: {}", databasePath, error);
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
    impl_->run([&](sqlite::Database& db) {
        bool ok = db.run("DELETE FROM items WHERE id = ?", {item.itemId()});
        if (callBack) callBack(ok);
    });
}

void QVLocalItemManager::removeAllItemsWithCallback(Callback callBack) {
    impl_->run([&](sqlite::Database& db) {
        bool ok = db.run("DELETE FROM items");
        if (callBack) callBack(ok);
    });
}

void QVLocalItemManager::addItem(const QVCacheItem& item, Callback callBack) {
    impl_->run([&](sqlite::Database& db) {
        bool ok = db.run("INSERT INTO items (id, fileName, lastModified) VALUES (?, ?, ?)",
                         {item.itemId(), item.fileName(), item.lastModified()});
        if (callBack) callBack(ok);
    });
}

QVLocalItemManager::RowWrite QVLocalItemManager::updateItemStatus(const QVCacheItem& item) {
    RowWrite outcome = RowWrite::Failed;
    impl_->run([&](sqlite::Database& db) {
        if (!db.run(
                "UPDATE items SET status = ?, size = ?, path = ?, lastModified = ? WHERE id = ?",
                {item.status, item.itemSize, item.filePath(), item.lastModified(), item.itemId()}))
            return;
        outcome = db.changes() > 0 ? RowWrite::Written : RowWrite::NoRow;
    });
    return outcome;
}

std::shared_ptr<QVCacheItem> QVLocalItemManager::fetchItemWithId(const std::string& itemId) {
    log("itemId: {}", itemId);
    return lookUpItem(itemId).row;
}

QVLocalItemManager::RowLookup QVLocalItemManager::lookUpItem(const std::string& itemId) {
    RowLookup found;
    impl_->run([&](sqlite::Database& db) {
        found.ok =
            db.query("SELECT * FROM items WHERE id = ?", {itemId}, [&](const sqlite::Row& row) {
                if (!found.row)
                    found.row = std::make_shared<QVCacheItem>(QVCacheItem::initWithResultSet(row));
            });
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
        db.run("UPDATE items SET path = ? || '/' || IFNULL(fileName, '(null)')", {cacheFolderPath});
    });
}

void QVLocalItemManager::updateItemPaths(
    const std::map<std::string, std::string>& newPathByOldPath) {
    impl_->run([&](sqlite::Database& db) {
        db.exec("BEGIN");
        for (const auto& [from, to] : newPathByOldPath)
            db.run("UPDATE items SET path = ? WHERE path = ?", {to, from});
        db.exec("COMMIT");
    });
}

}  // namespace qv
