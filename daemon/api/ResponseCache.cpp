#include "daemon/api/ResponseCache.h"

#include <sqlite3.h>

#include <filesystem>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/PrivateFolder.h"

namespace qv::api {

namespace {

double secondsSinceEpoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A statement prepared and finalised in one scope.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::string ResponseCache::defaultPath() {
    return Paths::supportFolder() + "QVResponseCache.sqlite";
}

ResponseCache& ResponseCache::shared() {
    static ResponseCache cache(defaultPath());
    return cache;
}

namespace {

// Opens the store and makes its table; nullptr when either fails.
sqlite3* openStore(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 2000);
    // The cache only saves round trips: losing its last writes in a crash costs nothing.
    char* message = nullptr;
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                     "CREATE TABLE IF NOT EXISTS responses (key TEXT PRIMARY KEY, "
                     "expiry REAL NOT NULL, bytes BLOB NOT NULL)",
                     nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : "unknown error";
        sqlite3_free(message);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

ResponseCache::ResponseCache(std::string path) {
    std::error_code ec;
    // In the support folder, which is private to the daemon from its creation.
    createPrivateFolder(std::filesystem::path(path).parent_path().string(), ec);
    std::string error;
    db_ = openStore(path, error);
    if (!db_ && std::filesystem::exists(path, ec)) {
        // A damaged store holds nothing worth keeping: start a new one.
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
        db_ = openStore(path, error);
    }
    if (!db_) log("🚨 QV Error: cannot open the response cache at {}: {}", path, error);
}

ResponseCache::~ResponseCache() {
    sqlite3_close(db_);
}

std::optional<std::string> ResponseCache::get(const std::string& key,
                                              std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    Statement s(db_, "SELECT expiry, bytes FROM responses WHERE key = ?1");
    if (!s) return std::nullopt;
    sqlite3_bind_text(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    if (sqlite3_column_double(s.get(), 0) < secondsSinceEpoch(now)) return std::nullopt;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s.get(), 1));
    const int size = sqlite3_column_bytes(s.get(), 1);
    return std::string(bytes ? bytes : "", static_cast<std::size_t>(size));
}

void ResponseCache::set(const std::string& key, const std::string& bytes,
                        std::chrono::system_clock::time_point expiry) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    Statement s(db_, "INSERT OR REPLACE INTO responses (key, expiry, bytes) VALUES (?1, ?2, ?3)");
    if (!s) return;
    sqlite3_bind_text(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(s.get(), 2, secondsSinceEpoch(expiry));
    sqlite3_bind_blob(s.get(), 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_DONE) {
        log("🚨 QV Error: cannot store a cached response: {}", sqlite3_errmsg(db_));
    }
}

void ResponseCache::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    Statement s(db_, "DELETE FROM responses WHERE key = ?1");
    if (!s) return;
    sqlite3_bind_text(s.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_step(s.get());
}

}  // namespace qv::api
