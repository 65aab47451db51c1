/*
 * Covers how work is handed to the main thread: it waits where it was posted until a drain runs
 * it, in posting order, together with work posted meanwhile.
 */
#include "app/MainThread.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>
#include <vector>

namespace ordax {
namespace {

TEST(MainThreadTest, WorkPostedFromAnotherThreadRunsOnTheMainThreadInOrder) {
    std::vector<int> order;
    std::vector<bool> onMainThread;
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            // The number is copied because the loop has moved on when the work runs; the vectors
            // outlive the drain.
            postToMainThread([&, i] {
                order.push_back(i);
                onMainThread.push_back(QThread::currentThread() ==
                                       QCoreApplication::instance()->thread());
            });
        }
    });
    worker.join();
    EXPECT_TRUE(order.empty()) << "posting must not run the work in the poster's thread";

    ASSERT_TRUE(drainMainThread());

    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        EXPECT_TRUE(onMainThread[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(pendingMainThreadWork(), 0);
}

TEST(MainThreadTest, ADrainAlsoRunsTheWorkThatPostedWorkPosts) {
    int depth = 0;
    // Each step is posted only when the one before runs, so a drain limited to the work waiting at
    // its start would stop at 1.
    postToMainThread([&] {
        ++depth;
        postToMainThread([&] {
            ++depth;
            postToMainThread([&] { ++depth; });
        });
    });
    EXPECT_EQ(depth, 0);
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(depth, 3);
}

TEST(MainThreadTest, ADrainWithNothingPostedReturnsAtOnce) {
    // With no time to wait, an empty queue must still count as drained.
    EXPECT_TRUE(drainMainThread(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace ordax
