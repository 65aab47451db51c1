/*
 * Runs the control loop one tick at a time on a harness with fake fans, a fake event log and a
 * fake store, and checks what each tick leaves behind. A test picks a mode, scripts readings or
 * failures, ticks, and then compares the fan calls, status, authority, notifications and stored
 * records. Setup comes first and clearRecords() follows it where calls are counted, so that the
 * counts cover just the ticks under test. Failure and pressure counts run on from tick to tick, so
 * the number and order of ticks matter. Each test builds its own LoopHarness, and nothing carries
 * over between tests.
 */
#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "control_loop/ControlLoop.hpp"
#include "control_loop/ControlLoopHarness.hpp"

namespace ordax {
namespace {

using test::FakeFanController;
using test::issueFromAnotherThread;
using test::LoopHarness;

// The whole warning for one failed read with the error "E". In (1/2) the first number is the
// failures so far and the second the count at which the loop gives up and enters the fallback.
const std::string kDegradedE =
    "Fan telemetry degraded; using last known fan readings while retrying helper (1/2): Fan "
    "telemetry read failure: E";
// The reason in brackets is the same text that ends the degraded warning, so both events name the
// same error.
const std::string kFallbackE =
    "Entering monitor+alert fallback; releasing fan control (Fan telemetry read failure: E)";

// The clamped values are what must reach the fans, one per fan in the order they are written.
std::vector<double> decisionTargets(const ControlDecision& decision) {
    return decision.clampedRPM;
}

// Speeds of the last lastCount target writes, oldest first; the fan index of each record is
// dropped. If fewer writes were recorded, the unsigned start index wraps to a huge number, the
// loop does not run, and the empty result fails the caller's comparison.
std::vector<double> writtenTargets(FakeFanController& fans, std::size_t lastCount) {
    const auto targets = fans.targets();
    std::vector<double> values;
    for (std::size_t i = targets.size() - lastCount; i < targets.size(); ++i) {
        values.push_back(targets[i].second);
    }
    return values;
}

// failReads() keeps failing until it is cleared. In a mode that drives the fans two such ticks end
// in the fallback; here the failure count must stay at 0, since the loop has no fans to release.
TEST(ControlTick, InSystemModeAFailedReadIsDroppedAndTheTickGoesOnWithoutFans) {
    LoopHarness h;
    h.fans->failReads("E");
    h.tick();
    h.tick();
    EXPECT_TRUE(h.events->snapshot().empty());
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(h.loop.inspect().fans.readFailures, 0);
    ASSERT_EQ(h.notifications().size(), 2u);
    EXPECT_FALSE(h.lastNotification().decision);
    EXPECT_TRUE(h.fans->calls().empty());
}

TEST(ControlTick, InSystemModeTheFansAreReadButNeverWritten) {
    LoopHarness h;
    h.ticks(3);
    // One read per tick even though nothing is driven, which is how the notification comes to
    // carry fan speeds.
    EXPECT_EQ(h.fans->reads(), 3);
    EXPECT_TRUE(h.fans->calls().empty());
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_FALSE(h.lastNotification().decision);
    // The work sample carries the cleaned fan readings.
    EXPECT_EQ(h.lastNotification().sample.fanActualRPM, (std::vector<double>{2000, 2000}));
    EXPECT_EQ(h.lastNotification().sample.fanMaxRPM, (std::vector<double>{6000, 6000}));
    // Nothing was applied to the fans, so there is no decision to remember either.
    EXPECT_FALSE(h.loop.inspect().core.lastDecision);
}

TEST(ControlTick, InQuietModeADecisionIsWrittenAsManualModeThenTargetPerFan) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    // Drops what the mode change itself recorded, so the list below holds the calls of one tick.
    h.fans->clearRecords();
    h.tick();
    const auto delivered = h.lastNotification();
    ASSERT_TRUE(delivered.decision);
    EXPECT_EQ(delivered.decision->mode, ControlMode::quiet);
    EXPECT_EQ(h.fans->calls(),
              (std::vector<std::string>{"manual 0 on", "target 0", "manual 1 on", "target 1"}));
    // Compares the fans with the decision the subscriber was given: both must show the same
    // numbers, not merely the same number of writes.
    EXPECT_EQ(writtenTargets(*h.fans, 2), decisionTargets(*delivered.decision));
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_EQ(h.loop.inspect().core.lastDecision, delivered.decision);
}

// The application raises notifications from these texts, so they are checked whole.
TEST(ControlTick, OneFailedReadIsBridgedWithTheCacheAndTheSecondEntersTheFallback) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    // A good tick first: the failure count stands at 0 and there are fan readings to bridge with.
    h.tick();
    h.fans->clearRecords();

