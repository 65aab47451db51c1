/*
 * Checks when the watchdog asks for a reset: either manual control is active and more than the
 * timeout has passed since the last heartbeat, or a failed hand-back is owed on nobody's behalf.
 * Control over all fans and over single fans is tracked separately, and either one keeps the watch
 * going. A touch and the end of manual control move the heartbeat, while taking control leaves it
 * alone. Instants are passed in, so no test has to wait.
 */
#include <gtest/gtest.h>

#include "shared/HeartbeatWatchdogState.hpp"

namespace ordax {
namespace {

const Instant kStart{Seconds(5'000.0)};

// The same instant serves as last heartbeat and as the moment of taking the fan, so the silence is
// counted from it.
HeartbeatWatchdogState manualFan(std::int64_t fan, Instant heartbeat = kStart) {
    HeartbeatWatchdogState state{10.0, heartbeat, {}, false, false};
    state.setFanManual(fan, true, heartbeat);
    return state;
}

TEST(HeartbeatWatchdogState, FiresOnlyAfterMoreThanTheTimeoutWhileManual) {
    const HeartbeatWatchdogState manual = manualFan(0);
    // The limit itself does not fire: 10.0 s is not more than 10.0 s, but 10.5 s is.
    EXPECT_FALSE(manual.shouldReset(kStart + Seconds(10.0)));
    EXPECT_TRUE(manual.shouldReset(kStart + Seconds(10.5)));

    HeartbeatWatchdogState touched = manual;
    touched.touch(kStart + Seconds(8));
    // The touch at 8 s moves the limit to 18 s, which again must be passed and not just reached.
    EXPECT_FALSE(touched.shouldReset(kStart + Seconds(18)));
    EXPECT_TRUE(touched.shouldReset(kStart + Seconds(18.5)));

    const HeartbeatWatchdogState automatic{10.0, kStart, {}, false, false};
    EXPECT_FALSE(automatic.shouldReset(kStart + Seconds(86'400)));
}

TEST(HeartbeatWatchdogState, ManualOnKeepsTheOldHeartbeatManualOffStampsIt) {
    const Instant anHourLater = kStart + Seconds(3600);

    HeartbeatWatchdogState state{10.0, kStart, {}, false, false};
    state.setManualControl(true, anHourLater);
    EXPECT_EQ(state.lastHeartbeat, kStart);
    // Taking control does not count as a heartbeat, so a client whose last one is 3600 s old is
    // over the 10 s limit at once.
    EXPECT_TRUE(state.shouldReset(anHourLater));

    state.setManualControl(false, anHourLater);
    EXPECT_EQ(state, (HeartbeatWatchdogState{10.0, anHourLater, {}, false, false}));
    state.setFanManual(1, true, anHourLater + Seconds(1));
    EXPECT_EQ(state.lastHeartbeat, anHourLater);
    // The silence counts from the hand-back, not from the taking one second later. At 10.5 s it
    // fires; counted from the taking it would be only 9.5 s.
    EXPECT_FALSE(state.shouldReset(anHourLater + Seconds(10)));
    EXPECT_TRUE(state.shouldReset(anHourLater + Seconds(10.5)));
}

// Handing one fan back used to clear the one flag for the whole machine, so a client that then
// fell silent kept its other fan manual for good.
TEST(HeartbeatWatchdogState, HandingOneFanBackLeavesTheOthersWatched) {
    HeartbeatWatchdogState state = manualFan(0);
    state.setFanManual(1, true, kStart);
    state.setFanManual(1, false, kStart + Seconds(1));
    EXPECT_TRUE(state.manualControlActive());
    // Had this hand-back stamped the heartbeat, the silence at 10.5 s would be 9.5 s and the fan
    // still held would not be reset yet.
    EXPECT_EQ(state.lastHeartbeat, kStart);
    EXPECT_TRUE(state.shouldReset(kStart + Seconds(10.5)));

    // With the last manual fan gone, the heartbeat is stamped and silence no longer matters.
    state.setFanManual(0, false, kStart + Seconds(2));
    EXPECT_FALSE(state.manualControlActive());
    EXPECT_EQ(state.lastHeartbeat, kStart + Seconds(2));
    EXPECT_FALSE(state.shouldReset(kStart + Seconds(3600)));
}

TEST(HeartbeatWatchdogState, AllFansManualOutlastsHandingSingleFansBack) {
    HeartbeatWatchdogState state{10.0, kStart, {}, false, false};
    state.setManualControl(true, kStart);
    state.setFanManual(0, true, kStart);
    state.setFanManual(0, false, kStart);
    EXPECT_TRUE(state.manualControlActive());
    EXPECT_TRUE(state.shouldReset(kStart + Seconds(11)));

    state.setManualControl(false, kStart + Seconds(11));
    EXPECT_FALSE(state.manualControlActive());
    EXPECT_TRUE(state.manualFans.empty());
}

// A failed hand-back made on nobody's behalf fires at once, whoever speaks, until a hand-back
// succeeds or a client takes a fan; a failed one a client asked for waits for its silence.
TEST(HeartbeatWatchdogState, AHandBackOwedToNobodyFiresWithoutASilence) {
    HeartbeatWatchdogState clients = manualFan(0);
    clients.handBackFailed(false);
    EXPECT_FALSE(clients.shouldReset(kStart + Seconds(1)));

    HeartbeatWatchdogState owed{10.0, kStart, {}, false, false};
    owed.handBackFailed(true);
    owed.touch(kStart + Seconds(1));
    EXPECT_TRUE(owed.shouldReset(kStart + Seconds(1)));
    // A later failure that a client asked for must not cancel the debt already owed.
    owed.handBackFailed(false);
    EXPECT_TRUE(owed.shouldReset(kStart + Seconds(1)));

    // A copy, so that both ways of ending the debt start from the same owed state.
    HeartbeatWatchdogState taken = owed;
    taken.setFanManual(1, true, kStart + Seconds(2));
    EXPECT_FALSE(taken.shouldReset(kStart + Seconds(2)));
    // The heartbeat is still the touch at 1 s, so the silence is 10.5 s; counted from the taking
    // at 2 s it would be 9.5 s.
    EXPECT_TRUE(taken.shouldReset(kStart + Seconds(11.5)));

    owed.setManualControl(false, kStart + Seconds(2));
    // Manual control is active again, so only the silence rule applies: one second since the
    // hand-back is below the limit.
    owed.setManualControl(true, kStart + Seconds(2));
    EXPECT_FALSE(owed.shouldReset(kStart + Seconds(3)));
}

}  // namespace
}  // namespace ordax
