#pragma once
// The log: one line per event on standard error, written by its own thread so
// that a burst of requests never waits on the terminal or the journal.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv {

class Log {
  public:
    using Sink = std::function<void(const std::string& line)>;

    // Queues one line (without its newline). Safe from any thread; never waits on the
    // reader of standard error: past 1 MiB of unwritten lines, lines are dropped and counted.
    // Control characters are written escaped, so each line stays one line.
    static void line(std::string_view text);
    // Waits until every queued line has been written, but no longer than `timeout`: a
    // stalled reader of standard error must not keep the process from ending.
    static void flush(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));
    // Tests: receive every line synchronously as well, or nullptr to stop.
    static void setCaptureSink(Sink sink);
};

namespace detail {
// Where this thread formats a line, kept from one line to the next; nullptr while a line
// is being formatted already (an argument's formatting that logs).
fmt::memory_buffer* takeLineBuffer();
void returnLineBuffer();
}  // namespace detail

template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer* buffer = detail::takeLineBuffer();
    if (!buffer) return Log::line(fmt::format(format, std::forward<Args>(args)...));
    struct Returned {
        ~Returned() { detail::returnLineBuffer(); }
    } returned;
    buffer->clear();
    fmt::format_to(std::back_inserter(*buffer), format, std::forward<Args>(args)...);
    Log::line(std::string_view(buffer->data(), buffer->size()));
}

}  // namespace qv