    // Left on for both of the next ticks: the first failure is bridged, the second is one too
    // many.
    h.fans->failReads("E");
    h.tick();
    EXPECT_EQ(h.eventsContaining("Fan telemetry degraded").size(), 1u);
    EXPECT_EQ(h.eventsContaining("Fan telemetry degraded")[0].message, kDegradedE);
    EXPECT_EQ(h.eventsContaining("Fan telemetry degraded")[0].level, EventLevel::warning);
    ASSERT_TRUE(h.lastNotification().decision) << "the tick went on with the cached fans";
    // Records were cleared before this tick, so two targets mean that the bridged tick wrote both
    // fans once.
    EXPECT_EQ(h.fans->targets().size(), 2u);
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);

    // Kept by name so that the timestamp delivered with the fallback can be compared with the one
    // put in.
    const TelemetrySample input = h.sample();
    h.tick(input);
    const auto fallback = h.eventsContaining("monitor+alert fallback");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].message, kFallbackE);
    EXPECT_EQ(fallback[0].level, EventLevel::error);
    EXPECT_EQ(h.fans->resets(), 1);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    const auto delivered = h.lastNotification();
    EXPECT_FALSE(delivered.decision);
    EXPECT_TRUE(delivered.sample.fanActualRPM.empty()) << "the input sample, not a work sample";
    EXPECT_EQ(delivered.sample.timestamp, input.timestamp);
    // Entering the fallback forgets the last decision. A failed write short of the fallback keeps
    // it, as a later test shows.
    EXPECT_FALSE(h.loop.inspect().core.lastDecision);

    // From now on the ticks only watch: no fan input or output at all.
    h.fans->failReads(std::nullopt);
    // Reads would succeed again from here, so a count of 0 means the loop did not ask, not that it
    // asked and failed. The clearing resets the read count too.
    h.fans->clearRecords();
    h.ticks(3);
    EXPECT_EQ(h.fans->reads(), 0);
    EXPECT_TRUE(h.fans->calls().empty());
    // Six ticks, six notifications: one good, one bridged, one entering the fallback and three
    // watching. The mode change adds none.
    EXPECT_EQ(h.notifications().size(), 6u);
    EXPECT_FALSE(h.lastNotification().decision);
    // Still the one event from the entry: staying in the fallback does not announce it again.
    EXPECT_EQ(h.eventsContaining("monitor+alert fallback").size(), 1u);
}

TEST(ControlTick, AGoodReadAfterADegradedTickAnnouncesTheRecovery) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.tick();
    // Unlike failReads(), this fails a single read, so the tick after it reads well without any
    // clearing.
    h.fans->scriptReadFailure("E");
    h.tick();
    h.tick();
    const auto recovered = h.eventsContaining("Fan telemetry recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].message, "Fan telemetry recovered after 1 degraded tick(s)");
    EXPECT_EQ(recovered[0].level, EventLevel::info);
    EXPECT_EQ(h.loop.inspect().fans.readFailures, 0);
    EXPECT_FALSE(h.loop.inspect().fans.fanTelemetryDegraded);

    // The count starts again: one more failure is bridged, not fatal.
    h.fans->scriptReadFailure("E");
    h.tick();
    // Without the reset by the recovery this failure would be the second and would release the
    // fans.
    EXPECT_TRUE(h.eventsContaining("monitor+alert").empty());
    // The events are not cleared in between: one warning from before the recovery, one from after
    // it.
    EXPECT_EQ(h.eventsContaining("Fan telemetry degraded").size(), 2u);
}

