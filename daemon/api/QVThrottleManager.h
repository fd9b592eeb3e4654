#pragma once
// Delays a block and collapses bursts: of the calls made with one identifier closer
// together than their delay, only the last block runs, once, that delay after it.

#include <functional>
#include <map>
#include <string>

#include "platform/Scheduler.h"

namespace qv {

class QVThrottleManager {
  public:
    using Block = std::function<void()>;

    // Runs `block` on the main queue `throttle` seconds from now (on the monotonic clock),
    // unless another call with the same identifier comes first. A delay of 0 or less runs
    // it on the next turn. Safe from any thread.
    static void runBlock(Block block, const std::string& identifier, double throttle);

    // A snapshot of the process-wide map: each identifier with a pending block, and the
    // main-queue timer that will run it.
    static std::map<std::string, Scheduler::TimerId> mappingsDictionary();
};

}  // namespace qv
