/*
 * Exercises the rules that reshape a proposed fan speed in quiet-hybrid mode: ramps after
 * throttling, limits on how fast the fans may fall, floors that hold them up, and the stepwise
 * probe that lowers them again. Most tests go through Guarded::guard, which feeds its result back
 * as the last decision and as the fan speeds, so successive calls build on one another.
 * HybridAuthorityState carries floors, streaks and deadlines from tick to tick, and sample
 * timestamps decide when they lapse. Some tests call the hot re-entry helpers directly on such a
 * state.
 */
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/MachineViewFixture.hpp"
#include "control_loop/QuietHybridGuards.hpp"
#include "control_loop/QuietHybridReasons.hpp"
#include "control_loop/RecoveryFloors.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

const Date kT0 = test::kMachineT0;
const std::string kPolicyReason = "Policy reason";
// Given to previously() to make the last decision look like an escape ramp, which is how a test
// enters the recovery path without throttling first.
const std::string kEscape(hybrid_reason::escapeRamp);

// A loop holding authority in quiet-hybrid mode, with the guard state and
// everything the guards read beside it. Two fans of 1200..6000 RPM (quiet
// cap 4500).
struct Guarded : test::MachineFixture {
    // The guards read the previous speed and also the previous reason from here; the reason tells
    // them whether managed cooling was under way.
    std::optional<ControlDecision> lastDecision;
    LoadBiasState biases;
    HybridAuthorityState state;
    // These two are seen through the view and are separate from the slope argument of guard(),
    // which drives the probe and re-entry tests.
    double instantSlope = 0;
    double emaSlope = 0;
    ControlAuthorityState authority = ControlAuthorityState::ordax;
    // The quiet cap of 4500 is 0.75 of the 6000 RPM maximum.
    std::vector<FanLimits> fans{{0, 1200, 6000, 3000, 3000, true},
                                {1, 1200, 6000, 3000, 3000, true}};

    // Guards the proposal; the result becomes the last decision, as after a
    // successful write.
    GuardedDecision guard(const ControlDecision& proposal, const TelemetrySample& sample,
                          GuardThrottle throttle = {}, double risk = 0.3, double slope = 0) {
        // Both views are rebuilt on each call, so a test can change fields between ticks and the
        // next guard sees them.
        const MachineView machine = view();
        const GuardView guardView{machine, lastDecision, biases, instantSlope, emaSlope, authority};
        GuardedDecision result = enforceQuietHybridGuards(state, guardView, proposal, sample, fans,
                                                          throttle, risk, slope);
        // Stored only after the guards have run, since they compare the proposal with the decision
        // before it.
        lastDecision = result.decision;
        // Bounded by both sizes, so an empty fan list or a short result is harmless. Setting the
        // current speed as well as the target makes the fans arrive at once, and the next tick
        // starts from exactly this result.
        for (std::size_t i = 0; i < fans.size() && i < result.decision.clampedRPM.size(); ++i) {
            fans[i].targetRPM = fans[i].currentRPM = result.decision.clampedRPM[i];
        }
        return result;
    }
    // Gives a case a known starting speed. Without it, a second case in the same test would start
    // from the first one's guarded result. It leaves state alone, so streaks and floors carry on.
    void previously(double rpm, std::string reason = kPolicyReason) {
        lastDecision = proposal(rpm);
        lastDecision->reason = std::move(reason);
        for (FanLimits& fan : fans) {
            fan.targetRPM = fan.currentRPM = rpm;
        }
    }
    static ControlDecision proposal(double rpm, double risk = 0.3) {
        ControlDecision d;
        d.mode = ControlMode::quietHybrid;
        // Requested and clamped speeds start equal, one entry per fan, so a difference in the
        // result comes from the guards.
        d.requestedRPM = {rpm, rpm};
        d.clampedRPM = {rpm, rpm};
        d.reason = kPolicyReason;
        d.confidence = 0.7;
        d.risk = risk;
        return d;
    }
};