// Bridging needs earlier readings. With an empty cache there is nothing to go on with, so the
// allowance of one failed read does not apply.
TEST(ControlTick, WithNothingCachedTheFirstUnusableReadEntersTheFallback) {
    struct Case {
        const char* name;
        bool throws;
        std::string reason;
    };
    // The two ways a read can be unusable: it succeeds but lists no fans, or it throws. Each gives
    // its own reason in the event.
    for (const Case& c : {Case{"no fans", false, "Fan telemetry unavailable"},
                          Case{"read failure", true, "Fan telemetry read failure: E"}}) {
        SCOPED_TRACE(c.name);
        LoopHarness h;
        h.loop.setMode(ControlMode::quiet);
        h.loop.stop();  // keeps the mode, forgets the cached readings
        if (c.throws) {
            h.fans->failReads("E");
        } else {
            h.fans->setFans({});
        }
        // stop() may have left records of its own; the list checked at the end must hold the
        // tick's calls alone.
        h.fans->clearRecords();
        h.tick();
        const auto fallback = h.eventsContaining("monitor+alert fallback");
        ASSERT_EQ(fallback.size(), 1u);
        EXPECT_EQ(fallback[0].message,
                  "Entering monitor+alert fallback; releasing fan control (" + c.reason + ")");
        EXPECT_TRUE(h.eventsContaining("Fan telemetry degraded").empty());
        EXPECT_FALSE(h.lastNotification().decision);
        EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
        // The handover is the whole fan traffic: no target is written on the basis of a read that
        // gave nothing.
        EXPECT_EQ(h.fans->calls(), std::vector<std::string>{"reset"});
    }
}

// Four failures, one good write, four failures: eight in all, but no run longer than four, so the
// fallback must not have been entered. The tick after that makes the second run five long.
TEST(ControlTick, FailedWritesEnterTheFallbackOnlyOnTheFifthInARow) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.fans->failWrites("W");
    h.ticks(4);
    h.fans->failWrites(std::nullopt);
    h.tick();
    h.fans->failWrites("W");
    h.ticks(4);
    EXPECT_TRUE(h.eventsContaining("monitor+alert fallback").empty());
    // One failed write is enough for this status, well before the fallback. The status alone
    // therefore does not tell whether the fans have been released.
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);

    const auto failures = h.eventsContaining("Fan write failure");
    // Four from each run; the good write between them raises none. Indexes 0 to 3 are the first
    // run and index 4 opens the second.
    ASSERT_EQ(failures.size(), 8u);
    EXPECT_EQ(failures[0].message, "Fan write failure (1): W");
    EXPECT_EQ(failures[3].message, "Fan write failure (4): W");
    EXPECT_EQ(failures[4].message, "Fan write failure (1): W")
        << "counted afresh after a good write";
    EXPECT_EQ(failures[0].level, EventLevel::warning);

    h.fans->clearRecords();
    // Writes still fail here, so this is the fifth failure in a row.
    h.tick();
    EXPECT_EQ(h.eventsContaining("Fan write failure").back().message, "Fan write failure (5): W");
    const auto fallback = h.eventsContaining("monitor+alert fallback");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(
        fallback[0].message,
        "Entering monitor+alert fallback; releasing fan control (Repeated fan write failures)");
    // The failed walk stopped at its first fan; then the fans were handed back.
    EXPECT_EQ(h.fans->calls(), (std::vector<std::string>{"manual 0 on", "reset"}));
    // The authority passes back with the reset; after fewer failures the loop still holds it.
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
}

