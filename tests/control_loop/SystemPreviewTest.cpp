/*
 * Runs a shadow controller beside the system's own fan control, tick by tick, and checks what it
 * would have decided. While the system has authority the preview describes the system's fan
 * speeds; a trigger hands authority to the shadow, whose last command is then projected onto the
 * samples and fans it reads, until enough safe ticks in a row give authority back. Everything that
 * lasts between ticks sits in one SystemPreviewState, which the tests read or set directly.
 * Samples are a quarter second apart, a step that binary floating point holds exactly, so times
 * can be compared for equality.
 */
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/MachineViewFixture.hpp"
#include "control_loop/QuietHybridReasons.hpp"
#include "control_loop/SystemPreview.hpp"

namespace ordax {
namespace {

const Date kT0 = test::kMachineT0;

// The limits are the same for all fans, 1200 to 6000 RPM, so the tests can tell a clamped speed
// from one passed through.
FanLimits fan(std::int64_t id, double current, double target) {
    return FanLimits{id, 1200, 6000, current, target, false};
}

// Calm and light, far below the 90 °C boundary.
TelemetrySample calm(double seconds) {
    TelemetrySample s;
    s.timestamp = kT0 + Seconds(seconds);
    s.cpuTempC = 58;
    s.gpuTempC = 52;
    s.socTempC = 55;
    s.cpuUtilPct = 20;
    s.gpuUtilPct = 10;
    s.cpuPowerW = 6;
    s.gpuPowerW = 2;
    s.totalPowerW = 10;
    s.pFreqMHz = 3000;
    s.gpuFreqMHz = 800;
    s.gpuMaxFreqMHz = 1398;
    return s;
}

// The shadow controller with the live figures it reads, as a tick runs it:
// first the preview sample is noted, then the decision is built.
struct Shadow {
    test::MachineFixture machine;
    std::optional<AdaptiveLeadModel> adaptiveModel;
    std::vector<FanLimits> cached{fan(0, 2000, 2000), fan(1, 2000, 2000)};
    SystemPreviewState state;
    // Empty on the first tick, which therefore has no earlier sample to compare with.
    std::optional<TelemetrySample> previous;

