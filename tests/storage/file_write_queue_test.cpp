#include "daemon/storage/QVFileWriteQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using qv::QVFileWriteQueue;

// Each poster's jobs run in its order (a file's blocks, then its closing), on one thread other
// than the posters', and drain() returns only once every job posted before it has run.
TEST(FileWriteQueueTest, JobsRunInTheOrderPostedOnOneThread) {
    QVFileWriteQueue queue(1 << 20);
    constexpr int kPosters = 4, kJobs = 500;
    std::vector<std::vector<int>> seen(kPosters);  // written by the writer thread only
    std::atomic<int> threadsSeen{0};
    std::thread::id writer;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kJobs; ++i) {
                queue.post(
                    [&, p, i] {
                        if (writer != std::this_thread::get_id()) {
                            writer = std::this_thread::get_id();
                            ++threadsSeen;
                        }
                        seen[p].push_back(i);
                    },
                    100);
            }
        });
    }
    for (auto& t : posters) t.join();
    queue.drain();
    EXPECT_EQ(threadsSeen.load(), 1);
    EXPECT_NE(writer, std::this_thread::get_id());
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kJobs)) << p;
        for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[p][i], i) << p;
    }
}

// While the bytes waiting would pass the bound, a post waits for the writer: the memory held
// for a slow disk stays bounded. A job larger than the bound still gets in once the queue is
// empty.
TEST(FileWriteQueueTest, PostsWaitWhileTheBoundIsReached) {
    QVFileWriteQueue queue(100);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> firstDone{false};
    queue.post(
        [&] {
            released.wait();
            firstDone = true;
        },
        60);
    auto second = std::async(std::launch::async, [&] {
        queue.post([] {}, 60);  // 60 + 60 > 100: waits for the first
        return firstDone.load();
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(second.get());
    queue.post([] {}, 500);  // alone larger than the bound
    queue.drain();
    EXPECT_LE(queue.peakWaitingBytes(), 500u);
    EXPECT_GE(queue.peakWaitingBytes(), 60u);
}

// A queue that ends runs what was posted to it first.
TEST(FileWriteQueueTest, EndingRunsTheJobsLeft) {
    std::atomic<int> ran{0};
    {
        QVFileWriteQueue queue(1 << 20);
        queue.post([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 50; ++i) queue.post([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