// Flat out at 120 W, 15 °C under the boundary: high load and probe load.
TelemetrySample flatOut(double seconds) {
    TelemetrySample s;
    s.timestamp = kT0 + Seconds(seconds);
    s.cpuTempC = 75;
    s.gpuTempC = 70;
    s.socTempC = 70;
    s.cpuUtilPct = 100;
    s.gpuUtilPct = 40;
    s.totalPowerW = 120;
    return s;
}

// Busy but under the 95 W load floor and the high-load gate.
TelemetrySample moderate(double seconds) {
    // Keeps the temperatures of flatOut(), so the two samples differ only in CPU load and power.
    TelemetrySample s = flatOut(seconds);
    s.cpuUtilPct = 50;
    s.totalPowerW = 60;
    return s;
}

// The first flag marks a strict throttle; kClear sets the opposite pair.
const GuardThrottle kStrict{true, false};
const GuardThrottle kClear{false, true};

TEST(QuietHybridGuards, PassDecisionsThroughUnlessTheLoopHoldsQuietHybridAuthority) {
    Guarded g;
    g.previously(3000);
    ControlDecision quiet = Guarded::proposal(2000);
    quiet.mode = ControlMode::quiet;
    // A drop from 3000 to 2000 under a strict throttle at risk 0.95 would be reshaped if the
    // guards ran. Comparing whole decisions also catches a changed reason or risk.
    GuardedDecision result = g.guard(quiet, flatOut(0), kStrict, 0.95);
    EXPECT_EQ(result.decision, quiet);
    EXPECT_FALSE(result.systemFloorApplied);
    EXPECT_FALSE(result.startupHoldApplied);

    g.authority = ControlAuthorityState::system;
    // Needed again because the pass-through above left the fans at 2000.
    g.previously(3000);
    const ControlDecision hybrid = Guarded::proposal(2000);
    EXPECT_EQ(g.guard(hybrid, flatOut(0), kStrict, 0.95).decision, hybrid);

    g.authority = ControlAuthorityState::ordax;
    // Without fans there is nothing to hold or limit, so the proposal also passes unchanged.
    g.fans.clear();
    EXPECT_EQ(g.guard(hybrid, flatOut(0), kStrict, 0.95).decision, hybrid);
}

TEST(QuietHybridGuards, StrictThrottlingUnderHighLoadRampsTheFansOutOfTheCeilingBand) {
    Guarded g;
    g.previously(3000);
    // Puts the throttle at the time of the first sample; the 6 s that the ramp outlives it count
    // from here.
    g.state.lastStrictThrottleAt = kT0;
    const GuardedDecision first = g.guard(Guarded::proposal(2500, 0.4), flatOut(0), kStrict, 0.5);
    // The proposal asks for 2500, but the ramp starts from the previous 3000 and adds at least 80.
    EXPECT_GE(first.decision.clampedRPM[0], 3080);
    // The requested speed is raised along with the clamped one, so it does not fall below what is
    // commanded.
    EXPECT_GE(first.decision.requestedRPM[0], first.decision.clampedRPM[0]);
    EXPECT_EQ(first.decision.reason, hybrid_reason::escapeRamp);
    EXPECT_GE(first.decision.risk, 0.92);
    // The temperature and power of the escape are remembered; the re-entry floor later compares a
    // new climb with them.
    EXPECT_EQ(g.state.recoveryRunawayTempC, 75);
    EXPECT_EQ(g.state.recoveryRunawayLoadW, 120);

    // The throttle ends: the ramp goes on while the last one is at most 6 s old.
    double previous = first.decision.clampedRPM[0];
    for (double t : {1.0, 3.0, 6.0}) {
        const GuardedDecision next = g.guard(Guarded::proposal(2500), flatOut(t), kClear);
        EXPECT_EQ(next.decision.reason, hybrid_reason::escapeRamp) << t;
        EXPECT_GE(next.decision.clampedRPM[0], previous + 80) << t;
        previous = next.decision.clampedRPM[0];
    }
    // The age is measured from the throttle at 0 s and not from the last ramp tick: a ramp ran at
    // 6 s, yet 6.25 s ends it.
    const GuardedDecision after = g.guard(Guarded::proposal(2500), flatOut(6.25), kClear);
    EXPECT_NE(after.decision.reason, hybrid_reason::escapeRamp);
    // Other guards may still hold the speed up, so only the 80 RPM step is ruled out.
    EXPECT_LT(after.decision.clampedRPM[0], previous + 80);
}