TEST(ControlTick, AFailedWriteKeepsTheLastDecisionAndStoresNoControlEventButStillNotifies) {
    LoopHarness h;
    // The store takes records only during a profiling run, so without this the counts of control
    // events below would prove nothing.
    h.loop.setActiveProfilingRunID(3);
    h.loop.setMode(ControlMode::performance);
    h.tick();
    const auto applied = h.loop.inspect().core.lastDecision;
    ASSERT_TRUE(applied);
    ASSERT_EQ(h.store->controlEvents().size(), 1u);

    h.fans->failWrites("W");
    // A much hotter and busier sample makes the policy ask for something other than before. With
    // the same sample the kept decision and the refused one could be equal, and the last check
    // could not tell them apart.
    TelemetrySample hotter = h.sample();
    hotter.cpuTempC = 92;
    hotter.cpuUtilPct = 100;
    hotter.totalPowerW = 60;
    h.tick(hotter);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    // A failed write does not hand the fans back: the authority stays while the loop tries again
    // on later ticks.
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_EQ(h.loop.inspect().core.lastDecision, applied);
    EXPECT_EQ(h.store->controlEvents().size(), 1u);
    ASSERT_TRUE(h.lastNotification().decision);
    // The subscriber sees what the loop wanted on this tick, while inspect() still shows what was
    // last applied.
    EXPECT_NE(h.lastNotification().decision, applied);
}

TEST(ControlTick, TwelveTicksUnderPressureWarnOnceOnTheEighth) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    TelemetrySample pressed = h.sample();
    pressed.thermalState = ThermalPressureLevel::serious;
    for (int tick = 1; tick <= 12; ++tick) {
        h.tick(pressed);
        // Expects 0 events on ticks 1 to 7 and exactly 1 on ticks 8 to 12, so the warning must
        // neither come early nor repeat while the streak goes on.
        EXPECT_EQ(h.eventsContaining("Repeated boundary pressure").size(), tick >= 8 ? 1u : 0u)
            << tick;
    }
    const auto warning = h.eventsContaining("Repeated boundary pressure")[0];
    EXPECT_EQ(warning.message, "Repeated boundary pressure while in Quiet mode");
    EXPECT_EQ(warning.level, EventLevel::warning);

    // A calm tick ends the streak; a new one warns again on its eighth tick.
    h.tick();
    // Ticks 8 to 12 above raised nothing more, so a second event can only come from a streak that
    // began again at 0.
    for (int tick = 1; tick <= 8; ++tick) {
        h.tick(pressed);
    }
    // One warning from each streak, as the events were not cleared.
    EXPECT_EQ(h.eventsContaining("Repeated boundary pressure").size(), 2u);
}

// Ten ticks are more than the eight that warn in quiet mode, and the pressure is critical; the
// mode alone keeps the streak at 0.
TEST(ControlTick, PressureIsNotCountedWhileTheSystemDrivesTheFans) {
    LoopHarness h;
    TelemetrySample pressed = h.sample();
    pressed.thermalState = ThermalPressureLevel::critical;
    for (int tick = 0; tick < 10; ++tick) {
        h.tick(pressed);
    }
    EXPECT_EQ(h.loop.inspect().fans.throttleStreak, 0);
    EXPECT_TRUE(h.eventsContaining("Repeated boundary pressure").empty());
}

TEST(ControlTick, TheMonitoringPathWatchesWithoutFanWritesAndStillCountsPressure) {
    LoopHarness h;
    // Makes the store keep samples, which show below which ticks went through the ordinary end of
    // a tick.
    h.loop.setActiveProfilingRunID(11);
    h.loop.setMode(ControlMode::quiet);
    h.fans->failReads("E");
    h.tick();  // bridged with the readings of the mode change
    ASSERT_EQ(h.store->samples().size(), 1u);
    h.tick();
    // The rest of the test means something only in the fallback, so it stops here if the second
    // failure did not lead there.
    ASSERT_TRUE(h.loop.inspect().authority.inFallback());
    EXPECT_EQ(h.store->samples().size(), 1u) << "the fallback entry stores no sample";
    h.fans->clearRecords();

    TelemetrySample pressed = h.sample();
    // A CPU speed limit this time, not a thermal state: either one counts as pressure.
    pressed.cpuSpeedLimitPct = 70;
    for (int tick = 0; tick < 8; ++tick) {
        h.tick(pressed);
    }
    // Two seconds of ticks: one read asked whether the helper is back; it is not.
    EXPECT_EQ(h.fans->reads(), 1);
    EXPECT_TRUE(h.fans->calls().empty());
    EXPECT_EQ(h.eventsContaining("Repeated boundary pressure while in Quiet mode").size(), 1u);
    const auto samples = h.store->samples();
    // One from the bridged tick and eight from the monitoring ticks; the tick that entered the
    // fallback added none.
    ASSERT_EQ(samples.size(), 9u);
    // Mode and authority are stored apart: the chosen mode stays quiet while the system has the
    // fans.
    EXPECT_EQ(samples.back().mode, ControlMode::quiet);
    EXPECT_EQ(samples.back().authority, ControlAuthorityState::system);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    EXPECT_FALSE(h.lastNotification().decision);
    EXPECT_TRUE(h.lastNotification().sample.fanActualRPM.empty());
}

