#pragma once
// The shared worker pool, sized from the processors this process may run on.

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

}  // namespace qv