TEST(QuietHybridGuards, StrictThrottlingBelowTheHighLoadGateOnlyLimitsTheFall) {
    Guarded g;
    g.previously(3000);
    g.state.lastStrictThrottleAt = kT0;
    const GuardedDecision result = g.guard(Guarded::proposal(2800, 0.2), moderate(0), kStrict, 0.4);
    // The policy wants to fall by 200 RPM; only 12 are allowed in one tick.
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 3000 - 12);
    EXPECT_EQ(result.decision.reason, kPolicyReason);
    // Under a strict throttle the risk is raised to the policy's, never lowered.
    EXPECT_DOUBLE_EQ(result.decision.risk, 0.4);
}

TEST(QuietHybridGuards, FourStrictTicksInARowUnderHighLoadRampEvenWithoutRecentEscape) {
    Guarded g;
    g.previously(3000);
    // The streak is seeded directly and lastStrictThrottleAt is left unset, so the streak alone
    // has to cause the ramp.
    g.state.strictThrottleStreak = 4;
    const GuardedDecision result = g.guard(Guarded::proposal(2000), flatOut(0), kStrict, 0.5);
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 3080);
    EXPECT_EQ(result.decision.reason, hybrid_reason::escapeRamp);
}

TEST(QuietHybridGuards, TheGrantDeficitHoldStartsAboveItsReleaseThreshold) {
    Guarded g;
    TelemetrySample gpuBusy = moderate(0);
    // GPU load is what this hold looks for; CPU load and power stay under the high-load gate,
    // which keeps the escape ramp out of the way.
    gpuBusy.gpuUtilPct = 80;
    g.previously(3000);
    // Exactly 0.18 does not start the hold, so the full drop of 1000 RPM goes through; 0.19 below
    // does.
    g.biases.grantDeficitReleaseHoldBias = 0.18;
    GuardedDecision result = g.guard(Guarded::proposal(2000), gpuBusy, kClear);
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 2000);

    g.previously(3000);
    g.biases.grantDeficitReleaseHoldBias = 0.19;
    result = g.guard(Guarded::proposal(2000), gpuBusy, kClear, 0.25);
    // The permitted fall shrinks as the bias grows: 9.948 RPM a tick at 0.19, and 1.8 at 4.
    EXPECT_NEAR(result.decision.clampedRPM[0], 3000 - 9.948, 1e-9);
    EXPECT_EQ(result.decision.reason, hybrid_reason::grantDeficitHold);
    // The result carries the proposal's 0.3 and not the lower 0.25 passed in.
    EXPECT_DOUBLE_EQ(result.decision.risk, 0.3);

    // A full bias lets the fans fall 1.8 RPM a tick.
    g.previously(3000);
    g.biases.grantDeficitReleaseHoldBias = 4;
    result = g.guard(Guarded::proposal(2000), gpuBusy, kClear);
    EXPECT_NEAR(result.decision.clampedRPM[0], 3000 - 1.8, 1e-9);

    // Not for a GPU at 55 % or less.
    g.previously(3000);
    gpuBusy.gpuUtilPct = 55;
    result = g.guard(Guarded::proposal(2000), gpuBusy, kClear);
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 2000);
}

