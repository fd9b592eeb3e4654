/*
 * Shows that a one-slot queue holds back a second operation and that cancelling drops it unrun,
 * using operations that block until the test releases them.
 */
#include "platform/OperationQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

class BlockingOperation : public qv::Operation {
  public:
    void main() override {
        std::unique_lock lock(m);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        ran = true;
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
    void waitStarted() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return started; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool started = false, released = false;
    // Atomic because the test reads it without taking the lock.
    std::atomic<bool> ran{false};
};

template <typename F>
bool eventually(F f) {
    // Gives up after 2000 waits of at least a millisecond, then asks one last time.
    for (int i = 0; i < 2000 && !f(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return f();
}

// The limit holds: with one slot, a second operation waits; cancel-all drops it unrun.
TEST(OperationQueue, LimitAndCancelAll) {
    qv::OperationQueue q(1);
    auto first = std::make_shared<BlockingOperation>();
    auto second = std::make_shared<BlockingOperation>();
    q.addOperation(first);
    q.addOperation(second);
    // Cancel only once the first is running: cancelled earlier, it could be dropped too and ran
    // would stay false.
    first->waitStarted();
    EXPECT_EQ(q.operationCount(), 2u);
    q.cancelAllOperations();
    first->release();
    ASSERT_TRUE(eventually([&] { return q.operationCount() == 0; }));
    EXPECT_TRUE(first->ran);
    EXPECT_FALSE(second->ran);
}

}  // namespace
