/*
 * Drives a timer queue through its life: scheduling, firing in order, cancelling and destruction.
 * Most tests use a manual clock, so time moves only when a test advances it; the queue's thread
 * sleeps on that clock and runs the due actions, which log their names in a shared recorder. A
 * test first waits for the expected number of firings and then lets due timers settle, because
 * only after that does a missing name prove that a timer did not run. The last test repeats the
 * essentials on the real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shared/TimerQueue.hpp"
#include "support/DueTimers.hpp"

namespace ordax {
namespace {

// Upper bound in real time for a wait that is going to fail; a wait that succeeds returns as soon
// as the count is reached.
constexpr auto kPatience = std::chrono::seconds(60);

// What fired, in order, and on which thread.
class Firings {
  public:
    // The returned action owns its name but points back to this recorder, so the recorder must
    // outlive any queue that still holds the action.
    std::function<void()> record(std::string name) {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex_);
            names_.push_back(name);
            threads_.insert(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    // True once at least that many have fired, also when they did so before the call; false when
    // patience runs out. Surplus firings go unnoticed here and show up in names().
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return names_.size() >= count; });
    }
    // Returns a copy made under the lock, since the queue's thread may append while the test
    // compares.
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
    std::set<std::thread::id> threads_;
};

// Members are destroyed in reverse order, so the queue goes first, while the recorder its actions
// point to still exists. Keep the queue declared last.
class TimerQueueTest : public ::testing::Test {
  protected:
    bool settle() { return test::waitForDueTimers(*queue); }

    const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Firings firings;
    std::unique_ptr<TimerQueue> queue = std::make_unique<TimerQueue>(clock);
};

TEST_F(TimerQueueTest, ManyTimersFireInDeadlineOrderFromOneThreadAndNotBefore) {
    // Equal deadlines keep the order they were scheduled in.
    const std::pair<const char*, double> timers[] = {
        {"c", 3.0}, {"a", 1.0}, {"e", 5.0}, {"b1", 2.0}, {"d", 4.0}, {"b2", 2.0},
    };
    for (const auto& [name, delay] : timers) {
        queue->schedule(Seconds(delay), firings.record(name));
    }
    // Makes sure the thread is already asleep on the clock, so that the advance has to wake it.
    ASSERT_TRUE(clock->waitForSleepers(1));
    // Stops just short of the deadlines at 2.0, so only "a" at 1.0 is due. The next step, to 11.9,
    // makes the other five due together and tests their order.
    clock->advance(Seconds(1.9));
    ASSERT_TRUE(settle());
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"a"}));

    clock->advance(Seconds(10));
    ASSERT_TRUE(firings.waitFor(6));
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"a", "b1", "b2", "c", "d", "e"}));
    const auto threads = firings.threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// The thread already sleeps for the later deadline when the earlier one comes;
// without a wake-up the earlier timer would wait for the later one.
TEST_F(TimerQueueTest, AnEarlierTimerAddedWhileTheThreadWaitsForALaterOneFiresFirst) {
    queue->schedule(Seconds(10), firings.record("later"));
    ASSERT_TRUE(clock->waitForSleepers(1));
    queue->schedule(Seconds(2), firings.record("earlier"));
    clock->advance(Seconds(2));
    ASSERT_TRUE(firings.waitFor(1));
    // The first wait proves that the earlier timer ran; settling then gives the later one the
    // chance to fire wrongly at 2 s.
    ASSERT_TRUE(settle());
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"earlier"}));
    clock->advance(Seconds(8));
    ASSERT_TRUE(firings.waitFor(2));
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"earlier", "later"}));
}

TEST_F(TimerQueueTest, ACancelledTimerNeverRunsAndACancelComesTooLateOnceItRan) {
    const auto first = queue->schedule(Seconds(1), firings.record("first"));
    const auto second = queue->schedule(Seconds(5), firings.record("second"));
    ASSERT_TRUE(clock->waitForSleepers(1));
    // The thread sleeps for the first deadline; after this it must sleep for the second.
    EXPECT_TRUE(queue->cancel(first));
    EXPECT_FALSE(queue->cancel(first));
    // Moves past both deadlines, 1 and 5, so the first timer would show up here if cancelling had
    // merely postponed it.
    clock->advance(Seconds(5));
    ASSERT_TRUE(firings.waitFor(1));
    ASSERT_TRUE(settle());
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"second"}));
    EXPECT_FALSE(queue->cancel(second));
    // A default ticket belongs to no timer, so cancelling it is harmless and reports false.
    EXPECT_FALSE(queue->cancel(TimerQueue::Ticket{}));
}

TEST_F(TimerQueueTest, DestroyingTheQueueDropsItsPendingTimersUnrun) {
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    for (double delay : {1.0, 2.0, 86400.0}) {
        // Every action holds a share of the object. Once the test gives up its own share, the weak
        // pointer expires only when all three actions have been destroyed.
        queue->schedule(Seconds(delay), [held, record = firings.record("ran")] { record(); });
    }
    held.reset();
    ASSERT_TRUE(clock->waitForSleepers(1));
    // The clock never moves: only the queue's own wake-up ends the thread's sleep.
    queue.reset();
    EXPECT_TRUE(watched.expired());
    clock->advance(Seconds(86400));
    EXPECT_TRUE(firings.names().empty());
}

// Actions call back into the queue, which would deadlock if it held a non-recursive lock while
// running them.
TEST_F(TimerQueueTest, AnActionMayScheduleAndCancelTimersOfItsOwnQueue) {
    TimerQueue::Ticket sameTime;
    bool cancelled = false;
    queue->schedule(Seconds(1), [&] {
        firings.record("first")();
        // Both timers are due at 1 s, but this one was scheduled first and so runs first, in time
        // to cancel the other.
        cancelled = queue->cancel(sameTime);
        queue->schedule(Seconds(0), firings.record("at once"));
        queue->schedule(Seconds(1), firings.record("a second on"));
    });
    // The action reads this ticket by reference, so it must be assigned before the clock moves and
    // makes the action due.
    sameTime = queue->schedule(Seconds(1), firings.record("cancelled"));
    clock->advance(Seconds(1));
    ASSERT_TRUE(firings.waitFor(2));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"first", "at once"}));
    // The delay of the last timer counts from the moment its action scheduled it, 1 + 1 = 2 s, so
    // it needs this second step.
    clock->advance(Seconds(1));
    ASSERT_TRUE(firings.waitFor(3));
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"first", "at once", "a second on"}));
}

TEST_F(TimerQueueTest, AnActionThatThrowsLeavesTheLaterTimersRunning) {
    // An exception leaving a thread's function ends the program through std::terminate, so the
    // queue has to contain it for the next timer to run.
    queue->schedule(Seconds(1), [] { throw std::runtime_error("the action's own failure"); });
    queue->schedule(Seconds(2), firings.record("after"));
    clock->advance(Seconds(2));
    ASSERT_TRUE(firings.waitFor(1));
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"after"}));
}

// A delay that is not a number has no place among ordered deadlines; dropped
// into the queue as it is, the timer would be lost or misplaced.
TEST_F(TimerQueueTest, ADelayOfZeroOrLessOrNotANumberRunsWithoutTheClockMoving) {
    const std::pair<const char*, double> delays[] = {
        {"zero", 0.0},
        {"negative", -5.0},
        {"minus infinity", -std::numeric_limits<double>::infinity()},
        {"not a number", std::nan("")},
    };
    // Stays pending throughout, as the clock stands still; it shows that the odd delays do not
    // drag a regular timer along.
    queue->schedule(Seconds(1), firings.record("due later"));
    for (const auto& [name, delay] : delays) {
        queue->schedule(Seconds(delay), firings.record(name));
    }
    ASSERT_TRUE(firings.waitFor(4));
    ASSERT_TRUE(settle());
    // Such delays all count as due now, in scheduling order. Taken literally, minus infinity could
    // overtake zero.
    EXPECT_EQ(firings.names(),
              (std::vector<std::string>{"zero", "negative", "minus infinity", "not a number"}));
}

// The system clock sleeps on its own condition variable: a new earliest
// deadline and the queue's end must both reach it through the stop request.
TEST(TimerQueueOnTheSystemClock, ANearTimerFiresBeforeAFarOneAndTheEndCutsTheFarSleepShort) {
    Firings firings;
    auto queue = std::make_unique<TimerQueue>(std::make_shared<SystemClock>());
    // The far timer comes first so that the thread may already be in its day-long sleep when the
    // near one arrives.
    queue->schedule(Seconds(86400), firings.record("tomorrow"));
    queue->schedule(Seconds(0.01), firings.record("soon"));
    ASSERT_TRUE(firings.waitFor(1));
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"soon"}));
    // Returns promptly only if the sleep for the far timer is interrupted; that timer is dropped
    // without running.
    queue.reset();
    EXPECT_EQ(firings.names(), (std::vector<std::string>{"soon"}));
}

}  // namespace
}  // namespace ordax