TEST(ControlTick, TheStoreIsWrittenOnlyWhileAProfilingRunIsActive) {
    LoopHarness h;
    h.loop.setMode(ControlMode::performance);
    h.fans->failWrites("W");
    h.ticks(2);  // two events on the way
    // Failed writes raise events as ever, but with no run active not even those events reach the
    // store.
    EXPECT_EQ(h.store->writes(), 0u);
    EXPECT_EQ(h.eventsContaining("Fan write failure").size(), 2u);

    h.fans->failWrites(std::nullopt);
    h.loop.setActiveProfilingRunID(42);
    h.fans->failWrites("W");
    // The third failure in a row: the count went on from the two ticks before the run began, hence
    // the (3) in the stored text.
    h.tick();
    h.fans->failWrites(std::nullopt);
    h.tick();
    // Both ticks of the run store a sample, the one with the failed write included.
    EXPECT_EQ(h.store->samples().size(), 2u);
    EXPECT_EQ(h.store->runtimeEventMessages(),
              std::vector<std::string>{"Fan write failure (3): W"});
    const auto events = h.store->controlEvents();
    // The good write alone gives a control event, which must carry the run's number.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].runID, 42);
    EXPECT_EQ(events[0].authority, ControlAuthorityState::ordax);
    EXPECT_EQ(events[0].decision, h.lastNotification().decision);

    // Clearing the number ends the run; the tick that follows must leave both counts as they were.
    h.loop.setActiveProfilingRunID(std::nullopt);
    h.tick();
    EXPECT_EQ(h.store->samples().size(), 2u);
    EXPECT_EQ(h.store->controlEvents().size(), 1u);
}

TEST(ControlTick, AGraphicsLimitBelow99Point5FlagsThePublicConstraintOnTheStoredDecision) {
    struct Case {
        double limit;
        bool flagged;
    };
    // Both sides of the edge: 99.5 itself is not yet a constraint, 99.4 is.
    for (const Case& c : {Case{99.5, false}, Case{99.4, true}}) {
        SCOPED_TRACE(c.limit);
        LoopHarness h;
        h.loop.setActiveProfilingRunID(1);
        h.loop.setMode(ControlMode::performance);
        TelemetrySample limited = h.sample();
        limited.graphicsPerformanceLimitPct = c.limit;
        h.tick(limited);
        const auto events = h.store->controlEvents();
        ASSERT_EQ(events.size(), 1u);
        const bool flagged =
            std::find(events[0].flags.begin(), events[0].flags.end(),
                      ControlEventFlag::publicSystemConstraint) != events[0].flags.end();
        EXPECT_EQ(flagged, c.flagged);
    }
}

