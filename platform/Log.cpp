#include "platform/Log.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace qv {

namespace {

class Writer {
  public:
    Writer() : thread_([this] { loop(); }) { thread_.detach(); }

    void push(std::string text) {
        Log::Sink sink;
        {
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        if (sink) sink(text);
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(text));
            ++queued_;
        }
        cv_.notify_one();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        std::uint64_t target = queued_;
        written_cv_.wait(lock, [&] { return written_ >= target; });
    }

    void setSink(Log::Sink sink) {
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
    }

  private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return !queue_.empty(); });
            std::deque<std::string> batch;
            batch.swap(queue_);
            lock.unlock();
            std::string out;
            for (auto& l : batch) {
                out += l;
                out += '\n';
            }
            const char* p = out.data();
            std::size_t left = out.size();
            while (left > 0) {
                ssize_t n = ::write(STDERR_FILENO, p, left);
                if (n <= 0) break;
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            lock.lock();
            written_ += batch.size();
            written_cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_, written_cv_;
    std::deque<std::string> queue_;
    std::uint64_t queued_ = 0, written_ = 0;
    Log::Sink sink_;
    std::thread thread_;
};

Writer& writer() {
    static auto* w = new Writer();  // lives for the process; lines queued at exit may be lost
    return *w;
}

}  // namespace

void Log::line(std::string text) {
    writer().push(std::move(text));
}
void Log::flush() {
    writer().flush();
}
void Log::setCaptureSink(Sink sink) {
    writer().setSink(std::move(sink));
}

}  // namespace qv