TEST(QuietHybridGuards, TheSystemFloorRisesBy100RPMATickOrAtOnceUnderStrictThrottling) {
    Guarded g;
    g.previously(2000);
    g.state.lastObservedSystemTargets = {2300, 2300};
    // One second old at the sample time, well inside the 8 s for which observed targets count.
    g.state.lastObservedSystemTargetsAt = kT0;
    TelemetrySample near = moderate(1);
    near.cpuTempC = 81;  // within 10 °C of the boundary: urgent
    GuardedDecision result = g.guard(Guarded::proposal(2000, 0.2), near, kClear, 0.9);
    // The floor is 300 RPM above the fans, but one tick lifts them by 100 only.
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 2100);
    EXPECT_DOUBLE_EQ(result.decision.requestedRPM[0], 2100);
    EXPECT_TRUE(result.systemFloorApplied);
    EXPECT_EQ(result.decision.reason, hybrid_reason::systemFloor);
    // The proposal came with risk 0.2 and the policy with 0.9; the floor's lift reports 0.6.
    EXPECT_DOUBLE_EQ(result.decision.risk, 0.6);

    g.previously(2000);
    result = g.guard(Guarded::proposal(2000), near, kStrict, 0.4);
    // A strict throttle skips the 100 RPM step and goes to the whole floor in one tick.
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 2300);

    // A lift under 90 RPM keeps the policy's reason.
    g.previously(2220);
    result = g.guard(Guarded::proposal(2220), near, kClear);
    // The gap is 80 RPM: less than one step, so the floor is reached at once, and less than the 90
    // that would change the reason.
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 2300);
    EXPECT_TRUE(result.systemFloorApplied);
    EXPECT_EQ(result.decision.reason, kPolicyReason);
}

TEST(QuietHybridGuards, TheSystemFloorWaitsSixQualifyingTicksUnlessUrgent) {
    Guarded g;
    g.state.lastObservedSystemTargets = {2500, 2500};
    g.emaSlope = 0.06;
    for (int tick = 1; tick <= 6; ++tick) {
        // Refreshing the observation with each sample keeps staleness out of this part. At 75 °C
        // the machine is 15 °C under the boundary, so the urgent shortcut does not apply either.
        g.state.lastObservedSystemTargetsAt = kT0 + Seconds(0.25 * tick);
        g.previously(2000);
        const GuardedDecision result =
            g.guard(Guarded::proposal(2000), flatOut(0.25 * tick), kClear);
        EXPECT_EQ(result.systemFloorApplied, tick == 6) << tick;
    }

    // Targets seen more than 8 s ago are stale, unless the clocks are throttled.
    g.state.systemFloorActivationStreak = 5;
    g.previously(2000);
    EXPECT_FALSE(g.guard(Guarded::proposal(2000), flatOut(9.6), kClear).systemFloorApplied);
    EXPECT_EQ(g.state.systemFloorActivationStreak, 0);
    g.previously(2000);
    EXPECT_TRUE(g.guard(Guarded::proposal(2000), flatOut(9.6), kStrict).systemFloorApplied);
    // A single strict tick fills the streak from 0 to 6, so the floor does not have to wait.
    EXPECT_EQ(g.state.systemFloorActivationStreak, 6);
}

TEST(QuietHybridGuards, TheStartupHoldKeepsTheHighestRecentTargetEarlyInABurstThenDecays) {
    Guarded g;
    // The hold measures its 18 s from this moment.
    g.state.interventionStartedAt = kT0;
    g.biases.burstBoostActive = true;
    TelemetrySample burst = flatOut(1);
    burst.totalPowerW = 110;  // exactly the start-up power floor
    g.previously(3000);
    GuardedDecision result = g.guard(Guarded::proposal(4000), burst, kClear);
    // Power exactly at the floor qualifies, and the target of this tick is remembered for each
    // fan.
    EXPECT_EQ(g.state.startupFloorTargets, (std::vector<double>{4000, 4000}));
    result = g.guard(Guarded::proposal(5000), flatOut(2), kClear);
    // Held up to the quiet cap.
    EXPECT_EQ(g.state.startupFloorTargets, (std::vector<double>{4500, 4500}));
    result = g.guard(Guarded::proposal(3000), flatOut(3), kClear);
    // The policy now asks for 3000, but the remembered 4500 wins.
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 4500);
    EXPECT_TRUE(result.startupHoldApplied);
    EXPECT_EQ(result.decision.reason, hybrid_reason::startupHold);

    // After 18 s of intervention it falls by 6 RPM a tick.
    result = g.guard(Guarded::proposal(3000), flatOut(18.5), kClear);
    // 4500 - 6 = 4494, and another 6 on the next tick gives 4488: the decay goes by ticks and
    // starts from the held value.
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 4494);
    result = g.guard(Guarded::proposal(3000), flatOut(18.75), kClear);
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 4488);

    // A strict throttle drops it at once.
    g.guard(Guarded::proposal(3000), moderate(19), kStrict);
    // A dropped hold keeps one zero per fan; the list is not emptied.
    EXPECT_EQ(g.state.startupFloorTargets, (std::vector<double>{0, 0}));
}

