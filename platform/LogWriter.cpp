#include "platform/LogWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
        // Called under the lock, so that no call is still running once setSink() returns:
        // what the sink writes into may go right after.
        std::lock_guard lock(sinkMutex_);
        if (sink_) sink_(std::string(text));
    }
    // What a queued line costs, so that a flood of empty lines is bounded as well. One line
    // alone is always taken, however long.
    const std::size_t cost = text.size() + sizeof(std::string);
    const std::size_t before = queuedBytes_.fetch_add(cost);
    if (before != 0 && before + cost > maxQueuedBytes_) {
        queuedBytes_.fetch_sub(cost);
        dropped_.fetch_add(1);
        return;
    }
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t mine = threads.fetch_add(1) % kStripes;
    Stripe& stripe = stripes_[mine];
    {
        std::lock_guard lock(stripe.mutex);
        // Taken under the stripe's lock: a stripe's lines are in sequence.
        const std::uint64_t seq = nextSeq_.fetch_add(1);
        stripe.text.append(text);
        stripe.lines.push_back({seq, stripe.text.size()});
    }
    queued_.fetch_add(1);
    // The writer sleeps only when no line came since it last looked.
    if (arrived_.fetch_add(1) == 0) {
        std::lock_guard lock(mutex_);
        cv_.notify_one();
    }
}

bool LogWriter::flush(std::chrono::milliseconds timeout) {
    const std::uint64_t target = queued_.load();
    std::unique_lock lock(mutex_);
    return writtenCv_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

void LogWriter::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex_);
    hasSink_.store(static_cast<bool>(sink), std::memory_order_release);
    sink_ = std::move(sink);
}

void LogWriter::loop() {
    struct Taken {
        std::string text;
        std::vector<Line> lines;
    };
    Taken taken[kStripes];
    // Lines taken that must wait for ones before them, still in their stripes: their places,
    // and where each ends in heldText.
    std::string heldText, nextHeld;
    std::vector<Line> held;
    std::vector<std::pair<std::uint64_t, std::string_view>> order;
    std::string out;
    for (;;) {
        if (held.empty()) {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return arrived_.load() > 0; });
        }
        // Woken by one line: the lines that follow it within a moment are written with it,
        // so that a busy daemon wakes this thread once per batch, not per line.
        std::this_thread::sleep_for(kGather);
        arrived_.store(0);
        // A line still to come in a stripe has a later place than the sequence had when that
        // stripe was taken: only the lines before the least of those are sure to be complete.
        std::uint64_t bound = UINT64_MAX;
        std::size_t bytes = 0;
        for (std::size_t k = 0; k < kStripes; ++k) {
            Stripe& stripe = stripes_[k];
            std::lock_guard lock(stripe.mutex);
            bound = std::min(bound, nextSeq_.load());
            taken[k].text.swap(stripe.text);
            taken[k].lines.swap(stripe.lines);
        }
        order.clear();
        std::size_t from = 0;
        for (const Line& l : held) {
            order.emplace_back(l.seq, std::string_view(heldText).substr(from, l.end - from));
            from = l.end;
        }
        for (auto& t : taken) {
            std::size_t start = 0;
            for (const Line& l : t.lines) {
                order.emplace_back(l.seq, std::string_view(t.text).substr(start, l.end - start));
                bytes += l.end - start + sizeof(std::string);
                start = l.end;
            }
        }
        std::sort(order.begin(), order.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        queuedBytes_.fetch_sub(bytes);
        // The lines dropped so far came before anything queued later.
        const std::uint64_t dropped = dropped_.exchange(0);
        out.clear();
        auto emit = [&](std::string_view l) {
            if (journal_ && journal_->send(escapeControlCharacters(l, true))) return;
            // One event, one line: newlines inside a line are written out as well.
            appendEscaped(out, l);
            out += '\n';
        };
        std::size_t count = 0;
        // What waits is copied out of the buffers, which go back to the stripes next time.
        nextHeld.clear();
        held.clear();
        for (const auto& [seq, line] : order) {
            if (seq < bound) {
                emit(line);
                ++count;
            } else {
                nextHeld.append(line);
                held.push_back({seq, nextHeld.size()});
            }
        }
        heldText.swap(nextHeld);
        if (dropped > 0) {
            emit(fmt::format("🚨 Log: {} lines dropped while standard error was not being read",
                             dropped));
        }
        // Nowhere to write: the lines are lost, the daemon goes on.
        (void)writeWhole(fd_, out);
        for (auto& t : taken) {
            t.text.clear();
            t.lines.clear();
            // A burst's buffers are not kept for good.
            if (t.text.capacity() > kKeptCapacity) std::string().swap(t.text);
        }
        if (out.capacity() > kKeptCapacity) std::string().swap(out);
        std::lock_guard lock(mutex_);
        written_ += count;
        writtenCv_.notify_all();
    }
}

}  // namespace qv
