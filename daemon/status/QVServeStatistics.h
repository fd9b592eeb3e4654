#pragma once
// What the content server has sent of each item: requests answered, bytes sent, the last
// time. Kept across restarts in a small SQLite database of its own in the support folder.
//
// recordServed() only adds to counts in memory; flush() writes what was added since the last
// flush in one transaction. The shared instance flushes every few seconds on the main queue,
// and once more when the process is told to end, so a request never waits on the disk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/AdaptiveMutex.h"

namespace qv {

struct QVServeCount {
    std::int64_t requests = 0;
    std::int64_t bytes = 0;
    std::optional<std::chrono::system_clock::time_point> lastServed;
    bool operator==(const QVServeCount&) const = default;
};

class QVServeStatistics {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // <support folder>/QVServeStatistics.db, timed by the main queue's clock.
    static QVServeStatistics& shared();

    // Opens (or creates) the database at `path`; a database that cannot be opened is logged
    // and the counts are kept in memory only.
    QVServeStatistics(std::string path, Clock clock);
    ~QVServeStatistics();
    QVServeStatistics(const QVServeStatistics&) = delete;
    QVServeStatistics& operator=(const QVServeStatistics&) = delete;

    // One answered request of an item with `bytes` of its file sent. Safe from any thread.
    void recordServed(const std::string& itemId, std::uint64_t bytes);
    // Bytes of an answer that did not complete (the device went away): sent, but no request
    // answered. Safe from any thread.
    void recordPartial(const std::string& itemId, std::uint64_t bytes);

    // The counts written so far plus those not yet flushed, by item identifier.
    std::map<std::string, QVServeCount> counts() const;

    // Writes the pending counts; answers false (and keeps them pending) when the write fails.
    bool flush();

    // Flushes every `interval` on the main queue. The last flush, at SIGTERM or SIGINT, is
    // start-up's (see daemon/startup/ProcessSignals.h).
    void startFlushing(std::chrono::milliseconds interval = std::chrono::seconds(5));

  private:
    struct Db;
    Clock clock_;
    mutable AdaptiveMutex mutex_;  // guards pending_ and the database
    std::unordered_map<std::string, QVServeCount> pending_;
    std::unique_ptr<Db> db_;
};

}  // namespace qv