// Drives a managed escape to its end and the machine through the 12 eligible
// ticks; returns the guarded decision of each tick.
std::vector<GuardedDecision> recoverUnderLoad(Guarded& g, double from, int ticks) {
    std::vector<GuardedDecision> results;
    for (int i = 0; i < ticks; ++i) {
        // Ticks are 0.25 s apart and start at from, so twelve of them end 2.75 s later. Asking for
        // 2000 keeps the policy far below the fans, which leaves the speed to the guards.
        results.push_back(g.guard(Guarded::proposal(2000), flatOut(from + 0.25 * i), kClear));
    }
    return results;
}

TEST(PostRecoveryProbe, StartsOnTheTwelfthEligibleTickAfterAnEscapeNeverFarBelowTheFans) {
    Guarded g;
    g.previously(5000, kEscape);
    // Thirty seconds back is beyond the 6 s ramp window, so the escape counts as over and recovery
    // can begin.
    g.state.lastStrictThrottleAt = kT0 - Seconds(30);
    // One tick short of the twelve required; the twelfth is made by hand below so that the speed
    // just before it can be read.
    const auto results = recoverUnderLoad(g, 0, 11);
    for (const GuardedDecision& result : results) {
        EXPECT_NE(result.decision.reason, hybrid_reason::probeDown);
    }
    EXPECT_FALSE(g.state.postRecoveryProbeActive);
    const double speed = g.fans[0].currentRPM;
    const GuardedDecision twelfth = g.guard(Guarded::proposal(2000), flatOut(2.75), kClear);
    EXPECT_TRUE(g.state.postRecoveryProbeActive);
    EXPECT_EQ(twelfth.decision.reason, hybrid_reason::probeDown);
    for (std::size_t i = 0; i < g.fans.size(); ++i) {
        // The policy's 2000 is much lower, so the limit of 300 RPM under the current speed decides
        // where the probe starts.
        EXPECT_DOUBLE_EQ(g.state.postRecoveryProbeFloorTargets[i], speed - 300);
    }
    // The re-entry floor follows the probe, capped at the fan maximum.
    EXPECT_EQ(g.state.hotReentryFloorTargets, g.state.postRecoveryProbeFloorTargets);
    EXPECT_FALSE(g.state.hotReentrySeededFromLowLoad);
}

TEST(PostRecoveryProbe, NeverStartsWithoutAnEpisodeToRecoverFrom) {
    Guarded g;
    g.previously(5000);
    // Sixty ticks are five times what a recovery needs, with the same load but an ordinary last
    // reason and no throttle on record.
    recoverUnderLoad(g, 0, 60);
    EXPECT_FALSE(g.state.postRecoveryProbeActive);
    // The ticks are not even counted, so a later escape cannot start its probe early on old
    // credit.
    EXPECT_EQ(g.state.recoveredHighLoadStreak, 0);
}

TEST(PostRecoveryProbe, StepsDown120RPMAtMostOnceASecond) {
    Guarded g;
    g.previously(5000, kEscape);
    g.state.lastStrictThrottleAt = kT0 - Seconds(30);
    recoverUnderLoad(g, 0, 12);
    ASSERT_TRUE(g.state.postRecoveryProbeActive);
    const double start = g.state.postRecoveryProbeFloorTargets[0];
    // Copied out now, because later steps overwrite the stored time.
    const Date started = *g.state.postRecoveryProbeLastStepAt;
    // 2.75 s after the start, at 0.25 s a tick: two steps.
    for (int i = 1; i <= 11; ++i) {
        g.guard(Guarded::proposal(2000), flatOut(2.75 + 0.25 * i), kClear);
    }
    // The ticks run from 3 s to 5.5 s. Steps fall due one and two seconds after the start, and the
    // third would need 5.75 s, so the floor is down by 240.
    EXPECT_DOUBLE_EQ(g.state.postRecoveryProbeFloorTargets[0], start - 2 * 120);
    EXPECT_GE((*g.state.postRecoveryProbeLastStepAt - started).count(), 2.0);
    EXPECT_EQ(g.lastDecision->reason, hybrid_reason::probeDown);
}

