#include "platform/ThreadPool.h"

#include <sched.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace qv {

unsigned availableProcessors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

boost::asio::thread_pool& ThreadPool::shared() {
    // Lives for the process: listeners and queues may still post to it during exit.
    static auto* pool = new boost::asio::thread_pool(std::max(2u, availableProcessors()));
    return *pool;
}

}  // namespace qv
