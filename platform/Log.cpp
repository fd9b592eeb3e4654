#include "platform/Log.h"

#include <errno.h>
#include <unistd.h>

#include "platform/LogWriter.h"

namespace qv {

namespace {

// Enough for any burst of a working daemon; only a reader that stopped reading fills it.
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

LogWriter& writer() {
    // Under systemd, standard error may be the journal's stream: then each event is one entry.
    static auto* w = new LogWriter(STDERR_FILENO, kMaxQueuedBytes,
                                   Journal::forStandardError(program_invocation_short_name));
    return *w;
}

}  // namespace

void Log::line(std::string text) {
    writer().push(std::move(text));
}
void Log::flush(std::chrono::milliseconds timeout) {
    writer().flush(timeout);
}
void Log::setCaptureSink(Sink sink) {
    writer().setSink(std::move(sink));
}

}  // namespace qv
