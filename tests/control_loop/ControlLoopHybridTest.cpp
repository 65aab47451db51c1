// Quiet-hybrid authority as the loop runs it: the system keeps the fans until
// the machine nears its boundary, the loop takes them, and hands them back
// once the machine has been calm long enough.

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"

namespace ordax {
namespace {

using test::LoopHarness;

// Drives a loop in quiet-hybrid mode through LoopHarness, a quarter second per tick, and checks
// who holds the fans, what was written to them and which events were recorded. takeOver brings the
// loop from watching to driving with one tick of serious pressure; several tests start there and
// feed calm ticks until the fans go back. A release needs an intervention 24 s old and then 24
// safe ticks in a row, so tick counts such as 96 + 10 are positions on that schedule.
const std::string kReleased = "Hybrid control released back to system below boundary";

// Serious thermal pressure: the policy's risk passes the takeover threshold.
TelemetrySample pressed(const LoopHarness& h) {
    // Only the thermal state differs from the harness's own sample, so a takeover can be put down
    // to the pressure alone.
    TelemetrySample s = h.sample();
    s.thermalState = ThermalPressureLevel::serious;
    return s;
}

// Quiet-hybrid mode, past its grace, with the loop just in charge.
void takeOver(LoopHarness& h) {
    h.loop.setMode(ControlMode::quietHybrid);
    // These 24 calm ticks, 6 s of loop time, outlast the grace. The loop must still be watching
    // afterwards, or the pressed tick would not be what takes the fans.
    for (int i = 0; i < 24; ++i) {
        h.tick();
    }
    ASSERT_TRUE(h.fans->targets().empty());
    ASSERT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    h.tick(pressed(h));
    ASSERT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
}

TEST(ControlLoopHybrid, HighRiskAfterTheGraceTakesTheFansAndSaysWhy) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(5);
    takeOver(h);
    const auto takeovers = h.eventsContaining("Hybrid takeover near boundary: ");
    ASSERT_EQ(takeovers.size(), 1u);
    EXPECT_EQ(takeovers.front().level, EventLevel::info);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // prefix also pins the quoted risk below 1.
    EXPECT_EQ(takeovers.front().message.rfind("Hybrid takeover near boundary: risk 0.", 0), 0u)
        << takeovers.front().message;
    EXPECT_NE(takeovers.front().message.find(" exceeded takeover threshold"), std::string::npos);
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    EXPECT_FALSE(h.fans->targets().empty());
    ASSERT_TRUE(h.lastNotification().decision);
    EXPECT_EQ(h.lastNotification().decision->mode, ControlMode::quietHybrid);
    const auto state = h.loop.inspect();
    // The intervention is dated by the sample that caused it, and the 24 s before safe ticks count
    // run from that time.
    EXPECT_EQ(state.hybrid.interventionStartedAt, h.lastNotification().sample.timestamp);
    EXPECT_EQ(state.hybrid.releaseCandidateStreak, 0);
    EXPECT_EQ(h.store->controlEvents().size(), 1u);
}

TEST(ControlLoopHybrid, TheGraceAfterEnteringTheModeHoldsOffARiskTakeover) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quietHybrid);
    // Fair pressure raises the risk but leaves the machine calm enough for the grace.
    TelemetrySample warm = h.sample();
    warm.thermalState = ThermalPressureLevel::fair;
    // Nineteen ticks stay five short of the 24 that takeOver spends to get past the grace.
    for (int i = 0; i < 19; ++i) {
        h.tick(warm);
    }
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_TRUE(h.fans->targets().empty());
}