TEST(PostRecoveryProbe, AnAbortHoldsPlus240For8sAndASecondSoonAfterGivesUp) {
    Guarded g;
    g.previously(5000, kEscape);
    g.state.lastStrictThrottleAt = kT0 - Seconds(30);
    recoverUnderLoad(g, 0, 12);
    ASSERT_TRUE(g.state.postRecoveryProbeActive);
    const double floor = g.state.postRecoveryProbeFloorTargets[0];

    // Two ticks of a climbing temperature at high risk abort the probe.
    g.guard(Guarded::proposal(2000), flatOut(3), kClear, 0.75, 0.05);
    const GuardedDecision abort =
        g.guard(Guarded::proposal(2000), flatOut(3.25), kClear, 0.75, 0.05);
    EXPECT_EQ(g.state.postRecoveryProbeAbortCount, 1);
    // The rebound is relative to the probe floor and is limited to the fan maximum.
    EXPECT_DOUBLE_EQ(g.state.postRecoveryProbeFloorTargets[0], std::min(floor + 240, 6000.0));
    EXPECT_EQ(g.state.postRecoveryProbeHoldUntil, kT0 + Seconds(3.25 + 8));
    EXPECT_EQ(abort.decision.reason, hybrid_reason::probeRebound);

    // Held: no step, no abort, for 8 s.
    g.guard(Guarded::proposal(2000), flatOut(7), kClear, 0.75, 0.05);
    g.guard(Guarded::proposal(2000), flatOut(7.25), kClear, 0.75, 0.05);
    EXPECT_EQ(g.state.postRecoveryProbeAbortCount, 1);
    EXPECT_TRUE(g.state.postRecoveryProbeActive);

    // After the hold, within 12 s of its end, the second abort gives up and
    // ramps on that very tick.
    g.guard(Guarded::proposal(2000), flatOut(12), kClear, 0.75, 0.05);
    const GuardedDecision gaveUp =
        g.guard(Guarded::proposal(2000), flatOut(12.25), kClear, 0.75, 0.05);
    EXPECT_FALSE(g.state.postRecoveryProbeActive);
    // Giving up also clears the count, so a later probe starts with a fresh history.
    EXPECT_EQ(g.state.postRecoveryProbeAbortCount, 0);
    EXPECT_EQ(gaveUp.decision.reason, hybrid_reason::escapeRamp);
    // The re-entry floor outlives the probe and still keeps the fans from dropping back at full
    // load.
    EXPECT_FALSE(g.state.hotReentryFloorTargets.empty());
}

TEST(PostRecoveryProbe, ASecondAbortLongAfterTheHoldCountsAsAFirst) {
    HybridAuthorityState state;
    // Seeds the history of one abort whose hold ends at 0 s; the sample at 12.5 s is just past the
    // 12 s window.
    state.postRecoveryProbeAbortCount = 1;
    state.postRecoveryProbeHoldUntil = kT0;
    Guarded g;
    g.state = state;
    g.previously(5000, kEscape);
    // More than 12 s after the hold ended the history is forgotten.
    g.guard(Guarded::proposal(2000), flatOut(12.5), kClear);
    EXPECT_EQ(g.state.postRecoveryProbeAbortCount, 0);
}

