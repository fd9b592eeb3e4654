#pragma once
// The thread behind the log: takes lines from any thread without waiting and writes them to
// one descriptor. When the reader of that descriptor stalls (a stuck journal, a pipe nobody
// reads), the queue stops growing at its limit and the lines past it are counted, then
// reported in one line once writing resumes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AdaptiveMutex.h"
#include "platform/Journal.h"

namespace qv {

// `text` with its control characters written out ("\n", "\t", "\x1b"), so that a value from
// outside (a path, a server's message) can neither start a line of its own nor drive a terminal.
// A journal entry keeps its newlines and tabs: it is one entry however many lines it holds.
std::string escapeControlCharacters(std::string_view text, bool keepLineBreaks = false);
// The same, appended to `out`.
void appendEscaped(std::string& out, std::string_view text, bool keepLineBreaks = false);

class LogWriter {
  public:
    using Sink = std::function<void(const std::string& line)>;

    // Its thread lives for the process (it may be blocked in write() for good), and so does
    // the writer: make it with new and never delete it.
    // With a journal, each line goes to it as one entry, and to `fd` only when the journal
    // does not take it.
    LogWriter(int fd, std::size_t maxQueuedBytes, std::optional<Journal> journal = std::nullopt);
    ~LogWriter() = delete;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues one line (without its newline), or counts it as dropped when the queue is full.
    void push(std::string_view text);
    // Waits until every line queued so far has been written, at most `timeout`. Answers
    // whether they were.
    bool flush(std::chrono::milliseconds timeout);
    // Tests: `sink` receives each line as well, on the logging thread, one at a time; it must
    // not log. Once this returns, the sink replaced is not called any more.
    void setSink(Sink sink);

  private:
    // Lines queue in one of a few stripes, chosen by the thread, so that threads logging at
    // once seldom meet on a lock; each line carries its place in one sequence over all of
    // them, and the writer writes in that order.
    struct Line {
        std::uint64_t seq;
        std::size_t end;  // in the stripe's text
    };
    struct alignas(64) Stripe {
        AdaptiveMutex mutex;
        std::string text;  // the lines one after the other: no allocation of their own
        std::vector<Line> lines;
    };
    static constexpr std::size_t kStripes = 8;

    void loop();

    const int fd_;
    const std::size_t maxQueuedBytes_;
    const std::optional<Journal> journal_;
    Stripe stripes_[kStripes];
    std::atomic<std::uint64_t> nextSeq_{0};
    // What queued lines cost, and how many came since the writer last took them.
    std::atomic<std::size_t> queuedBytes_{0};
    std::atomic<std::size_t> arrived_{0};
    std::atomic<std::uint64_t> queued_{0}, dropped_{0};
    std::mutex mutex_;  // for the waits: the writer's for lines, flush()'s for the writer
    std::condition_variable cv_, writtenCv_;
    std::uint64_t written_ = 0;  // guarded by mutex_
    AdaptiveMutex sinkMutex_;
    Sink sink_;
    std::atomic<bool> hasSink_{false};  // read without the lock by every line
};

}  // namespace qv
