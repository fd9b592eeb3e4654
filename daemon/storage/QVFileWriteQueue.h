#pragma once
// A thread of its own for the writes of downloaded files, so that the network thread goes on
// receiving while the bytes it handed over reach the disk. Jobs run one at a time, in the
// order they were posted, so a file's writes and its closing keep their order. The bytes
// waiting are bounded: a post that would pass the bound waits until the writer has caught up,
// which slows the network down to the disk's pace instead of holding the difference in memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

class QVFileWriteQueue {
  public:
    // The process-wide queue (the bound: 16 MiB waiting).
    static QVFileWriteQueue& shared();

    explicit QVFileWriteQueue(std::size_t maxWaitingBytes);
    // Runs the jobs still waiting, then ends the thread.
    ~QVFileWriteQueue();
    QVFileWriteQueue(const QVFileWriteQueue&) = delete;
    QVFileWriteQueue& operator=(const QVFileWriteQueue&) = delete;

    // Runs `job` on the writer thread after every job posted before it. `bytes` (what the job
    // carries) count against the bound until the job has run; one job larger than the bound
    // waits only for the queue to be empty. Safe from any thread but the writer's own.
    void post(std::function<void()> job, std::size_t bytes = 0);
    // Waits until every job posted before has run (tests, and an orderly stop).
    void drain();
    // The most bytes that waited at once (tests, benchmarks).
    std::size_t peakWaitingBytes() const;

  private:
    struct Job {
        std::function<void()> run;
        std::size_t bytes;
    };
    void loop();

    const std::size_t maxWaitingBytes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::size_t waitingBytes_ = 0;
    std::size_t peakWaitingBytes_ = 0;
    std::size_t running_ = 0;  // 1 while a job runs
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qv