    // Stands for one controller tick. State carries over from call to call, so a test must pass
    // its samples in time order.
    std::optional<ControlDecision> tick(const TelemetrySample& sample,
                                        const std::vector<FanLimits>& fans,
                                        SystemPreviewThrottle throttle = {},
                                        ControlMode mode = ControlMode::systemAuto) {
        const MachineView view = machine.view();
        const SystemPreviewInputs inputs{mode,
                                         view,
                                         adaptiveModel,
                                         machine.parameters,
                                         [](double) { return StartupStatistics{}; },
                                         0,
                                         0,
                                         0,
                                         0,
                                         0.12,
                                         76,
                                         cached};
        // Has to come before the decision, which reads the state that this updates.
        noteSystemPreviewSample(state, systemPreviewSample(state, sample));
        auto decision =
            buildSystemPreviewDecision(state, inputs, sample, previous, fans, 0, throttle);
        // Set after the decision, so that the build sees the sample of the tick before and not the
        // present one twice.
        previous = sample;
        return decision;
    }
};

const std::vector<FanLimits> kFans{fan(0, 2000, 2000), fan(1, 2000, 2000)};

TEST(SystemPreview, WithoutATriggerDescribesWhatTheSystemRunsTheFansAt) {
    Shadow shadow;
    const auto decision =
        shadow.tick(calm(0), {fan(0, 2100, 2400), fan(1, 0, 0), fan(2, 7000, 100)});
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->mode, ControlMode::quietHybrid);
    EXPECT_EQ(decision->reason, "System fan target baseline");
    EXPECT_DOUBLE_EQ(decision->confidence, 0.2);
    // The higher of current and target speed, kept within the limits: 2400 over 2100, a standing
    // fan raised to 1200, and 7000 cut to 6000.
    EXPECT_EQ(decision->clampedRPM, (std::vector<double>{2400, 1200, 6000}));
    EXPECT_EQ(decision->requestedRPM, decision->clampedRPM);
    EXPECT_FALSE(decision->attribution);
    EXPECT_EQ(shadow.state.authorityState, ControlAuthorityState::system);
    // A baseline describes the system's behaviour and is no command of the shadow's, so it is
    // returned but not kept for projection.
    EXPECT_FALSE(shadow.state.lastDecision);
    EXPECT_EQ(shadow.state.hybrid.lastObservedSystemTargets,
              (std::vector<double>{2400, 1200, 6000}));
}

TEST(SystemPreview, GivesNothingOutsideSystemModeOrWithoutFans) {
    Shadow shadow;
    EXPECT_FALSE(shadow.tick(calm(0), kFans, {}, ControlMode::quietHybrid));
    EXPECT_FALSE(shadow.tick(calm(0.25), {}));
    // A tick that yields nothing must leave the learnt state alone too: neither the risk average
    // nor the load-bias clock has moved.
    EXPECT_EQ(shadow.state.hybrid.riskEMA, 0);
    EXPECT_FALSE(shadow.state.loadBiases.lastLoadBiasUpdateAt);
}

TEST(SystemPreview, AStrictThrottleTakesOverAtOnceWithTheGuardedPolicyDecision) {
    Shadow shadow;
    // A calm tick first, so that the takeover at 0.25 s is the strict throttle's doing and its
    // times differ from the first sample's.
    shadow.tick(calm(0), kFans);
    const SystemPreviewThrottle strict{true, false, std::nullopt, true, false};
    const auto decision = shadow.tick(calm(0.25), kFans, strict);
    ASSERT_TRUE(decision);
    EXPECT_EQ(shadow.state.authorityState, ControlAuthorityState::ordax);
    EXPECT_NE(decision->reason, hybrid_reason::systemBaseline);
    EXPECT_EQ(decision->mode, ControlMode::quietHybrid);
    // The shadow's own decision is kept, because the next ticks project the fans from it.
    EXPECT_EQ(shadow.state.lastDecision, decision);
    EXPECT_EQ(shadow.state.hybrid.interventionStartedAt, kT0 + Seconds(0.25));
    EXPECT_EQ(shadow.state.hybrid.lastStrictThrottleAt, kT0 + Seconds(0.25));
    EXPECT_EQ(shadow.state.hybrid.strictThrottleStreak, 1);
}

TEST(SystemPreview, WhileItHoldsTheFansTheyReadAsAtLeastItsLastCommand) {
    Shadow shadow;
    // Authority and last command are set by hand, so the projection is tested without a takeover
    // before it.
    shadow.state.authorityState = ControlAuthorityState::ordax;
    ControlDecision last;
    last.clampedRPM = {2600, 2900};
    shadow.state.lastDecision = last;

    TelemetrySample s = calm(0);
    s.fanActualRPM = {2700, 2000, 1500};
    s.fanTargetRPM = {2000, 2000};
    const auto shadowRPM = projectedSystemPreviewShadowRPM(shadow.state, s);
    // Each speed is the highest of the actual, the target and the last command: 2700 is above
    // 2600, and 2900 is above 2000. The third fan has no target and no command of its own, so the
    // second fan's 2900 applies and beats its 1500.
    ASSERT_TRUE(shadowRPM);
    // A third fan beyond the decision takes its last command.
    EXPECT_EQ(*shadowRPM, (std::vector<double>{2700, 2900, 2900}));
    const TelemetrySample preview = systemPreviewSample(shadow.state, s);
    EXPECT_EQ(preview.fanActualRPM, *shadowRPM);
    EXPECT_EQ(preview.fanTargetRPM, *shadowRPM);

    const auto fans = projectedSystemPreviewFans(
        shadow.state, {fan(0, 2000, 2000), fan(1, 2000, 2000), fan(2, 0, 0), fan(3, 0, 0)}, s);
    EXPECT_EQ(fans[1].currentRPM, 2900);
    // This fan is beyond both the sample's readings and the decision, yet it gets the last command
    // and keeps its own ID.
    EXPECT_EQ(fans[3].targetRPM, 2900);
    EXPECT_EQ(fans[3].fanID, 3);

    // With the system in charge nothing is projected.
    shadow.state.authorityState = ControlAuthorityState::system;
    EXPECT_FALSE(projectedSystemPreviewShadowRPM(shadow.state, s));
    EXPECT_EQ(systemPreviewSample(shadow.state, s).fanTargetRPM, s.fanTargetRPM);
}

TEST(SystemPreview, ReleasesOnTheTwentyFourthSafeTickWithNoMinimumIntervention) {
    Shadow shadow;
    shadow.tick(calm(0), kFans);
    // Critical pressure takes over through the risk, and is itself unsafe.
    TelemetrySample critical = calm(0.25);
    critical.thermalState = ThermalPressureLevel::critical;
    shadow.tick(critical, kFans);
    ASSERT_EQ(shadow.state.authorityState, ControlAuthorityState::ordax);
    // These are 23 safe ticks, from 0.5 s to 6 s; the 24th comes at 6.25 s, six seconds after the
    // takeover.
    for (int i = 1; i < 24; ++i) {
        const auto decision = shadow.tick(calm(0.25 + 0.25 * i), kFans);
        ASSERT_EQ(shadow.state.authorityState, ControlAuthorityState::ordax) << i;
        ASSERT_NE(decision->reason, hybrid_reason::systemBaseline);
    }
    const auto releasing = shadow.tick(calm(6.25), kFans);
    EXPECT_EQ(shadow.state.authorityState, ControlAuthorityState::system);
    // The releasing tick still shows the shadow's own decision.
    ASSERT_TRUE(releasing);
    EXPECT_NE(releasing->reason, hybrid_reason::systemBaseline);
    // The release clears the command and the start of the intervention, so a later takeover begins
    // with neither.
    EXPECT_FALSE(shadow.state.lastDecision);
    EXPECT_FALSE(shadow.state.hybrid.interventionStartedAt);
    EXPECT_EQ(shadow.state.startup.state, StartupControlState::observe);
    // The entry time is the releasing tick's and not empty, so a new dwell in observe counts from
    // here.
    EXPECT_EQ(shadow.state.startup.enteredAt, kT0 + Seconds(6.25));
    EXPECT_EQ(shadow.tick(calm(6.5), kFans)->reason, hybrid_reason::systemBaseline);
}

TEST(SystemPreview, AStrictThrottleKeepsTheReleaseUnsafeForTwentySeconds) {
    Shadow shadow;
    shadow.tick(calm(0), kFans, {true, false, std::nullopt, true, false});
    ASSERT_EQ(shadow.state.authorityState, ControlAuthorityState::ordax);
    double seconds = 0;
    // The 60 s limit ends the loop even if the release never comes; the final comparison then
    // fails.
    while (shadow.state.authorityState == ControlAuthorityState::ordax && seconds < 60) {
        seconds += 0.25;
        shadow.tick(calm(seconds), kFans);
        if (seconds < 20) {
            // Ticks within the 20 s do not count towards the release at all, so the 24 start from
            // nothing.
            ASSERT_EQ(shadow.state.hybrid.releaseCandidateStreak, 0) << seconds;
        }
    }
    // Safe from 20 s on; the 24th safe tick releases.
    EXPECT_DOUBLE_EQ(seconds, 20 + 23 * 0.25);
}

TEST(SystemPreview, ItsBurstBoostRisesOnItsOwnStateAndStartsWithATwentiethOfASecondDecay) {
    Shadow shadow;
    shadow.state.loadBiases.burstRiskBoost = 0.2;
    shadow.tick(calm(0), kFans);
    // With no earlier update to measure from, the first tick decays by a fixed 0.05 s against a
    // time constant of 6 s: 0.2 becomes about 0.198.
    EXPECT_DOUBLE_EQ(shadow.state.loadBiases.burstRiskBoost, 0.2 * std::exp(-0.05 / 6));

    TelemetrySample burst = calm(0.25);
    // Load, power and SoC temperature all jump against the calm tick a quarter second before.
    burst.cpuUtilPct = 95;
    burst.pFreqMHz = 3900;
    burst.totalPowerW = 45;
    burst.socTempC = 74;
    shadow.tick(burst, kFans);
    EXPECT_GT(shadow.state.loadBiases.burstRiskBoost, 0.12);
    EXPECT_TRUE(shadow.state.loadBiases.burstBoostActive);
}

TEST(SystemPreview, ItsStartupControllerRunsInSystemMode) {
    Shadow shadow;
    TelemetrySample loaded = calm(0);
    loaded.totalPowerW = 40;
    for (int i = 0; i < 12; ++i) {
        // The load stays the same but the time must advance, since the dwell is measured from the
        // timestamps. Twelve ticks cover 0 to 2.75 s, and the first of them just starts the clock.
        loaded.timestamp = kT0 + Seconds(0.25 * i);
        shadow.tick(loaded, kFans);
    }
    EXPECT_NE(shadow.state.startup.state, StartupControlState::observe);
}

}  // namespace
}  // namespace ordax
