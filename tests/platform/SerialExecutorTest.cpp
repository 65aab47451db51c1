#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/executor/SerialExecutor.hpp"

namespace ordax::platform {
namespace {

std::string textOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown";
    }
}

TEST(SerialExecutorTest, RunsThePiecesInTheOrderPostedOnItsOwnThread) {
    SerialExecutor executor;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    for (int piece = 0; piece < 100; ++piece) {
        executor.post([&, piece] {
            order.push_back(piece);
            threads.push_back(std::this_thread::get_id());
        });
    }
    executor.post([&] { done.set_value(); });
    done.get_future().wait();
    ASSERT_EQ(order.size(), 100u);
    for (int piece = 0; piece < 100; ++piece) {
        EXPECT_EQ(order[piece], piece);
        EXPECT_EQ(threads[piece], threads.front());
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// A failing piece used to vanish without a trace; its exception must reach the owner, and the
// pieces after it must still run, also when the handler itself fails.
TEST(SerialExecutorTest, AFailingPieceReachesTheHandlerAndTheNextPieceStillRuns) {
    std::mutex mutex;
    std::vector<std::string> failures;
    SerialExecutor executor([&](std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        failures.push_back(textOf(failure));
        throw std::runtime_error("the handler fails too");
    });
    std::promise<void> done;
    executor.post([] { throw std::runtime_error("disk full"); });
    executor.post([] { throw 42; });
    executor.post([&] { done.set_value(); });
    done.get_future().wait();
    std::lock_guard lock(mutex);
    EXPECT_EQ(failures, (std::vector<std::string>{"disk full", "unknown"}));
}

// The owner of an executor may be released by one of its pieces; the executor then goes from its
// own thread, and the work still queued runs or is dropped as chosen.
TEST(SerialExecutorTest, DestroyedByItsOwnPieceItRunsOrDropsWhatIsLeftAsChosen) {
    for (const auto leftovers : {SerialExecutor::Leftovers::run, SerialExecutor::Leftovers::drop}) {
        auto executor =
            std::make_shared<SerialExecutor>(SerialExecutor::FailureHandler{}, leftovers);
        std::promise<void> gate;
        // Taken here, not by the piece: a promise must not be read and set at once.
        std::shared_future<void> opened = gate.get_future().share();
        auto ran = std::make_shared<bool>(false);
        auto gone = std::make_shared<std::promise<void>>();
        std::future<void> leftoverGone = gone->get_future();
        executor->post([opened, owner = executor]() mutable {
            opened.wait();
            owner.reset();
        });
        {
            // Its deleter runs when the last copy of the piece is gone, whether it ran or not.
            std::shared_ptr<void> signal(nullptr, [gone](void*) { gone->set_value(); });
            executor->post([ran, signal] { *ran = true; });
        }
        executor.reset();
        gate.set_value();
        leftoverGone.wait();
        EXPECT_EQ(*ran, leftovers == SerialExecutor::Leftovers::run);
    }
}

TEST(SerialExecutorTest, IsIdleOnlyWithNothingQueuedOrRunning) {
    SerialExecutor executor;
    EXPECT_TRUE(executor.idle());
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    executor.post([&started, released] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    EXPECT_FALSE(executor.idle());
    release.set_value();
}

}  // namespace
}  // namespace ordax::platform
