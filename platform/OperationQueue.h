#pragma once
// A queue of operations with a concurrency limit, an operation count and cancel-all.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace qv {

class Operation {
  public:
    virtual ~Operation() = default;
    // The operation's own work; runs on a pool thread unless cancelled before it starts.
    virtual void main() {}
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }

  private:
    std::atomic<bool> cancelled_{false};
};

class OperationQueue {
  public:
    explicit OperationQueue(int maxConcurrentOperationCount);
    ~OperationQueue();

    // The queue keeps the operation until it has finished.
    void addOperation(std::shared_ptr<Operation> operation);
    // Operations added and not yet finished (running ones included).
    std::size_t operationCount() const;
    // Marks every operation cancelled; those not started finish without running.
    void cancelAllOperations();
    int maxConcurrentOperationCount() const { return max_; }

  private:
    struct State;
    std::shared_ptr<State> state_;
    int max_;
};

}  // namespace qv
