/*
 * Moves jobs from posting threads to one writer thread through a deque guarded by a mutex. A
 * single condition variable serves blocked posters, the idle writer and drain, so changes wake all
 * waiters and each tests its own condition again.
 */
#include "daemon/storage/QVFileWriteQueue.h"

#include <algorithm>

namespace qv {

QVFileWriteQueue& QVFileWriteQueue::shared() {
    // Lives for the process, as the transfer engine that posts to it does.
    static auto* queue = new QVFileWriteQueue(16 * 1024 * 1024);
    return *queue;
}

QVFileWriteQueue::QVFileWriteQueue(std::size_t maxWaitingBytes)
    : maxWaitingBytes_(maxWaitingBytes), thread_([this] { loop(); }) {}

QVFileWriteQueue::~QVFileWriteQueue() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void QVFileWriteQueue::post(std::function<void()> job, std::size_t bytes) {
    std::unique_lock lock(mutex_);
    // With a bound of 16 and 10 bytes waiting, a post of 6 enters at once and one of 8 blocks.
    changed_.wait(lock,
                  [&] { return waitingBytes_ == 0 || waitingBytes_ + bytes <= maxWaitingBytes_; });
    jobs_.push_back({std::move(job), bytes});
    waitingBytes_ += bytes;
    peakWaitingBytes_ = std::max(peakWaitingBytes_, waitingBytes_);
    lock.unlock();
    changed_.notify_all();
}

void QVFileWriteQueue::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

std::size_t QVFileWriteQueue::peakWaitingBytes() const {
    std::lock_guard lock(mutex_);
    return peakWaitingBytes_;
}

void QVFileWriteQueue::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, with nothing left
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = 1;
        lock.unlock();
        job.run();
        job.run = nullptr;  // what it holds goes before the bytes are given back
        lock.lock();
        running_ = 0;
        // Subtracted only after the run, so a running job's bytes still count against the bound.
        waitingBytes_ -= job.bytes;
        changed_.notify_all();
    }
}

}  // namespace qv
