/*
 * Hands operations to the shared thread pool, never more than `max` at once, and keeps them in a
 * waiting and a running list under one mutex. Adding an operation and finishing one both lead to
 * startMore(), which fills free places in the order of adding. Pool callbacks share ownership of
 * the state, so it outlives the queue object while they remain.
 */
#include "platform/OperationQueue.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/ThreadPool.h"

namespace qv {

struct OperationQueue::State {
    mutable std::mutex mutex;
    std::deque<std::shared_ptr<Operation>> waiting;
    std::deque<std::shared_ptr<Operation>> running;
    int max = 1;

    // Starts waiting operations while there is room; called with the lock held.
    void startMore(const std::shared_ptr<State>& self) {
        while (!waiting.empty() && static_cast<int>(running.size()) < max) {
            auto op = waiting.front();
            waiting.pop_front();
            running.push_back(op);
            // post() never runs the callback inside this call, which matters because the callback
            // takes the mutex already held here.
            boost::asio::post(ThreadPool::shared(), [self, op] {
                // A cancelled operation still passes through here, so its place is freed.
                if (!op->isCancelled()) op->main();
                std::lock_guard lock(self->mutex);
                for (auto it = self->running.begin(); it != self->running.end(); ++it) {
                    if (*it == op) {
                        self->running.erase(it);
                        break;
                    }
                }
                self->startMore(self);
            });
        }
    }
};

OperationQueue::OperationQueue(int maxConcurrentOperationCount)
    : state_(std::make_shared<State>()),
      max_(maxConcurrentOperationCount > 0 ? maxConcurrentOperationCount : 1) {
    state_->max = max_;
}

OperationQueue::~OperationQueue() = default;

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(std::move(operation));
    state_->startMore(state_);
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size() + state_->running.size();
}

void OperationQueue::cancelAllOperations() {
    std::lock_guard lock(state_->mutex);
    for (auto& op : state_->waiting) op->cancel();
    // This only sets a flag; a running main() ends early only if it checks isCancelled().
    for (auto& op : state_->running) op->cancel();
}

}  // namespace qv
