#include "daemon/sync/QVLocalItemManager.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <variant>

#include "platform/File.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// One statement parameter, bound by its type.
using Param = std::optional<Value>;

bool bindValue(sqlite3_stmt* stmt, int index, const Param& p) {
    if (!p || p->isNull()) return sqlite3_bind_null(stmt, index) == SQLITE_OK;
    const Value& v = *p;
    if (v.isString()) {
        return sqlite3_bind_text(stmt, index, v.string().data(),
                                 static_cast<int>(v.string().size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    if (v.isInteger()) return sqlite3_bind_int64(stmt, index, v.integer()) == SQLITE_OK;
    if (v.isReal()) return sqlite3_bind_double(stmt, index, v.real()) == SQLITE_OK;
    if (v.isBool()) return sqlite3_bind_int(stmt, index, v.boolean() ? 1 : 0) == SQLITE_OK;
    if (v.isDate()) return sqlite3_bind_double(stmt, index, v.date().secondsSince1970) == SQLITE_OK;
    if (v.isData()) {
        return sqlite3_bind_blob(stmt, index, v.data().data(), static_cast<int>(v.data().size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    // Arrays and dictionaries have no column type: store their text.
    std::string text = v.description();
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

Param text(const std::optional<std::string>& s) {
    return s ? Param(Value(*s)) : Param();
}

Param date(const std::optional<Date>& d) {
    return d ? Param(Value(*d)) : Param();
}

// Prepares and binds; nullptr (after one log line) when the statement cannot be made.
sqlite3_stmt* prepare(sqlite3* db, const char* sql, const std::vector<Param>& params) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        log("🚨 Item database error: {} ({})", sqlite3_errmsg(db), sql);
        sqlite3_finalize(stmt);
        return nullptr;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!bindValue(stmt, static_cast<int>(i + 1), params[i])) {
            log("🚨 Item database error: {} ({})", sqlite3_errmsg(db), sql);
            sqlite3_finalize(stmt);
            return nullptr;
        }
    }
    return stmt;
}

// Runs a statement that returns no rows; answers whether it succeeded.
bool runUpdate(sqlite3* db, const char* sql, const std::vector<Param>& params) {
    sqlite3_stmt* stmt = prepare(db, sql, params);
    if (!stmt) return false;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok) log("🚨 Item database error: {} ({})", sqlite3_errmsg(db), sql);
    sqlite3_finalize(stmt);
    return ok;
}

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
    sqlite3* db = nullptr;  // none when the database could not be opened
    // Every statement runs under it, one at a time, synchronously on its caller's thread:
    // the serialisation of a private queue without a thread hop per statement.
    std::mutex mutex;
    // Kept prepared: the content server looks an item up for every file request.
    sqlite3_stmt* fetchById = nullptr;

    ~Impl() {
        if (fetchById) sqlite3_finalize(fetchById);
        if (db) sqlite3_close_v2(db);
    }

    // Runs `work` with the connection and waits; does nothing without a database.
    template <typename F>
    bool run(F&& work) {
        if (!db) return false;
        std::lock_guard lock(mutex);
        work(db);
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
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    std::error_code ec;
    bool missing = !fs::exists(databasePath, ec) && !ec;  // a failed look proves no absence
    if (missing) {
        bool haveTemplate = fs::exists(templatePath, ec) || ec;
        if (!haveTemplate) {
            flags |= SQLITE_OPEN_CREATE;
        } else if (int error = copyTemplate(templatePath, databasePath); error != 0) {
            log("🚨 Could not copy the template database {} to {}: {}", templatePath, databasePath,
                std::strerror(error));
        }
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(databasePath.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        log("🚨 Could not open the item database {}: {}", databasePath,
            db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return;
    }
    // Another process reading the file (an administrator's sqlite3, a backup) holds a
    // shared lock for a moment; waiting for it beats losing the write.
    sqlite3_busy_timeout(db, 5000);
    // Every row change is its own statement: with a write-ahead log a commit needs no flush
    // of its own, so a cycle of thousands of items does not wait on the disk for each. A
    // power cut may lose the last rows, never the file; a lost row is fetched again.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                 nullptr);
    impl_->db = db;
}

QVLocalItemManager::~QVLocalItemManager() = default;

bool QVLocalItemManager::hasDatabase() const {
    return impl_->db != nullptr;
}

std::vector<std::shared_ptr<QVCacheItem>> QVLocalItemManager::fetchLocalCacheList() {
    std::vector<std::shared_ptr<QVCacheItem>> list;
    impl_->run([&](sqlite3* db) {
        sqlite3_stmt* stmt = prepare(db, "SELECT * FROM items", {});
        if (!stmt) return;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            list.push_back(std::make_shared<QVCacheItem>(QVCacheItem::initWithResultSet(stmt)));
        }
        if (rc != SQLITE_DONE)
            log("🚨 Item database error: {} (SELECT * FROM items)", sqlite3_errmsg(db));
        sqlite3_finalize(stmt);
    });
    return list;
}

std::map<std::string, std::int64_t> QVLocalItemManager::fetchListedSizes() {
    std::map<std::string, std::int64_t> sizes;
    impl_->run([&](sqlite3* db) {
        sqlite3_stmt* stmt =
            prepare(db, "SELECT id, size FROM items WHERE id IS NOT NULL AND size IS NOT NULL", {});
        if (!stmt) return;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            // A size stored as text reads as its leading digits, like the list's.
            if (id) sizes[id] = sqlite3_column_int64(stmt, 1);
        }
        sqlite3_finalize(stmt);
    });
    return sizes;
}

void QVLocalItemManager::removeItem(const QVCacheItem& item, Callback callBack) {
    impl_->run([&](sqlite3* db) {
        bool ok = runUpdate(db, "DELETE FROM items WHERE id = ?", {text(item.itemId())});
        if (callBack) callBack(ok);
    });
}

void QVLocalItemManager::removeAllItemsWithCallback(Callback callBack) {
    impl_->run([&](sqlite3* db) {
        bool ok = runUpdate(db, "DELETE FROM items", {});
        if (callBack) callBack(ok);
    });
}

void QVLocalItemManager::addItem(const QVCacheItem& item, Callback callBack) {
    impl_->run([&](sqlite3* db) {
        bool ok =
            runUpdate(db, "INSERT INTO items (id, fileName, lastModified) VALUES (?, ?, ?)",
                      {text(item.itemId()), text(item.fileName()), date(item.lastModified())});
        if (callBack) callBack(ok);
    });
}

QVLocalItemManager::RowWrite QVLocalItemManager::updateItemStatus(const QVCacheItem& item) {
    RowWrite outcome = RowWrite::Failed;
    impl_->run([&](sqlite3* db) {
        if (!runUpdate(
                db,
                "UPDATE items SET status = ?, size = ?, path = ?, lastModified = ? WHERE id = ?",
                {Param(Value(static_cast<long long>(item.status))), item.itemSize,
                 text(item.filePath()), date(item.lastModified()), text(item.itemId())}))
            return;
        outcome = sqlite3_changes(db) > 0 ? RowWrite::Written : RowWrite::NoRow;
    });
    return outcome;
}

std::shared_ptr<QVCacheItem> QVLocalItemManager::fetchItemWithId(const std::string& itemId) {
    log("itemId: {}", itemId);
    return lookUpItem(itemId).row;
}

QVLocalItemManager::RowLookup QVLocalItemManager::lookUpItem(const std::string& itemId) {
    static constexpr const char* kSql = "SELECT * FROM items WHERE id = ?";
    RowLookup found;
    impl_->run([&](sqlite3* db) {
        sqlite3_stmt*& stmt = impl_->fetchById;
        if (!stmt && !(stmt = prepare(db, kSql, {}))) return;
        if (!bindValue(stmt, 1, Param(Value(itemId)))) {
            log("🚨 Item database error: {} ({})", sqlite3_errmsg(db), kSql);
            return;
        }
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            found.row = std::make_shared<QVCacheItem>(QVCacheItem::initWithResultSet(stmt));
        }
        found.ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
        if (!found.ok) log("🚨 Item database error: {} ({})", sqlite3_errmsg(db), kSql);
        // Ends the read at once, so a writer in another process is not held up.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    });
    return found;
}

std::map<std::string, QVItemVersion> QVLocalItemManager::fetchStoredVersions() {
    std::map<std::string, QVItemVersion> versions;
    impl_->run([&](sqlite3* db) {
        sqlite3_stmt* stmt =
            prepare(db, "SELECT id, size, lastModified FROM items WHERE id IS NOT NULL", {});
        if (!stmt) return;
        auto number = [&](int column) -> std::optional<double> {
            if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
            // A size stored as text reads as its leading number, as the listed one does.
            return sqlite3_column_double(stmt, column);
        };
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            if (id) versions.try_emplace(id, QVItemVersion{number(1), number(2)});
        }
        sqlite3_finalize(stmt);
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
    impl_->run([&](sqlite3* db) {
        runUpdate(db, "UPDATE items SET path = ? || '/' || IFNULL(fileName, '(null)')",
                  {Param(Value(cacheFolderPath))});
    });
}

void QVLocalItemManager::updateItemPaths(
    const std::map<std::string, std::string>& newPathByOldPath) {
    impl_->run([&](sqlite3* db) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const auto& [from, to] : newPathByOldPath)
            runUpdate(db, "UPDATE items SET path = ? WHERE path = ?", {Param(to), Param(from)});
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
}

}  // namespace qv