TEST(ControlTick, AnObservedPerformanceWarningIsFlaggedOnTheStoredDecision) {
    LoopHarness h;
    h.loop.setActiveProfilingRunID(1);
    h.loop.setMode(ControlMode::performance);
    TelemetrySample warned = h.sample();
    warned.performanceWarningSupported = true;
    warned.performanceWarningCode = 3;
    warned.cpuSpeedLimitPct = 80;
    h.tick(warned);
    // Asserted before the element is read, so a missing event ends the test instead of indexing an
    // empty list.
    ASSERT_EQ(h.store->controlEvents().size(), 1u);
    EXPECT_EQ(h.store->controlEvents()[0].flags,
              (std::vector<ControlEventFlag>{ControlEventFlag::publicSystemConstraint,
                                             ControlEventFlag::performanceWarningObserved}));
}

TEST(ControlTick, QuietHybridWithTheSystemInChargeOnlyObserves) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quietHybrid);
    // Fan 0 shows 2100 and 2400, so 2400 is noted for it. Fan 1 shows 0 twice, so its minimum of
    // 1200 is noted in place of a standstill.
    h.fans->setFans({FakeFanController::fan(0, 2100, 2400), FakeFanController::fan(1, 0, 0)});
    h.fans->clearRecords();
    // A light graphics limit is pressure, but at this load no reason to take over.
    TelemetrySample pressed = h.sample();
    pressed.graphicsPerformanceLimitPct = 95;
    h.tick(pressed);
    EXPECT_TRUE(h.fans->calls().empty());
    EXPECT_EQ(h.loop.status(), ControlStatus::automatic);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_FALSE(h.lastNotification().decision);
    const auto state = h.loop.inspect();
    // What the system runs each fan at: the higher of target and speed, a silent fan its minimum.
    EXPECT_EQ(state.hybrid.lastObservedSystemTargets, (std::vector<double>{2400, 1200}));
    EXPECT_EQ(state.hybrid.lastObservedSystemTargetsAt, pressed.timestamp);
    // The streak grows here although the system drives the fans, unlike in system mode, where it
    // stays at 0.
    EXPECT_EQ(state.fans.throttleStreak, 1);
}

// The hold is written without a policy decision behind it, so there is none to deliver, to
// remember or to show as a preview.
TEST(ControlTick, AnExternalCooldownInSystemModeHoldsEveryFanAtItsMaximumWithoutPreview) {
    LoopHarness h;
    h.loop.setExternalCooldownMaxFans(true);
    h.fans->clearRecords();
    h.tick();
    EXPECT_EQ(h.fans->calls(),
              (std::vector<std::string>{"manual 0 on", "target 0", "manual 1 on", "target 1"}));
    // Each fan's own maximum as last read, 6000 for both of the fake's fans.
    EXPECT_EQ(writtenTargets(*h.fans, 2), (std::vector<double>{6000, 6000}));
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::ordax);
    EXPECT_FALSE(h.lastNotification().decision);
    EXPECT_FALSE(h.loop.systemPreviewDecision());
    EXPECT_FALSE(h.loop.inspect().core.lastDecision);
    // The fake's fans now show the maximum: the hold is confirmed on the next tick.
    h.tick();
    EXPECT_TRUE(h.loop.inspect().fans.externalCooldownHeldMaxOnce);
}

TEST(ControlTick, ACooldownHoldLostTwiceAfterConfirmationIsResetAndReassertedOnce) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.loop.setExternalCooldownMaxFans(true);
    h.ticks(2);  // written, then seen at maximum
    ASSERT_TRUE(h.loop.inspect().fans.externalCooldownHeldMaxOnce);
    h.fans->clearRecords();

    for (int tick = 1; tick <= 4; ++tick) {
        // Pulls fan 0 away from the maximum before every tick and so undoes the write of the tick
        // before. One drifting fan is enough for the streak to grow.
        h.fans->setFans({FakeFanController::fan(0, 3000, 3000), FakeFanController::fan(1)});
        h.tick();
        EXPECT_EQ(h.loop.inspect().fans.externalCooldownDriftStreak, tick);
    }
    const auto lost = h.eventsContaining("External cooldown lost max-fan hold");
    // Four drifting ticks, but one warning and one reset: the recovery is not tried again on each
    // further tick.
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].message,
              "External cooldown lost max-fan hold; resetting and reasserting max fans");
    EXPECT_EQ(lost[0].level, EventLevel::warning);
    EXPECT_EQ(h.fans->resets(), 1);
    // Two fans on each of four ticks.
    EXPECT_EQ(h.fans->targets().size(), 8u) << "every tick writes the maximum again";

    h.tick();  // the last write held
    EXPECT_EQ(h.loop.inspect().fans.externalCooldownDriftStreak, 0);
}

