#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ordax
