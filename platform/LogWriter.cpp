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

void LogWriter::push(std::string text) {
    if (hasSink_.load(std::memory_order_acquire)) {
        Sink sink;
        {
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        if (sink) sink(text);
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // What a queued line costs, so that a flood of empty lines is bounded as well. One
        // line alone is always taken, however long.
        std::size_t cost = text.size() + sizeof(std::string);
        if (!queue_.empty() && queuedBytes_ + cost > maxQueuedBytes_) {
            ++dropped_;
            return;
        }
        queuedBytes_ += cost;
        wake = queue_.empty();
        queue_.push_back(std::move(text));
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
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            cv_.wait(lock, [&] { return !queue_.empty(); });
            // Woken by one line: the lines that follow it within a moment are written with
            // it, so that a busy daemon wakes this thread once per batch, not per line.
            lock.unlock();
            std::this_thread::sleep_for(kGather);
            lock.lock();
        }
        std::deque<std::string> batch;
        batch.swap(queue_);
        queuedBytes_ = 0;
        // The lines dropped so far came after this batch and before anything queued later.
        std::uint64_t dropped = std::exchange(dropped_, 0);
        lock.unlock();
        std::string out;
        auto emit = [&](const std::string& l) {
            if (journal_ && journal_->send(escapeControlCharacters(l, true))) return;
            // One event, one line: newlines inside a line are written out as well.
            appendEscaped(out, l);
            out += '\n';
        };
        for (const auto& l : batch) emit(l);
        if (dropped > 0) {
            emit(fmt::format("🚨 Log: {} lines dropped while standard error was not being read",
                             dropped));
        }
        // Nowhere to write: the lines are lost, the daemon goes on.
        (void)writeWhole(fd_, out);
        lock.lock();
        written_ += batch.size();
        writtenCv_.notify_all();
    }
}

}  // namespace qv
