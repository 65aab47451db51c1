/*
 * Checks that posted work runs in order, one piece at a time and off the poster's thread, that a
 * throwing piece does not stop the queue, and that destruction drops waiting work. The pieces
 * write to locals of the test through references, and the test reads them once the queue is idle
 * or destroyed.
 */
#include "app/CoreTaskQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ordax {
namespace {

// Polls every millisecond and gives up after 10 s, so a stuck queue fails the test instead of
// hanging it.
bool waitForIdle(const CoreTaskQueue& queue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!queue.idle()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(CoreTaskQueueTest, WorkRunsOneAtATimeInTheOrderPostedOffThePostersThread) {
    CoreTaskQueue queue;
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    const auto poster = std::this_thread::get_id();
    bool ranOnPoster = false;
    for (int i = 0; i < 100; ++i) {
        queue.post([&, i] {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // piece is still between its add and its subtract.
            overlapped = overlapped || running.fetch_add(1) != 0;
            ranOnPoster = ranOnPoster || std::this_thread::get_id() == poster;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    ASSERT_TRUE(waitForIdle(queue));
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(ranOnPoster);
}

// A throwing piece of work used to be able to end the one thread every later
// request of the application waits on.
TEST(CoreTaskQueueTest, AFailingPieceIsReportedAndTheQueueGoesOn) {
    // Declared before the queue, and so destroyed after it, because the failure callback refers to
    // both.
    std::mutex mutex;
    std::vector<std::string> failures;
    CoreTaskQueue queue([&](const std::string& what) {
        std::lock_guard lock(mutex);
        failures.push_back(what);
    });
    bool after = false;
    queue.post([] { throw std::runtime_error("helper gone"); });
    // An int is no std::exception and has no what(), hence the expected text "unknown error".
    queue.post([] { throw 42; });
    queue.post([&] { after = true; });
    ASSERT_TRUE(waitForIdle(queue));
    EXPECT_TRUE(after);
    std::lock_guard lock(mutex);
    EXPECT_EQ(failures, (std::vector<std::string>{"helper gone", "unknown error"}));
}

TEST(CoreTaskQueueTest, DestructionFinishesThePieceUnderWayAndDropsTheRest) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    // Starts true and is cleared only if the second piece runs.
    std::atomic<bool> dropped{true};
    {
        CoreTaskQueue queue;
        queue.post([&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
        queue.post([&] { dropped = false; });
        // Without this wait the queue could be destroyed before the first piece began; its 50 ms
        // sleep then keeps it under way while destruction starts.
        while (!started) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(finished);
    EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace ordax
