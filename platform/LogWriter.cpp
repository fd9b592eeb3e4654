#include "platform/LogWriter.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/File.h"

namespace qv {

namespace {
// How long the writer waits, once woken, for the lines that follow the first.
constexpr std::chrono::milliseconds kGather{1};
// What the writer keeps of a batch's buffers for the next one.
constexpr std::size_t kKeptCapacity = 64 * 1024;
}  // namespace

void appendEscaped(std::string& out, std::string_view text, bool keepLineBreaks) {
    const auto plain = [keepLineBreaks](unsigned char byte) {
        return (byte >= 0x20 && byte != 0x7f) || (keepLineBreaks && (byte == '\n' || byte == '\t'));
    };
    // Almost every line has nothing to escape: it is copied in one piece.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (plain(byte)) continue;
        out.append(text, start, i - start);
        start = i + 1;
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
        }
    }
    out.append(text, start);
}

std::string escapeControlCharacters(std::string_view text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text, keepLineBreaks);
    return out;
}

LogWriter::LogWriter(int fd, std::size_t maxQueuedBytes, std::optional<Journal> journal)
    : fd_(fd), maxQueuedBytes_(maxQueuedBytes), journal_(std::move(journal)) {
    std::thread([this] { loop(); }).detach();
}

void LogWriter::push(std::string_view text) {
    if (hasSink_.load(std::memory_order_acquire)) {
        Sink sink;
        {
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        if (sink) sink(std::string(text));
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // What a queued line costs, so that a flood of empty lines is bounded as well. One
        // line alone is always taken, however long.
        std::size_t cost = text.size() + sizeof(std::string);
        if (!queuedEnds_.empty() && queuedBytes_ + cost > maxQueuedBytes_) {
            ++dropped_;
            return;
        }
        queuedBytes_ += cost;
        wake = queuedEnds_.empty();
        queuedText_.append(text);
        queuedEnds_.push_back(queuedText_.size());
        ++queued_;
    }
    // The writer only sleeps on an empty queue; lines that find others waiting go with them.
    if (wake) cv_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::uint64_t target = queued_;
    return writtenCv_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

void LogWriter::setSink(Sink sink) {
    std::lock_guard lock(mutex_);
    hasSink_.store(static_cast<bool>(sink), std::memory_order_release);
    sink_ = std::move(sink);
}

void LogWriter::loop() {
    std::string text, out;
    std::vector<std::size_t> ends;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queuedEnds_.empty()) {
            cv_.wait(lock, [&] { return !queuedEnds_.empty(); });
            // Woken by one line: the lines that follow it within a moment are written with
            // it, so that a busy daemon wakes this thread once per batch, not per line.
            lock.unlock();
            std::this_thread::sleep_for(kGather);
            lock.lock();
        }
        // The batch is taken; the buffers emptied after the last one take the next lines.
        text.swap(queuedText_);
        ends.swap(queuedEnds_);
        queuedBytes_ = 0;
        // The lines dropped so far came after this batch and before anything queued later.
        std::uint64_t dropped = std::exchange(dropped_, 0);
        lock.unlock();
        out.clear();
        auto emit = [&](std::string_view l) {
            if (journal_ && journal_->send(escapeControlCharacters(l, true))) return;
            // One event, one line: newlines inside a line are written out as well.
            appendEscaped(out, l);
            out += '\n';
        };
        std::size_t start = 0;
        for (std::size_t end : ends) {
            emit(std::string_view(text).substr(start, end - start));
            start = end;
        }
        if (dropped > 0) {
            emit(fmt::format("🚨 Log: {} lines dropped while standard error was not being read",
                             dropped));
        }
        // Nowhere to write: the lines are lost, the daemon goes on.
        (void)writeWhole(fd_, out);
        const std::size_t count = ends.size();
        text.clear();
        ends.clear();
        // A burst's buffers are not kept for good.
        if (text.capacity() > kKeptCapacity) std::string().swap(text);
        if (out.capacity() > kKeptCapacity) std::string().swap(out);
        lock.lock();
        written_ += count;
        writtenCv_.notify_all();
    }
}

}  // namespace qv
