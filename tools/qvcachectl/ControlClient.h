#pragma once
// A blocking client for the daemon's control socket: one connection per call.

#include <chrono>
#include <string>

#include "shared/ControlCodec.h"

namespace qv::ctl {

struct CallResult {
    enum class Outcome {
        replied,      // `reply` holds the answer
        unreachable,  // nothing listens at the socket (or it may not be opened)
        closed,       // the daemon closed the connection without answering
        timedOut,     // no answer in time
        failed,       // the daemon answered {"error":...} or with something that is no reply
    };
    Outcome outcome = Outcome::failed;
    control::Reply reply;
    std::string message;  // what went wrong, for every outcome but replied
};

class ControlClient {
  public:
    ControlClient(std::string socketPath, std::chrono::milliseconds timeout)
        : socketPath_(std::move(socketPath)), timeout_(timeout) {}

    CallResult call(control::Method method) const;

  private:
    std::string socketPath_;
    std::chrono::milliseconds timeout_;
};

}  // namespace qv::ctl