TEST(HotReentryFloor, ASeedBelowFullLoadStaysUnderTheQuietCapAndLapsesAfterAMinute) {
    HybridAuthorityState state;
    const std::vector<FanLimits> fans{{0, 1200, 6000, 0, 0, true}, {1, 1200, 6000, 0, 0, true}};
    // The true flag marks a seed from below full load. 5800 is cut to 0.75 * 6000 = 4500, and 900
    // is raised to the fan minimum of 1200.
    syncHybridRecoveryEventFloor(state, {5800, 900}, fans, 0.75, true, kT0);
    EXPECT_EQ(state.hotReentryFloorTargets, (std::vector<double>{4500, 1200}));
    EXPECT_TRUE(state.hotReentrySeededFromLowLoad);
    EXPECT_TRUE(hybridHotReentryFloorIsActive(state, kT0 + Seconds(59.9)));
    // The deadline itself is already outside: at 59.9 s the floor is active, at exactly 60 s it is
    // not.
    EXPECT_FALSE(hybridHotReentryFloorIsActive(state, kT0 + Seconds(60)));

    // A full-load seed may go up to the fan maximum, so 5800 stays. The third target has no fan to
    // take limits from and becomes 0.
    syncHybridRecoveryEventFloor(state, {5800, 900, 3000}, fans, 0.75, false, kT0);
    EXPECT_EQ(state.hotReentryFloorTargets, (std::vector<double>{5800, 1200, 0}));
    // Empty targets clear the floor together with its deadline.
    syncHybridRecoveryEventFloor(state, {}, fans, 0.75, false, kT0);
    EXPECT_TRUE(state.hotReentryFloorTargets.empty());
    EXPECT_FALSE(state.hotReentryFloorExpiresAt);
    // No band step has been recorded yet, so the first one may be taken at once.
    EXPECT_TRUE(hybridRecoveryThermalBandStepReady(state, kT0));
}

TEST(HotReentryFloor, ManagedCoolingBelowFullLoadSeedsAFloorUnderTheQuietCap) {
    Guarded g;
    // The reason alone marks the earlier 5200 RPM as managed cooling, and that speed seeds the
    // floor.
    g.previously(5200, std::string(hybrid_reason::recoveryHoldAfter));
    const GuardedDecision result = g.guard(Guarded::proposal(2000), moderate(0), kClear);
    EXPECT_EQ(g.state.hotReentryFloorTargets, (std::vector<double>{4500, 4500}));
    EXPECT_TRUE(g.state.hotReentrySeededFromLowLoad);
    // The floor is only enforced at full load.
    EXPECT_DOUBLE_EQ(result.decision.clampedRPM[0], 2000);
}

TEST(HotReentryFloor, TheBandBumpsItOnlyAfterCoolingAndClimbingBackNearThePeak) {
    HybridAuthorityState state;
    state.recoveryRunawayTempC = 92;
    state.recoveryRunawayLoadW = 110;
    // Each value sits exactly on its limit: 92 - 88.5 = 3.5 °C of cooling, 90 °C is 2 °C under the
    // peak, and 101.2 W is 0.92 * 110. The limits are therefore inclusive.
    state.recoveryCoolestTempC = 88.5;
    TelemetrySample s = flatOut(0);
    s.cpuTempC = 90;
    s.totalPowerW = 101.2;  // 92 % of the runaway load
    RecoveryThermalBand band =
        hybridRecoveryThermalBandState(state, s, true, true, false, 0.01, true);
    EXPECT_TRUE(band.guardActive);
    EXPECT_TRUE(band.bumpActive);
    // A slope under 0.01 takes away the bump only; the calls after it flip one flag each and lose
    // the guard itself.
    EXPECT_FALSE(
        hybridRecoveryThermalBandState(state, s, true, true, false, 0.009, true).bumpActive);
    EXPECT_FALSE(
        hybridRecoveryThermalBandState(state, s, true, true, true, 0.01, true).guardActive);
    EXPECT_FALSE(
        hybridRecoveryThermalBandState(state, s, true, true, false, 0.01, false).guardActive);
    state.recoveryCoolestTempC = 88.6;  // cooled less than 3.5 °C
    EXPECT_FALSE(
        hybridRecoveryThermalBandState(state, s, true, true, false, 0.01, true).guardActive);
    // Restores ample cooling, so that the distance from the peak is the only condition that fails.
    state.recoveryCoolestTempC = 80;
    s.cpuTempC = 89.9;  // more than 2 °C under the peak
    EXPECT_FALSE(
        hybridRecoveryThermalBandState(state, s, true, true, false, 0.01, true).guardActive);
    s.cpuTempC = 90;
    // 101.1 W lies just under the 101.2 W limit, while the temperature is back within range.
    s.totalPowerW = 101.1;
    EXPECT_FALSE(
        hybridRecoveryThermalBandState(state, s, true, true, false, 0.01, true).guardActive);
}

