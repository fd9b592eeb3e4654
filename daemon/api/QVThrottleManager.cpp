#include "daemon/api/QVThrottleManager.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

namespace qv {

namespace {

struct Entry {
    Scheduler::TimerId timer = 0;
    // Tells a firing timer whether the entry is still its own: a call made while its
    // block runs replaces the entry, and that newer entry must survive.
    std::uint64_t serial = 0;
};

struct Mappings {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::uint64_t nextSerial = 1;
};

Mappings& mappings() {
    static Mappings instance;
    return instance;
}

// Seconds to whole nanoseconds, truncated; what cannot be represented is clamped so that
// a NaN or a huge delay never overflows the timer's deadline.
Scheduler::Duration toDelay(double seconds) {
    if (!(seconds > 0)) return Scheduler::Duration(0);
    // About a century: far beyond any throttle, and safe to add to any clock reading.
    constexpr double kMaxNanoseconds = 3.2e18;
    double ns = std::trunc(seconds * 1e9);
    if (ns > kMaxNanoseconds) ns = kMaxNanoseconds;
    return Scheduler::Duration(static_cast<std::int64_t>(ns));
}

}  // namespace

void QVThrottleManager::runBlock(Block block, const std::string& identifier, double throttle) {
    Scheduler& scheduler = mainScheduler();
    Mappings& m = mappings();
    std::lock_guard lock(m.mutex);

    auto found = m.entries.find(identifier);
    if (found != m.entries.end()) scheduler.cancel(found->second.timer);

    const std::uint64_t serial = m.nextSerial++;
    Scheduler::TimerId timer =
        scheduler.scheduleAfter(toDelay(throttle), [block = std::move(block), identifier, serial] {
            block();
            Mappings& m = mappings();
            std::lock_guard lock(m.mutex);
            auto it = m.entries.find(identifier);
            if (it != m.entries.end() && it->second.serial == serial) m.entries.erase(it);
        });
    m.entries[identifier] = Entry{timer, serial};
}

std::map<std::string, Scheduler::TimerId> QVThrottleManager::mappingsDictionary() {
    Mappings& m = mappings();
    std::lock_guard lock(m.mutex);
    std::map<std::string, Scheduler::TimerId> snapshot;
    for (const auto& [identifier, entry] : m.entries) snapshot.emplace(identifier, entry.timer);
    return snapshot;
}

}  // namespace qv
