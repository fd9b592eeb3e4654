#pragma once
// What device connections may cost the daemon: how many it keeps, and how long a slow or
// silent device may hold one.

#include <chrono>
#include <cstddef>

namespace qv {

struct QVServerLimits {
    // Device connections kept at once; further ones are accepted and closed at once.
    std::size_t connections = 1024;
    // Files open for answers at once; a further file answer waits for one of them to end.
    std::size_t fileAnswers = 256;
    // A request must have arrived whole this long after it began (the first one of a
    // connection: after the connection was accepted).
    std::chrono::milliseconds requestTimeout{60000};
    // A kept-alive connection may wait this long for its next request.
    std::chrono::milliseconds idleTimeout{60000};
    // A device that takes no byte of its answer for this long is dropped.
    std::chrono::milliseconds sendTimeout{60000};
    // The wait after an accept that failed for lack of descriptors or memory.
    std::chrono::milliseconds acceptPause{100};

    // The connection and file budgets from the descriptor limit in force; the time-outs
    // from QV_REQUEST_TIMEOUT, QV_IDLE_TIMEOUT and QV_SEND_TIMEOUT (seconds, fractions
    // allowed).
    static QVServerLimits fromEnvironment();
    // Open files for answers under a descriptor limit: an eighth of what the reserve for the
    // daemon's own files, database, control and management API connections leaves, at most
    // 4,096 (more than the disk can feed) and at least 1.
    static std::size_t fileBudget(std::size_t descriptorLimit);
    // Device connections under a descriptor limit: each holds one descriptor, so they get
    // what is left after the reserve and the file budget; together they never pass the limit.
    static std::size_t connectionBudget(std::size_t descriptorLimit);
};

}  // namespace qv
