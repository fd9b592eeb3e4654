#pragma once
// The daemon's process-wide signal dispositions. Set once, by start-up: the subsystems that
// depend on them (the content server's sendfile, the serving counts' last write) only assume
// them, so a test program or a benchmark that builds those pieces sets them the same way.

#include <functional>

namespace qv {

// A write to a connection the peer has already reset must fail with EPIPE instead of ending
// the process; sendfile has no MSG_NOSIGNAL to ask for that per call.
void ignoreBrokenPipes();

// On SIGTERM (systemd's stop) or SIGINT: runs `beforeExit` on the main queue, flushes the
// log, then ends the process with that signal, as it would have ended without a handler.
// Call once; the handler lives for the process.
void endOnTermination(std::function<void()> beforeExit);

}  // namespace qv
