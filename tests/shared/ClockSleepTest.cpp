/*
 * Checks sleepUntil on the manual and the system clock: it answers true once the deadline is
 * reached and false when a stop request ends the sleep first. The manual-clock sleeps run in a
 * thread, and the test waits until the clock counts that sleeper before it moves time or asks for
 * a stop. Without that wait, a result that has not arrived yet could just mean the thread had not
 * started.
 */
#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>

#include "shared/Clock.hpp"

namespace ordax {
namespace {

TEST(ClockSleep, ManualClockWakesASleeperOnlyOnceTimeReachesItsDeadline) {
    ManualClock clock;
    const Instant deadline = clock.monotonicNow() + Seconds(0.25);
    std::promise<bool> result;
    auto done = result.get_future();
    // Declared after the clock and the promise it uses, so it is destroyed first. The jthread
    // destructor requests a stop and joins, so a failed assertion below can return without leaving
    // the thread asleep.
    std::jthread sleeper(
        [&](std::stop_token stop) { result.set_value(clock.sleepUntil(deadline, stop)); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(Seconds(0.2));
    // 0.2 of the 0.25 seconds have passed. The 20 real milliseconds give a sleeper woken too early
    // time to report; the next advance brings the total to 0.3.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.advance(Seconds(0.1));
    EXPECT_TRUE(done.get());
}

// Setting the date (a user, a time service) must neither cut a pause short nor
// stretch it: only time passing moves a deadline closer.
TEST(ClockSleep, SettingTheWallClockEitherWayLeavesASleepAlone) {
    ManualClock clock;
    const Date wall = clock.now();
    const Instant deadline = clock.monotonicNow() + Seconds(0.25);
    std::promise<bool> result;
    auto done = result.get_future();
    std::jthread sleeper(
        [&](std::stop_token stop) { result.set_value(clock.sleepUntil(deadline, stop)); });
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.set(wall + Seconds(3600));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.set(wall - Seconds(3600));
    clock.advance(Seconds(0.25));
    EXPECT_TRUE(done.get());
    // Advancing moves the wall clock as well as the monotonic one, counted from the date last set.
    EXPECT_EQ(clock.now(), wall - Seconds(3600) + Seconds(0.25));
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
            reached = c.clock->sleepUntil(c.clock->monotonicNow() + Seconds(86400.0), stop);
        });
        // The system clock has no such count, so there the stop may come before the sleep begins;
        // the answer must be false either way.
        if (auto manual = std::dynamic_pointer_cast<const ManualClock>(c.clock)) {
            ASSERT_TRUE(manual->waitForSleepers(1)) << c.name;
        }
        sleeper.request_stop();
        sleeper.join();
        // Reading the plain bool is free of a data race because join has returned. It started as
        // true, so false must have come from the sleeper.
        EXPECT_FALSE(reached) << c.name;
    }
}

TEST(ClockSleep, ADeadlineAlreadyPassedReturnsAtOnce) {
    SystemClock system;
    ManualClock manual;
    std::stop_source never;
    EXPECT_TRUE(system.sleepUntil(system.monotonicNow() - Seconds(1.0), never.get_token()));
    // A deadline equal to the current time counts as reached.
    EXPECT_TRUE(manual.sleepUntil(manual.monotonicNow(), never.get_token()));
}

TEST(ClockSleep, TheSystemClockSleepsAtLeastUntilItsDeadline) {
    SystemClock clock;
    std::stop_source never;
    const Instant deadline = clock.monotonicNow() + Seconds(0.02);
    EXPECT_TRUE(clock.sleepUntil(deadline, never.get_token()));
    EXPECT_GE(clock.monotonicNow(), deadline);
}

}  // namespace
}  // namespace ordax
