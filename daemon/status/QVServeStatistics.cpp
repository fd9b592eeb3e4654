/*
 * Collects per-item serving counts in memory and moves them into a SQLite table in batches. The
 * record methods add to a pending map under a short lock; flush() swaps that map out and writes it
 * in one transaction, or merges it back if anything fails. counts() adds the pending part to the
 * stored rows. Where both locks are needed the database mutex is taken first and the map's second,
 * and that order must stay the same everywhere to rule out a deadlock.
 */
#include "daemon/status/QVServeStatistics.h"

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Scheduler.h"
#include "platform/Sqlite.h"

namespace qv {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS served ("
    " id TEXT PRIMARY KEY,"
    " requests INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " lastServed REAL)";

// Adds to an existing row instead of replacing it: 3 stored requests and 2 new ones give 5. The
// coalesce is needed because SQLite's two-argument max() answers NULL when either side is NULL.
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
    // The later time wins, and a missing one never replaces a known one, so the order of merging
    // does not matter.
    if (from.lastServed && (!into.lastServed || *from.lastServed > *into.lastServed))
        into.lastServed = from.lastServed;
}

}  // namespace

struct QVServeStatistics::Db {
    std::string path;
    std::unique_ptr<sqlite::Database> handle;

    bool reported = false;  // an open that failed has been logged
    std::mutex mutex;       // one writer or reader at a time; never held by recordServed

    // Opened at the first flush or read, so that a process which never flushes (a test of
    // the content server) never touches the disk. Called with `mutex` held.
    bool open() {
        // A failed open leaves the handle null, so the next flush or read tries again; only the
        // first failure is logged.
        if (handle) return true;
        sqlite::Database::Options options("Serving statistics", std::chrono::milliseconds(2000));
        options.create = true;
        options.schema = kSchema;
        std::string error;
        handle = sqlite::Database::open(path, options, error);
        if (handle) return true;
        if (!reported) log("🚨 Serving statistics {}: {}", path, error);
        reported = true;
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
    // Writes what is still pending; if this fails those counts are lost with the object.
    flush();
}

void QVServeStatistics::recordServed(const std::string& itemId, std::uint64_t bytes) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto& count = pending_[itemId];
    count.requests += 1;
    count.bytes += static_cast<std::int64_t>(bytes);
    // The clock is read before the lock, so threads can get here out of order; the comparison
    // keeps the time from going back.
    if (!count.lastServed || now > *count.lastServed) count.lastServed = now;
}

void QVServeStatistics::recordPartial(const std::string& itemId, std::uint64_t bytes) {
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto& count = pending_[itemId];
    // Adds bytes but leaves requests alone, so an item with only broken-off answers shows bytes
    // and 0 requests.
    count.bytes += static_cast<std::int64_t>(bytes);
    if (!count.lastServed || now > *count.lastServed) count.lastServed = now;
}

std::map<std::string, QVServeCount> QVServeStatistics::counts() const {
    std::map<std::string, QVServeCount> out;
    // Holding the database lock keeps a flush from moving counts between the two halves.
    std::lock_guard dbLock(db_->mutex);
    // If the database cannot be opened, the result holds the pending counts alone.
    if (db_->open()) {
        db_->handle->query("SELECT id, requests, bytes, lastServed FROM served", {},
                           [&](const sqlite::Row& row) {
                               QVServeCount c;
                               c.requests = row.integer("requests").value_or(0);
                               c.bytes = row.integer("bytes").value_or(0);
                               if (auto last = row.real("lastServed"))
                                   c.lastServed = fromSeconds(*last);
                               out[row.text("id").value_or("")] = c;
                           });
    }
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : pending_) add(out[id], c);
    return out;
}

bool QVServeStatistics::flush() {
    std::lock_guard dbLock(db_->mutex);
    std::unordered_map<std::string, QVServeCount> batch;
    {
        // Recorders wait only for this swap, not for the disk writes that follow.
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    // Returns before open(), so a flush with nothing to write does not create the database.
    if (batch.empty()) return true;
    // Merges rather than assigns, because new counts may have arrived since the swap: 2 requests
    // from the batch and 1 new one make 3.
    auto putBack = [&] {
        std::lock_guard lock(mutex_);
        for (const auto& [id, c] : batch) add(pending_[id], c);
    };
    if (!db_->open()) {
        putBack();
        return false;
    }
    sqlite::Database& db = *db_->handle;
    // Takes the write lock at once, so another writer is met here and not halfway through the
    // batch.
    bool ok = db.exec("BEGIN IMMEDIATE");
    for (auto it = batch.begin(); ok && it != batch.end(); ++it) {
        const auto& [id, count] = *it;
        std::optional<double> lastServed;
        if (count.lastServed) lastServed = toSeconds(*count.lastServed);
        ok = db.run(kUpsert, {id, count.requests, count.bytes, lastServed});
    }
    if (ok) ok = db.exec("COMMIT");
    if (!ok) {
        // BEGIN itself may have failed, in which case there is nothing to roll back. The rollback
        // undoes the rows already written, so the counts put back are not added twice by the next
        // flush.
        if (db.inTransaction()) db.exec("ROLLBACK");
        putBack();
    }
    return ok;
}

void QVServeStatistics::startFlushing(std::chrono::milliseconds interval) {
    // The timer holds a plain `this` and its id is not kept, so the instance must outlive the
    // timer, as the shared one does.
    mainScheduler().scheduleRepeating(interval, [this] { flush(); });
}

}  // namespace qv
