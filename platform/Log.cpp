#include "platform/Log.h"

#include <unistd.h>

#include "platform/LogWriter.h"

namespace qv {

namespace {

// Enough for any burst of a working daemon; only a reader that stopped reading fills it.
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

LogWriter& writer() {
    static auto* w = new LogWriter(STDERR_FILENO, kMaxQueuedBytes);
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
