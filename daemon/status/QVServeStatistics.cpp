#include "daemon/status/QVServeStatistics.h"

#include <sqlite3.h>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Scheduler.h"

namespace qv {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS served ("
    " id TEXT PRIMARY KEY,"
    " requests INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " lastServed REAL)";

constexpr const char* kUpsert =
    "INSERT INTO served (id, requests, bytes, lastServed) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(id) DO UPDATE SET requests = requests + excluded.requests,"
    " bytes = bytes + excluded.bytes,"
    " lastServed = max(coalesce(lastServed, excluded.lastServed), excluded.lastServed)";

double toSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromSeconds(double s) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(s)));
}

void add(QVServeCount& into, const QVServeCount& from) {
    into.requests += from.requests;
    into.bytes += from.bytes;
    if (from.lastServed && (!into.lastServed || *from.lastServed > *into.lastServed))
        into.lastServed = from.lastServed;
}

}  // namespace

struct QVServeStatistics::Db {
    std::string path;
    sqlite3* handle = nullptr;

    bool reported = false;  // an open that failed has been logged
    std::mutex mutex;       // one writer or reader at a time; never held by recordServed

    ~Db() {
        if (handle) sqlite3_close(handle);
    }

    // Opened at the first flush or read, so that a process which never flushes (a test of
    // the content server) never touches the disk. Called with `mutex` held.
    bool open() {
        if (handle) return true;
        int rc = sqlite3_open_v2(path.c_str(), &handle,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(handle, 2000);
            if (exec(kSchema)) return true;
        } else if (!reported) {
            log("🚨 Serving statistics {}: {}", path,
                handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        }
        reported = true;
        sqlite3_close(handle);
        handle = nullptr;
        return false;
    }

    bool exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        log("🚨 Serving statistics {}: {}", path, message ? message : "unknown error");
        sqlite3_free(message);
        return false;
    }
};

QVServeStatistics& QVServeStatistics::shared() {
    // Lives for the process: the content server's threads record into it until the end.
    static auto* statistics = new QVServeStatistics(Paths::supportFolder() + "QVServeStatistics.db",
                                                    [] { return mainScheduler().now(); });
    return *statistics;
}

QVServeStatistics::QVServeStatistics(std::string path, Clock clock)
    : clock_(std::move(clock)), db_(std::make_unique<Db>()) {
    db_->path = std::move(path);
}

QVServeStatistics::~QVServeStatistics() {
    flush();
}

void QVServeStatistics::recordServed(const std::string& itemId, std::uint64_t bytes) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto& count = pending_[itemId];
    count.requests += 1;
    count.bytes += static_cast<std::int64_t>(bytes);
    if (!count.lastServed || now > *count.lastServed) count.lastServed = now;
}

void QVServeStatistics::recordPartial(const std::string& itemId, std::uint64_t bytes) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto& count = pending_[itemId];
    count.bytes += static_cast<std::int64_t>(bytes);
    if (!count.lastServed || now > *count.lastServed) count.lastServed = now;
}

std::map<std::string, QVServeCount> QVServeStatistics::counts() const {
    std::map<std::string, QVServeCount> out;
    // Holding the database lock keeps a flush from moving counts between the two halves.
    std::lock_guard dbLock(db_->mutex);
    if (db_->open()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_->handle, "SELECT id, requests, bytes, lastServed FROM served",
                               -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                QVServeCount c;
                c.requests = sqlite3_column_int64(stmt, 1);
                c.bytes = sqlite3_column_int64(stmt, 2);
                if (sqlite3_column_type(stmt, 3) != SQLITE_NULL)
                    c.lastServed = fromSeconds(sqlite3_column_double(stmt, 3));
                out[id ? id : ""] = c;
            }
        }
        sqlite3_finalize(stmt);
    }
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : pending_) add(out[id], c);
    return out;
}

bool QVServeStatistics::flush() {
    std::lock_guard dbLock(db_->mutex);
    std::unordered_map<std::string, QVServeCount> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    if (batch.empty()) return true;
    auto putBack = [&] {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : batch) add(pending_[id], c);
    };
    if (!db_->open()) {
        putBack();
        return false;
    }
    sqlite3_stmt* stmt = nullptr;
    bool ok = db_->exec("BEGIN IMMEDIATE") &&
              sqlite3_prepare_v2(db_->handle, kUpsert, -1, &stmt, nullptr) == SQLITE_OK;
    for (auto it = batch.begin(); ok && it != batch.end(); ++it) {
        sqlite3_bind_text(stmt, 1, it->first.data(), static_cast<int>(it->first.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, it->second.requests);
        sqlite3_bind_int64(stmt, 3, it->second.bytes);
        if (it->second.lastServed) {
            sqlite3_bind_double(stmt, 4, toSeconds(*it->second.lastServed));
        } else {
            sqlite3_bind_null(stmt, 4);
        }
        ok = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
    }
    if (!ok) log("🚨 Serving statistics {}: {}", db_->path, sqlite3_errmsg(db_->handle));
    sqlite3_finalize(stmt);
    if (ok) ok = db_->exec("COMMIT");
    if (!ok) {
        sqlite3_exec(db_->handle, "ROLLBACK", nullptr, nullptr, nullptr);
        putBack();
    }
    return ok;
}

void QVServeStatistics::startFlushing(std::chrono::milliseconds interval) {
    mainScheduler().scheduleRepeating(interval, [this] { flush(); });
}

}  // namespace qv
