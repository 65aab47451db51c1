#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "shared/Clock.hpp"

namespace ordax {
namespace {

TEST(ClockSleep, ManualClockWakesASleeperOnlyOnceTimeReachesItsDeadline) {
    ManualClock clock;
    const Date deadline = clock.now() + Seconds(0.25);
    bool reached = false;
    std::jthread sleeper([&](std::stop_token stop) { reached = clock.sleepUntil(deadline, stop); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Seconds(0.2));
    clock.advance(Seconds(0.1));
    sleeper.join();
    EXPECT_TRUE(reached);
}

TEST(ClockSleep, AStopRequestWakesASleeperAtOnce) {
    struct Case {
        const char* name;
        std::shared_ptr<const Clock> clock;
    };
    const Case cases[] = {
        {"manual clock", std::make_shared<ManualClock>()},
        // A day away: only the stop request can end this sleep within the test.
        {"system clock", std::make_shared<SystemClock>()},
    };
    for (const auto& c : cases) {
        bool reached = true;
        std::jthread sleeper([&](std::stop_token stop) {
            reached = c.clock->sleepUntil(c.clock->now() + Seconds(86400.0), stop);
        });
        if (auto manual = std::dynamic_pointer_cast<const ManualClock>(c.clock)) {
            ASSERT_TRUE(manual->waitForSleepers(1)) << c.name;
        }
        sleeper.request_stop();
        sleeper.join();
        EXPECT_FALSE(reached) << c.name;
    }
}

TEST(ClockSleep, ADeadlineAlreadyPassedReturnsAtOnce) {
    SystemClock system;
    ManualClock manual;
    std::stop_source never;
    EXPECT_TRUE(system.sleepUntil(system.now() - Seconds(1.0), never.get_token()));
    EXPECT_TRUE(manual.sleepUntil(manual.now(), never.get_token()));
}

// Real time plus an offset the test sets, counting the readings.
class SettableClock final : public Clock {
  public:
    Date now() const override {
        std::lock_guard lock(mutex_);
        ++readings_;
        read_.notify_all();
        return dateNow() + offset_;
    }
    void setBack(Seconds by) {
        std::lock_guard lock(mutex_);
        offset_ -= by;
    }
    bool waitForReadings(int count) const {
        std::unique_lock lock(mutex_);
        return read_.wait_for(lock, std::chrono::seconds(60), [&] { return readings_ >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable read_;
    mutable int readings_ = 0;
    Seconds offset_{0};
};

TEST(ClockSleep, AClockSetBackDoesNotLengthenTheSleep) {
    SettableClock clock;
    std::promise<bool> result;
    auto done = result.get_future();
    std::jthread sleeper([&](std::stop_token stop) {
        result.set_value(clock.sleepUntil(clock.now() + Seconds(0.05), stop));
    });
    // The deadline is taken and the sleep has begun once now() was read twice.
    ASSERT_TRUE(clock.waitForReadings(2));
    clock.setBack(Seconds(3600));
    // Without the correction this sleep would last an hour.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace ordax
