#include "platform/Log.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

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

void Log::line(std::string_view text) {
    writer().push(text);
}

namespace detail {

namespace {
thread_local fmt::memory_buffer lineBuffer;
thread_local bool lineBufferTaken = false;
}  // namespace

fmt::memory_buffer* takeLineBuffer() {
    if (std::exchange(lineBufferTaken, true)) return nullptr;
    return &lineBuffer;
}

void returnLineBuffer() {
    lineBufferTaken = false;
    // A long line's room is not kept for good.
    if (lineBuffer.capacity() > 64 * 1024) lineBuffer = fmt::memory_buffer();
}

}  // namespace detail
void Log::flush(std::chrono::milliseconds timeout) {
    writer().flush(timeout);
}
void Log::setCaptureSink(Sink sink) {
    writer().setSink(std::move(sink));
}

}  // namespace qv