TEST(ControlLoopHybrid, ReleasesOnTheTwentyFourthSafeTickOnceTheInterventionIs24sOld) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(5);
    takeOver(h);
    const Date tookOver = h.lastNotification().sample.timestamp;
    // Cleared here so that the reset counted below can only be the release.
    h.fans->clearRecords();

    int ticks = 0;
    // The release is due on tick 119: tick 96 is 24 s after the takeover and counts as the first
    // safe one, and 23 more follow. The limit of 400 ends the test if no release comes.
    while (h.loop.controlAuthorityState() == ControlAuthorityState::ordax && ticks < 400) {
        h.tick();
        ++ticks;
    }
    const Date released = h.lastNotification().sample.timestamp;
    // Counting starts at 24 s; the 24th safe tick follows 23 quarter seconds later.
    EXPECT_DOUBLE_EQ((released - tookOver).count(), 24 + 23 * 0.25);
    EXPECT_EQ(h.fans->resets(), 1);
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_EQ(h.eventsContaining(kReleased).size(), 1u);
    EXPECT_EQ(h.eventsContaining(kReleased).front().level, EventLevel::info);
    // The message reaches the store as well as the event ring, once in each.
    const auto stored = h.store->runtimeEventMessages();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), kReleased), 1);

    const auto state = h.loop.inspect();
    // A release also drops the decision and the hybrid bookkeeping, and puts start-up control back
    // to observe as of the releasing sample.
    EXPECT_FALSE(state.core.lastDecision);
    EXPECT_FALSE(state.hybrid.interventionStartedAt);
    EXPECT_EQ(state.hybrid.releaseCandidateStreak, 0);
    EXPECT_TRUE(state.hybrid.startupFloorTargets.empty());
    EXPECT_EQ(state.startup.state, StartupControlState::observe);
    EXPECT_EQ(state.startup.enteredAt, released);
    EXPECT_EQ(state.startup.lastChangeAt, released);

    // Back to watching: the next calm ticks write nothing.
    h.fans->clearRecords();
    h.ticks(8);
    EXPECT_TRUE(h.fans->targets().empty());
    EXPECT_FALSE(h.lastNotification().decision);
}

TEST(ControlLoopHybrid, OneUnsafeTickStartsTheReleaseCountAgain) {
    LoopHarness h;
    takeOver(h);
    const Date tookOver = h.lastNotification().sample.timestamp;
    for (int i = 0; i < 96 + 10; ++i) {
        h.tick();
    }
    // Ticks 96 to 106 after the takeover count, both ends included, which makes 11.
    ASSERT_EQ(h.loop.inspect().hybrid.releaseCandidateStreak, 11);
    TelemetrySample serious = pressed(h);
    h.tick(serious);
    EXPECT_EQ(h.loop.inspect().hybrid.releaseCandidateStreak, 0);
    int ticks = 0;
    while (h.loop.controlAuthorityState() == ControlAuthorityState::ordax && ticks < 100) {
        h.tick();
        ++ticks;
    }
    // The full 24 safe ticks are due again, but no new 24 s wait, since the age still runs from
    // the takeover: release falls on tick 96 + 10 + 1 + 24 = 131, at 32.75 s.
    EXPECT_EQ(ticks, 24);
    EXPECT_GT((h.lastNotification().sample.timestamp - tookOver).count(), 30);
}

TEST(ControlLoopHybrid, ARefusedReleaseKeepsTheFansAndTriesAgainOnTheNextSafeTick) {
    LoopHarness h;
    takeOver(h);
    // After 118 ticks the streak stands at 23, so the very next tick attempts the release.
    for (int i = 0; i < 96 + 22; ++i) {
        h.tick();
    }
    // clearRecords forgets what was recorded but leaves the armed failure in place, so the order
    // of these two calls does not matter.
    h.fans->failResets(1, "reset refused");
    h.fans->clearRecords();
    h.tick();
    ASSERT_EQ(h.eventsContaining("Hybrid release back to system failed: reset refused").size(), 1u);
    EXPECT_EQ(h.eventsContaining("Hybrid release back to system failed: ").front().level,
              EventLevel::warning);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    EXPECT_TRUE(h.eventsContaining(kReleased).empty());

    h.tick();
    // The refused attempt is counted too. One further safe tick was enough, so a refusal does not
    // send the streak back to zero.
    EXPECT_EQ(h.fans->resets(), 2);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(h.eventsContaining(kReleased).size(), 1u);
}

TEST(ControlLoopHybrid, OtherModesNeverRelease) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    // 200 ticks are 50 s, well past the 29.75 s at which quiet-hybrid lets go. Nothing is cleared
    // after setMode, so the zero resets below cover the mode change as well.
    for (int i = 0; i < 200; ++i) {
        h.tick();
    }
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_EQ(h.fans->resets(), 0);
    EXPECT_TRUE(h.eventsContaining(kReleased).empty());
}

}  // namespace
}  // namespace ordax