// The cooldown switched on while a system-mode tick waits on its read of no
// fans applies after that tick, which wrote nothing; the next tick, now
// driving the fans, finds none and falls back to the system.
TEST(ControlTick, ACooldownSwitchedOnDuringAReadOfNoFansAppliesAfterTheTickAndThenFallsBack) {
    LoopHarness h;
    h.fans->setFans({});
    std::future<void> cooldown;
    h.fans->hookNextRead([&] {
        // The command comes from another thread because it has to wait for the tick. The hook
        // keeps the future and does not wait on it: the tick would then wait for a command that
        // waits for the tick.
        cooldown = issueFromAnotherThread(h, [&] { h.loop.setExternalCooldownMaxFans(true); });
    });
    h.fans->clearRecords();
    h.tick();
    // Shows that the hook ran; get() on a future without a state is undefined.
    ASSERT_TRUE(cooldown.valid());
    cooldown.get();
    EXPECT_TRUE(h.fans->calls().empty());
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    // The claim is set as soon as the command applies, whereas the reported authority follows the
    // first write to a fan.
    EXPECT_EQ(h.loop.inspect().authority.claim(), ControlAuthorityState::ordax);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system)
        << "nothing written yet";
    EXPECT_TRUE(h.eventsContaining("monitor+alert").empty());

    // The loop now means to drive the fans and has neither fans nor cached readings, so a single
    // read is enough for the fallback.
    h.tick();
    EXPECT_EQ(h.eventsContaining("Entering monitor+alert fallback").size(), 1u);
    EXPECT_EQ(h.loop.status(), ControlStatus::helperUnavailable);
    EXPECT_EQ(h.loop.controlAuthorityState(), ControlAuthorityState::system);
    EXPECT_EQ(h.fans->calls(), std::vector<std::string>{"reset"});
    EXPECT_FALSE(h.lastNotification().decision);
}

// A mode change asked for while the tick waits on its fan read waits for the
// tick: the tick's failed read enters the fallback, and the mode change that
// follows ends it; the next tick writes in the new mode.
TEST(ControlTick, AModeChangeDuringATickReadAppliesAfterTheTicksFallback) {
    LoopHarness h;
    h.loop.setMode(ControlMode::quiet);
    h.loop.stop();  // nothing cached, so the tick's failed read falls back at once
    std::future<void> change;
    h.fans->hookNextRead([&] {
        // Scripted from inside the read, so that this tick's own read fails and not one made by
        // the mode change later.
        h.fans->scriptReadFailure("gone");
        change = issueFromAnotherThread(h, [&] { h.loop.setMode(ControlMode::performance); });
    });
    h.tick();
    ASSERT_TRUE(change.valid());
    change.get();
    const auto messages = h.eventMessages();
    // Matched by its beginning, since the reason in brackets is not the point here.
    const auto entered = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.starts_with("Entering monitor+alert fallback");
    });
    const auto cleared = std::find(messages.begin(), messages.end(),
                                   std::string("Fallback cleared after mode change"));
    // Both events must be found before they are compared: a missing "cleared" would be end(), and
    // the order check would then pass for nothing.
    ASSERT_NE(entered, messages.end());
    ASSERT_NE(cleared, messages.end());
    EXPECT_LT(entered, cleared);
    EXPECT_FALSE(h.loop.inspect().authority.inFallback());
    EXPECT_EQ(h.loop.status(), ControlStatus::manual);
    h.tick();
    ASSERT_TRUE(h.lastNotification().decision);
    EXPECT_EQ(h.lastNotification().decision->mode, ControlMode::performance);
}

}  // namespace
}  // namespace ordax
