/*
 * Checks that a timer's action reaches the main thread once its delay has passed on a hand-moved
 * clock, and not after a cancel or destruction. A test moves the clock, waits with settleQueue
 * until due timers have posted, then drains the main thread, where the posted action runs. The
 * order matters: drained before settling, a count of zero could merely mean that the post was
 * still on its way.
 */
#include "app/ClockTimer.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <memory>
#include <optional>

#include "app/MainThread.hpp"
#include "support/DueTimers.hpp"

namespace ordax {
namespace {

class ClockTimerTest : public ::testing::Test {
  protected:
    // Once it returns, every timer due by now has posted its action to the main thread.
    bool settleQueue() { return test::waitForDueTimers(*timers); }

    std::function<void()> count() {
        return [this] {
            ++runs;
            onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        };
    }

    const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Built from clock, so it must stay declared after it: members are initialised in declaration
    // order.
    const std::shared_ptr<TimerQueue> timers = std::make_shared<TimerQueue>(clock);
    int runs = 0;
    bool onMainThread = false;
};

TEST_F(ClockTimerTest, TheActionRunsOnTheMainThreadOnceItsDelayHasPassed) {
    const ClockTimer timer(timers, Seconds(5), count());
    clock->advance(Seconds(4.9));
    ASSERT_TRUE(settleQueue());
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(runs, 0);
    // 4.9 s and 0.1 s bring the clock to the 5 s deadline.
    clock->advance(Seconds(0.1));
    ASSERT_TRUE(settleQueue());
    ASSERT_TRUE(drainMainThread());
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(onMainThread);
}

// The queue's thread may already have posted the action when the main thread
// cancels: the posted action must still find the timer cancelled.
TEST_F(ClockTimerTest, ACancelOrDestructionWinsEvenAfterTheActionWasPosted) {
    enum class Ending { cancel, destroy };
    struct Case {
        const char* name;
        bool posted;
        Ending ending;
    };
    const Case cases[] = {
        {"cancelled before the deadline", false, Ending::cancel},
        {"destroyed before the deadline", false, Ending::destroy},
        {"cancelled after the post", true, Ending::cancel},
        {"destroyed after the post", true, Ending::destroy},
    };
    for (const auto& c : cases) {
        runs = 0;
        // Held in an optional so that a case can destroy the timer in the middle of the loop body.
        std::optional<ClockTimer> timer(std::in_place, timers, Seconds(1), count());
        if (c.posted) {
            clock->advance(Seconds(1));
            ASSERT_TRUE(settleQueue()) << c.name;
            // Shows that the action is posted but has not run; otherwise this case would only
            // repeat the one before the deadline.
            ASSERT_GT(pendingMainThreadWork(), 0) << c.name;
        }
        if (c.ending == Ending::cancel) {
            timer->cancel();
        } else {
            timer.reset();
        }
        // Takes the unposted cases to their 1 s deadline, where a timer still active would post.
        clock->advance(Seconds(1));
        ASSERT_TRUE(settleQueue()) << c.name;
        ASSERT_TRUE(drainMainThread()) << c.name;
        EXPECT_EQ(runs, 0) << c.name;
    }
}

TEST_F(ClockTimerTest, ADelayOfZeroOrLessPostsTheActionWithoutTheClockMoving) {
    for (const double delay : {0.0, -3.0}) {
        runs = 0;
        const ClockTimer timer(timers, Seconds(delay), count());
        ASSERT_TRUE(drainMainThread()) << delay;
        EXPECT_EQ(runs, 1) << delay;
    }
}

}  // namespace
}  // namespace ordax
