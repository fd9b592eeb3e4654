#include "platform/ThreadPool.h"

#include <sched.h>

#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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
    // Lives for the process: serial queues may still post to it during exit.
    static auto* pool = new boost::asio::thread_pool(std::max(2u, availableProcessors()));
    return *pool;
}

struct SerialQueue::Impl {
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand{
        boost::asio::make_strand(ThreadPool::shared().get_executor())};
};

SerialQueue::SerialQueue() : impl_(std::make_unique<Impl>()) {}
SerialQueue::~SerialQueue() = default;

void SerialQueue::async(std::function<void()> task) {
    boost::asio::post(impl_->strand, std::move(task));
}

void SerialQueue::sync(const std::function<void()>& task) {
    std::promise<void> done;
    boost::asio::post(impl_->strand, [&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

}  // namespace qv