TEST(HotReentryFloor, ClimbingBackToThePeakBumpsItBy60RPMAtMostOnceASecond) {
    Guarded g;
    g.previously(4000, std::string(hybrid_reason::recoveryEventFloor));
    syncHybridRecoveryEventFloor(g.state, {4000, 4000}, g.fans, 0.75, false, kT0);
    g.state.recoveryRunawayTempC = 92;
    g.state.recoveryRunawayLoadW = 110;
    // Cooling from 92 to 85 °C and climbing back to 90.5 °C at 120 W meets the band's conditions
    // with room to spare, so only the one-second spacing is under test.
    g.state.recoveryCoolestTempC = 85;
    TelemetrySample climbing = flatOut(0.25);
    climbing.cpuTempC = 90.5;
    const GuardedDecision bumped = g.guard(Guarded::proposal(2000), climbing, kClear, 0.3, 0.02);
    EXPECT_EQ(g.state.hotReentryFloorTargets, (std::vector<double>{4060, 4060}));
    EXPECT_DOUBLE_EQ(bumped.decision.clampedRPM[0], 4060);
    EXPECT_EQ(bumped.decision.reason, hybrid_reason::recoveryEventFloor);
    EXPECT_EQ(g.state.recoveryBandLastStepAt, climbing.timestamp);
    // A bump also renews the floor's minute, counted from the sample that caused it.
    EXPECT_EQ(g.state.hotReentryFloorExpiresAt, climbing.timestamp + Seconds(60));

    // Half a second after the bump the conditions still hold, but the step is not ready; another
    // half second makes it a full second, and the floor rises to 4120.
    climbing.timestamp += Seconds(0.5);
    g.guard(Guarded::proposal(2000), climbing, kClear, 0.3, 0.02);
    EXPECT_EQ(g.state.hotReentryFloorTargets, (std::vector<double>{4060, 4060}));
    climbing.timestamp += Seconds(0.5);
    g.guard(Guarded::proposal(2000), climbing, kClear, 0.3, 0.02);
    EXPECT_EQ(g.state.hotReentryFloorTargets, (std::vector<double>{4120, 4120}));
}

TEST(HotReentryFloor, DecaysFourRPMATickOnceSettledAndClearsAtTheMinimum) {
    HybridAuthorityState state;
    const std::vector<FanLimits> fans{{0, 1200, 6000, 0, 0, true}, {1, 1200, 6000, 0, 0, true}};
    syncHybridRecoveryEventFloor(state, {1208, 1200}, fans, 0.75, false, kT0);
    decayHybridHotReentryFloor(state, fans, 0.75);
    // The second fan is already at its minimum and stays at 1200 instead of falling below it.
    EXPECT_EQ(state.hotReentryFloorTargets, (std::vector<double>{1204, 1200}));
    decayHybridHotReentryFloor(state, fans, 0.75);
    // 1204 - 4 reaches 1200, so neither fan is above its minimum and the whole floor is removed
    // with its deadline.
    EXPECT_TRUE(state.hotReentryFloorTargets.empty());
    EXPECT_FALSE(state.hotReentryFloorExpiresAt);
}

TEST(HotReentryFloor, AtFullLoadItHoldsTheFansAndStaysAliveWhileUnsettled) {
    Guarded g;
    g.previously(5000, kEscape);
    // Managed cooling at full load seeds a floor at the fan maximum.
    g.guard(Guarded::proposal(2000), flatOut(0), kClear);
    ASSERT_FALSE(g.state.hotReentryFloorTargets.empty());
    EXPECT_FALSE(g.state.hotReentrySeededFromLowLoad);
    // A climbing temperature is not settled: the floor holds the fans and
    // its minute starts again.
    const GuardedDecision held = g.guard(Guarded::proposal(2000), flatOut(30), kClear, 0.3, 0.05);
    EXPECT_GE(held.decision.clampedRPM[0], 4900);
    EXPECT_EQ(held.decision.reason, hybrid_reason::recoveryEventFloor);
    // 30 s + 60 s = 90 s; had this tick not renewed it, the deadline would still be 60 s.
    EXPECT_EQ(g.state.hotReentryFloorExpiresAt, kT0 + Seconds(90));
}

}  // namespace
}  // namespace ordax
