/*
 * Keeps answers in one SQLite table, keyed by cache identifier, and serves them until they expire.
 * The constructor opens the store, replacing the file once if it does not open, and leaves the
 * database pointer null when that fails too. The reading and writing methods take one mutex and
 * then test that pointer, so a cache without a store misses every lookup and drops writes.
 */
#include "daemon/api/ResponseCache.h"

#include <filesystem>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"
#include "platform/Sqlite.h"

namespace qv::api {

namespace {

// Expiry times are stored as fractional seconds since the clock's epoch, so writer and reader must
// both convert through here to stay comparable.
double secondsSinceEpoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Opens the store and makes its table; nullptr when either fails.
std::unique_ptr<sqlite::Database> openStore(const std::string& path, std::string& error) {
    // The cache only saves round trips: losing its last writes in a crash costs nothing.
    sqlite::Database::Options options("Response cache", std::chrono::milliseconds(2000));
    options.create = true;
    options.journalMode = "WAL";
    options.synchronous = "OFF";
    // The primary key on key is what lets the INSERT OR REPLACE in set() overwrite an older
    // answer.
    options.schema =
        "CREATE TABLE IF NOT EXISTS responses (key TEXT PRIMARY KEY, expiry REAL NOT NULL, "
        "bytes BLOB NOT NULL)";
    return sqlite::Database::open(path, options, error);
}

}  // namespace

// Plain concatenation: supportFolder() has to end with a separator.
std::string ResponseCache::defaultPath() {
    return Paths::supportFolder() + "QVResponseCache.sqlite";
}

ResponseCache& ResponseCache::shared() {
    static ResponseCache cache(defaultPath());
    return cache;
}

ResponseCache::ResponseCache(std::string path) {
    std::error_code ec;
    // In the support folder, which is private to the daemon from its creation.
    createPrivateFolder(std::filesystem::path(path).parent_path().string(), ec);
    std::string error;
    db_ = openStore(path, error);
    // If no file exists there is nothing to replace, so a second try is pointless. The -wal and
    // -shm files go too, since SQLite could otherwise apply an old log to the new database.
    if (!db_ && std::filesystem::exists(path, ec)) {
        // A damaged store holds nothing worth keeping: start a new one.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
        db_ = openStore(path, error);
    }
    if (!db_) log("🚨 QV Error: cannot open the response cache at {}: {}", path, error);
}

// Defined here because the header only forward-declares sqlite::Database, and unique_ptr needs the
// complete type to delete it.
ResponseCache::~ResponseCache() = default;

std::optional<std::string> ResponseCache::get(const std::string& key,
                                              std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    std::optional<std::string> bytes;
    db_->query("SELECT expiry, bytes FROM responses WHERE key = ?1", {key},
               [&](const sqlite::Row& row) {
                   // An entry is still served at the exact moment of its expiry. A missing expiry
                   // counts as 0, long past. Expired rows are skipped, not deleted.
                   if (row.real("expiry").value_or(0) >= secondsSinceEpoch(now))
                       bytes = row.blob("bytes").value_or("");
               });
    return bytes;
}

void ResponseCache::set(const std::string& key, const std::string& bytes,
                        std::chrono::system_clock::time_point expiry) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    db_->run("INSERT OR REPLACE INTO responses (key, expiry, bytes) VALUES (?1, ?2, ?3)",
             {key, secondsSinceEpoch(expiry), sqlite::Blob{bytes}});
}

void ResponseCache::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    db_->run("DELETE FROM responses WHERE key = ?1", {key});
}

}  // namespace qv::api
