#pragma once
// The shared worker pool, sized from the processors this process may run on,
// and serial queues (strands) over it.

#include <functional>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace qv {

// Processors in this process's affinity mask (taskset, cgroup cpusets); at least 1.
unsigned availableProcessors();

class ThreadPool {
  public:
    static boost::asio::thread_pool& shared();
};

// Runs tasks one at a time, in order, on the shared pool.
class SerialQueue {
  public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    // Runs the task on the queue and waits for it. Must not be called from the queue itself.
    void sync(const std::function<void()>& task);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
