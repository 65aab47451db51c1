/*
 * Exercises the load-based biases of the control loop: a burst boost, a thermal debt, a tail
 * settling bias and a grant deficit hold. Tests derive telemetry samples from one calm baseline
 * and change a few fields, so a changed result can be traced to them. Some tests call the signal
 * functions directly, which turn samples into an instantaneous value. Others call the update
 * functions, which fold those signals into a LoadBiasState using the time since the update it last
 * recorded. Order therefore matters wherever a state is reused, and an empty last-update time
 * stands for a step of 0.05 s.
 */
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "control_loop/LoadBiases.hpp"
#include "control_loop/MachineViewFixture.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

// Samples and stored update times both count from this instant, so elapsed times in the decay
// checks are exact. A state last updated at kT0 and then given calm(2) sees a step of 2 s.
const Date kT0 = test::kMachineT0;
using Machine = test::MachineFixture;

// Calm and lightly loaded, well below the 90 °C boundary.
TelemetrySample calm(double secondsAfterStart = 0) {
    TelemetrySample s;
    s.timestamp = kT0 + Seconds(secondsAfterStart);
    s.cpuTempC = 60;
    s.gpuTempC = 55;
    s.socTempC = 58;
    s.cpuUtilPct = 20;
    s.gpuUtilPct = 10;
    s.cpuPowerW = 6;
    s.gpuPowerW = 2;
    s.totalPowerW = 10;
    s.pFreqMHz = 2000;
    s.gpuFreqMHz = 600;
    s.gpuMaxFreqMHz = 1398;
    return s;
}

// A quarter second after `previous`, the load has jumped: clocks at their
// peak, CPU busy, power up, SoC close to the 76 °C onset floor.
TelemetrySample burstAfter(const TelemetrySample& previous) {
    // Copying keeps whatever is not set below, such as the 60 °C CPU temperature. The load fields
    // get absolute values, so applying this to a sample that is already a burst moves time on by
    // 0.25 s but adds no further jump.
    TelemetrySample s = previous;
    s.timestamp = previous.timestamp + Seconds(0.25);
    s.cpuUtilPct = 95;
    s.gpuUtilPct = 30;
    s.pFreqMHz = 3900;
    s.totalPowerW = 45;
    s.socTempC = 74;
    return s;
}

// The signal's readiness climbs over the six degrees below this floor, from 0 at 70 °C to 1 at 76
// °C. A burst sample at 74 °C is therefore at (74 - 70) / 6, about 0.667.
constexpr double kOnsetFloorC = 76;

// A prior boost that a 0.05 s decay turns into exactly `target`.
double priorDecayingTo(double target) {
    // Must match the step an update takes when the state holds no earlier update time. With a time
    // constant of 6 s the factor is about 0.9917, so a target of 0.12 needs a prior of about
    // 0.121.
    const double factor = std::exp(-0.05 / Defaults::burstBoostDecayTauSeconds);
    double prior = target / factor;
    // The division alone can land a rounding error away from the target, which would put a case on
    // the wrong side of an exact threshold. Stepping one representable value at a time corrects
    // that. As the factor is just below 1, a step moves the product by less than one unit in the
    // target's last place, provided prior and target share a binary exponent.
    while (prior * factor < target) {
        prior = std::nextafter(prior, 1.0);
    }
    while (prior * factor > target) {
        prior = std::nextafter(prior, 0.0);
    }
    return prior;
}

// With no previous sample there is no burst signal, so only decay acts: 0.2 becomes about 0.1983.
// The literal 6 pins the decay time constant independently of Defaults. The update must also
// record the sample's own timestamp, since the next step is measured from it.
TEST(BurstRiskBoost, AFirstUpdateWithoutAnEarlierOneDecaysByATwentiethOfASecondOnly) {
    Machine m;
    LoadBiasState state;
    state.burstRiskBoost = 0.2;
    const BurstUpdate update = updateBurstRiskBoost(state, m.view(), calm(), std::nullopt, 0,
                                                    ControlMode::quiet, 0.12, kOnsetFloorC);
    EXPECT_DOUBLE_EQ(update.boost, 0.2 * std::exp(-0.05 / 6));
    EXPECT_EQ(state.lastBurstUpdateAt, calm().timestamp);
}

TEST(BurstRiskBoost, ActivatesAtTheThresholdAndClearsOnlyAtItsSquare) {
    struct Case {
        // The wide gap between the two limits is hysteresis: the same boost of 0.05 leaves an
        // inactive state inactive and an active one active. The nextafter rows sit one
        // representable value from each limit and fix which side includes equality.
        bool activeBefore;
        double boostAfterDecay;
        bool activeAfter;
        BurstTransition transition;
    };
    // Threshold 0.12: activation at 0.12 exactly, clearing at 0.0144 or below;
    // between the two the state holds and nothing is reported.
    const Case cases[] = {
        {false, 0.12, true, BurstTransition::activated},
        {false, std::nextafter(0.12, 0.0), false, BurstTransition::none},
        {false, 0.05, false, BurstTransition::none},
        {true, 0.05, true, BurstTransition::none},
        {true, std::nextafter(0.12 * 0.12, 1.0), true, BurstTransition::none},
        {true, 0.12 * 0.12, false, BurstTransition::cleared},
        {true, 0.001, false, BurstTransition::cleared},
        {true, 0.2, true, BurstTransition::none},
    };
    Machine m;
    for (const Case& c : cases) {
        // A fresh state for each row keeps the last update time empty, which is what makes the
        // 0.05 s decay assumed by priorDecayingTo apply.
        LoadBiasState state;
        state.burstBoostActive = c.activeBefore;
        state.burstRiskBoost = priorDecayingTo(c.boostAfterDecay);
        const BurstUpdate update = updateBurstRiskBoost(state, m.view(), calm(), std::nullopt, 0,
                                                        ControlMode::quiet, 0.12, kOnsetFloorC);
        // Confirms that the prepared prior decayed to the intended value; if it did not, the
        // activation checks below would be testing the wrong boost, so the test stops here.
        ASSERT_DOUBLE_EQ(update.boost, c.boostAfterDecay);
        EXPECT_EQ(state.burstBoostActive, c.activeAfter) << c.boostAfterDecay;
        EXPECT_EQ(update.transition, c.transition) << c.boostAfterDecay;
    }
}

TEST(BurstRiskBoost, TheTransitionTextsNameTheMode) {
    EXPECT_EQ(burstTransitionText(BurstTransition::activated, ControlMode::quietHybrid),
              "Burst pre-cooling activated (Quiet Hybrid mode)");
    EXPECT_EQ(burstTransitionText(BurstTransition::activated, ControlMode::performance),
              "Burst pre-cooling activated (Performance mode)");
    // A mode is passed here too, but the text for clearing leaves it out.
    EXPECT_EQ(burstTransitionText(BurstTransition::cleared, ControlMode::quiet),
              "Burst pre-cooling cleared");
    EXPECT_EQ(burstTransitionText(BurstTransition::none, ControlMode::quiet), "");
}

TEST(BurstRiskBoost, NeverExceedsItsCapWhateverTheSignal) {
    Machine m;
    LoadBiasState state;
    // Starts far above the cap. Decay alone would still leave about 4.96 after the first update,
    // so the cap has to apply to the stored value itself and not just to new increases.
    state.burstRiskBoost = 5;
    for (int i = 0; i < 8; ++i) {
        const TelemetrySample before = calm(0.5 * i);
        TelemetrySample after = burstAfter(before);
        after.socTempC = 95;
        updateBurstRiskBoost(state, m.view(), after, before, 0.5, ControlMode::performance, 0.12,
                             kOnsetFloorC);
        EXPECT_LE(state.burstRiskBoost, Defaults::burstBoostMax);
    }
    // Guards the other direction: a boost that simply dropped to zero would satisfy the cap check
    // as well.
    EXPECT_GT(state.burstRiskBoost, 0.2);
}

TEST(BurstSignal, ALoadJumpNearTheOnsetFloorGivesASignalAndEachMissingIngredientNone) {
    Machine m;
    const TelemetrySample before = calm();
    const TelemetrySample after = burstAfter(before);
    const double signal =
        instantaneousBurstSignal(m.view(), after, before, 0.1, ControlMode::quiet, kOnsetFloorC);
    EXPECT_GT(signal, 0.3);
    EXPECT_LE(signal, 1.0);

    // No previous sample, no onset floor, or the SoC six degrees below the floor.
    EXPECT_EQ(instantaneousBurstSignal(m.view(), after, std::nullopt, 0.1, ControlMode::quiet,
                                       kOnsetFloorC),
              0);
    EXPECT_EQ(instantaneousBurstSignal(m.view(), after, before, 0.1, ControlMode::quiet, 0), 0);
    EXPECT_EQ(instantaneousBurstSignal(m.view(), after, before, 0.1, ControlMode::quiet, -3), 0);
    TelemetrySample cool = after;
    // 70 °C is the bottom of the readiness ramp, so the result must be exactly 0 even though the
    // load jump is unchanged.
    cool.socTempC = kOnsetFloorC - 6;
    EXPECT_EQ(
        instantaneousBurstSignal(m.view(), cool, before, 0.1, ControlMode::quiet, kOnsetFloorC), 0);

    // Light load on both sides in both samples.
    TelemetrySample light = after;
    // Only utilisation is lowered; the 3900 MHz clock and the 45 W remain. High clocks and rising
    // power must not count as a burst while neither processor is busy.
    light.cpuUtilPct = 25;
    light.gpuUtilPct = 55;
    TelemetrySample lightBefore = before;
    lightBefore.gpuUtilPct = 55;
    EXPECT_EQ(instantaneousBurstSignal(m.view(), light, lightBefore, 0.1, ControlMode::quiet,
                                       kOnsetFloorC),
              0);
}

TEST(BurstSignal, FallingPowerCountsOnlyWhileTheTemperatureStillClimbs) {
    Machine m;
    const TelemetrySample before = burstAfter(calm());
    TelemetrySample after = burstAfter(before);
    // Power falls from 45 W to 40 W while the other load fields stay equal, leaving the slope to
    // decide. The two calls bracket the limit: 0.05 does not yet count as climbing, 0.06 does.
    after.totalPowerW = before.totalPowerW - 5;
    EXPECT_EQ(
        instantaneousBurstSignal(m.view(), after, before, 0.05, ControlMode::quiet, kOnsetFloorC),
        0);
    EXPECT_GT(
        instantaneousBurstSignal(m.view(), after, before, 0.06, ControlMode::quiet, kOnsetFloorC),
        0);
}

TEST(BurstSignal, WithoutNormalisersAnySlopeFromAHundredthOfADegreeCountsFully) {
    Machine m;
    const TelemetrySample before = calm();
    const TelemetrySample after = burstAfter(before);
    // Slope is the only input that varies, so any difference between two results comes from the
    // slope's share of the signal. That share is already full at 0.01, which is why 0.8 gives the
    // same value.
    const auto at = [&](double slope) {
        return instantaneousBurstSignal(m.view(), after, before, slope, ControlMode::quiet,
                                        kOnsetFloorC);
    };
    EXPECT_DOUBLE_EQ(at(0.01), at(0.8));
    EXPECT_LT(at(0.005), at(0.01));
    EXPECT_LT(at(-0.1), at(0.01));
}

TEST(BurstSignal, StoredWeightsReplaceTheDefaultsAndAllZeroWeightsSilenceIt) {
    Machine m;
    const TelemetrySample before = calm();
    const TelemetrySample after = burstAfter(before);
    const double defaults =
        instantaneousBurstSignal(m.view(), after, before, 0.1, ControlMode::quiet, kOnsetFloorC);

    // A parameter set with no weights reads as 2, 1, 1, 1, 1 as well.
    m.parameters = AdaptiveControllerParameters{};
    // Parameters are present here but hold no weights, a different case from having no parameters
    // at all. Both must fall back to the same defaults, and so must the defaults written out
    // below.
    EXPECT_DOUBLE_EQ(
        instantaneousBurstSignal(m.view(), after, before, 0.1, ControlMode::quiet, kOnsetFloorC),
        defaults);
    m.parameters->riskFeatureWeights = {{"burstHighClockWeight", 2.0},
                                        {"burstFreqWeight", 1.0},
                                        {"burstUtilWeight", 1.0},
                                        {"burstPowerWeight", 1.0},
                                        {"burstSlopeWeight", 1.0}};
    EXPECT_DOUBLE_EQ(
        instantaneousBurstSignal(m.view(), after, before, 0.1, ControlMode::quiet, kOnsetFloorC),
        defaults);

    // The negative weight must count as none rather than pull the signal below zero. That leaves a
    // weight total of 0, for which the weighted mean has to yield 0 and not the result of a
    // division by zero.
    m.parameters->riskFeatureWeights = {{"burstHighClockWeight", 0.0},
                                        {"burstFreqWeight", 0.0},
                                        {"burstUtilWeight", 0.0},
                                        {"burstPowerWeight", 0.0},
                                        {"burstSlopeWeight", -4.0}};
    EXPECT_EQ(
        instantaneousBurstSignal(m.view(), after, before, 0.1, ControlMode::quiet, kOnsetFloorC),
        0);

    // Only the high clock counts: with the clock at its peak the mean is 1.
    m.parameters->riskFeatureWeights = {{"burstHighClockWeight", 3.0},
                                        {"burstFreqWeight", 0.0},
                                        {"burstUtilWeight", 0.0},
                                        {"burstPowerWeight", 0.0},
                                        {"burstSlopeWeight", 0.0}};
    // Worked through, the mean is 3 / 3 = 1 and the readiness (74 - 70) / 6, so the expected
    // signal is about 0.667. The size of a lone weight cancels out.
    const double readiness = (after.socTempC - (kOnsetFloorC - 6)) / 6;
    EXPECT_DOUBLE_EQ(
        instantaneousBurstSignal(m.view(), after, before, 0.1, ControlMode::quiet, kOnsetFloorC),
        1.0 * readiness * 1.0);
}

TEST(BurstSignal, TheHighClockTestHoldsOnlyInModesThatCool) {
    const LearnedModel model = Defaults::defaultModel();
    TelemetrySample s = calm();
    s.cpuUtilPct = 30;
    // Exactly 90 % of the baseline clock qualifies and 89 % does not. The calm GPU, at 10 % load
    // and 600 MHz, does not trigger the test by itself, so these checks see the CPU branch alone.
    s.pFreqMHz = 0.9 * model.baselinePFreqMHz;
    EXPECT_TRUE(isHighClockBurstSignal(s, ControlMode::quiet, model));
    EXPECT_TRUE(isHighClockBurstSignal(s, ControlMode::quietHybrid, model));
    EXPECT_TRUE(isHighClockBurstSignal(s, ControlMode::performance, model));
    EXPECT_FALSE(isHighClockBurstSignal(s, ControlMode::systemAuto, model));
    s.pFreqMHz = 0.89 * model.baselinePFreqMHz;
    EXPECT_FALSE(isHighClockBurstSignal(s, ControlMode::quiet, model));

    // The GPU is judged against its own reported maximum when it has one.
    s.gpuUtilPct = 60;
    // The CPU clock stays at 89 % from above, so only the GPU can make the test true. 900 of 1000
    // MHz is exactly 90 %. With a reported maximum of 0 the model's GPU baseline takes over as the
    // reference.
    s.gpuMaxFreqMHz = 1000;
    s.gpuFreqMHz = 900;
    EXPECT_TRUE(isHighClockBurstSignal(s, ControlMode::quiet, model));
    s.gpuFreqMHz = 899;
    EXPECT_FALSE(isHighClockBurstSignal(s, ControlMode::quiet, model));
    s.gpuMaxFreqMHz = 0;
    s.gpuFreqMHz = 0.9 * model.baselineGPUFreqMHz;
    EXPECT_TRUE(isHighClockBurstSignal(s, ControlMode::quiet, model));
}

TEST(SessionLowLoadThresholds, FollowTheParametersWithinBoundsAroundTheQuietPower) {
    EXPECT_DOUBLE_EQ(sessionLowLoadThresholds(std::nullopt, std::nullopt).powerW, 10);
    EXPECT_DOUBLE_EQ(sessionLowLoadThresholds(std::nullopt, std::nullopt).utilPct, 49);

    ControlContextSnapshot snapshot;
    // With a quiescent power of 5 W, a stored 40 W is cut to 23 W and a stored 1 W raised to 11 W,
    // which is 18 W and 6 W above the quiescent level. Utilisation is held between 18 and 51 %.
    // Without parameters the power limit is 15 W.
    snapshot.quiescentTotalPowerW = 5;
    AdaptiveControllerParameters parameters;
    parameters.startupTransitionParams.lowLoadPowerW = 40;
    parameters.startupTransitionParams.lowLoadUtilPct = 70;
    const LowLoadThresholds high = sessionLowLoadThresholds(snapshot, parameters);
    EXPECT_DOUBLE_EQ(high.powerW, 23);
    EXPECT_DOUBLE_EQ(high.utilPct, 51);

    parameters.startupTransitionParams.lowLoadPowerW = 1;
    parameters.startupTransitionParams.lowLoadUtilPct = 5;
    const LowLoadThresholds low = sessionLowLoadThresholds(snapshot, parameters);
    EXPECT_DOUBLE_EQ(low.powerW, 11);
    EXPECT_DOUBLE_EQ(low.utilPct, 18);
    EXPECT_DOUBLE_EQ(sessionLowLoadThresholds(snapshot, std::nullopt).powerW, 15);
}

// Came off a heavy load: power and utilisation fell, the GPU idles.
struct Tail {
    // Two samples a quarter second apart, passed to the signal as the previous and the current
    // one.
    TelemetrySample before;
    TelemetrySample after;
};
Tail tailAfterHeavyLoad() {
    Tail tail{calm(), calm(0.25)};
    tail.before.totalPowerW = 60;
    tail.before.cpuUtilPct = 90;
    tail.after.totalPowerW = 9;
    tail.after.cpuUtilPct = 12;
    tail.after.gpuUtilPct = 5;
    // A clock of 0 does not count as a low GPU clock, so the signal for this pair has to come from
    // the fall in power and utilisation.
    tail.after.gpuFreqMHz = 0;
    return tail;
}

TEST(TailSettlingSignal, RisesAfterAHeavyLoadStopsAndStaysZeroWithoutEvidenceOfADrop) {
    Machine m;
    const Tail tail = tailAfterHeavyLoad();
    EXPECT_GT(instantTailSettlingSignal(m.view(), tail.after, tail.before, 0, 0), 0.5);
    EXPECT_EQ(instantTailSettlingSignal(m.view(), tail.after, std::nullopt, 0, 0), 0);

    // A calm machine that was calm before: only a held bias above 0.2 is evidence.
    TelemetrySample quiet = calm(0.25);
    // Below the 450 MHz limit, so the clock counts as settling. What is still missing is evidence
    // of an earlier load, which a held bias supplies only when it is strictly above 0.2.
    quiet.gpuFreqMHz = 400;
    EXPECT_EQ(instantTailSettlingSignal(m.view(), quiet, calm(), 0, 0.2), 0);
    // Settling by its low GPU clock alone, with ample headroom and a flat temperature.
    EXPECT_DOUBLE_EQ(instantTailSettlingSignal(m.view(), quiet, calm(), 0, 0.21), 0.7);
}

TEST(TailSettlingSignal, AGPUClockOfExactly450MHzIsSettlingAndZeroIsNot) {
    Machine m;
    TelemetrySample quiet = calm(0.25);
    quiet.gpuFreqMHz = 450;
    EXPECT_GT(instantTailSettlingSignal(m.view(), quiet, calm(), 0, 0.3), 0);
    // The held bias of 0.3 provides the evidence in both calls, so the clock alone decides. A
    // plain upper limit of 450 MHz would wrongly accept 0 as well.
    quiet.gpuFreqMHz = 0;
    EXPECT_EQ(instantTailSettlingSignal(m.view(), quiet, calm(), 0, 0.3), 0);
}

TEST(TailSettlingSignal, AClimbingTemperatureWeakensItUntilItVanishes) {
    Machine m;
    const Tail tail = tailAfterHeavyLoad();
    // Comparing against this reference instead of a fixed number keeps the check independent of
    // how strong the signal for this pair is. A slope of 0.09 must halve it and 0.18 must remove
    // it.
    const double calmSlope = instantTailSettlingSignal(m.view(), tail.after, tail.before, 0.05, 0);
    const double rising = instantTailSettlingSignal(m.view(), tail.after, tail.before, 0.09, 0);
    EXPECT_NEAR(rising, calmSlope * 0.5, 1e-12);
    EXPECT_EQ(instantTailSettlingSignal(m.view(), tail.after, tail.before, 0.18, 0), 0);
}

// Flat out right at the boundary with clocks at their baselines.
TelemetrySample flatOutAtTheBoundary() {
    TelemetrySample s = calm();
    s.cpuTempC = 90;
    s.cpuUtilPct = 100;
    s.gpuUtilPct = 100;
    s.totalPowerW = 40;
    s.pFreqMHz = 4000;
    s.gpuFreqMHz = 1398;
    return s;
}

TEST(ThermalDebtTarget, IsFullFlatOutAtTheBoundaryAndZeroWhenAnyGateIsShut) {
    Machine m;
    const TelemetrySample s = flatOutAtTheBoundary();
    // With everything at its fullest the target equals the cap of 0.24. The cooling case below
    // gives 0.24 * 0.8 = 0.192, so a falling temperature reduces the debt target without ending
    // it.
    EXPECT_DOUBLE_EQ(instantThermalDebtTarget(m.view(), s, 0.05, {}, 0, false), 0.24);
    // A falling temperature keeps a persistence of 0.8.
    EXPECT_DOUBLE_EQ(instantThermalDebtTarget(m.view(), s, -0.2, {}, 0, false), 0.24 * 0.8);

    // The fifth argument shuts the gate at 0.25 and still leaves it open at 0.24. In the two
    // checks after that, either flag on its own is enough to shut it.
    EXPECT_EQ(instantThermalDebtTarget(m.view(), s, 0.05, {}, 0.25, false), 0);
    EXPECT_GT(instantThermalDebtTarget(m.view(), s, 0.05, {}, 0.24, false), 0);
    EXPECT_EQ(instantThermalDebtTarget(m.view(), s, 0.05, {true, false, std::nullopt}, 0, false),
              0);
    EXPECT_EQ(instantThermalDebtTarget(m.view(), s, 0.05, {false, true, std::nullopt}, 0, false),
              0);

    TelemetrySample idle = s;
    idle.cpuUtilPct = 50;
    idle.gpuUtilPct = 50;
    EXPECT_EQ(instantThermalDebtTarget(m.view(), idle, 0.05, {}, 0, false), 0);

    // Clocks well below their references: the machine is throttling, not in debt.
    TelemetrySample drooping = s;
    // 3000 of 4000 MHz is 75 % and 1000 of 1398 MHz about 72 %. Both clocks are lowered, so
    // neither processor can keep the target above zero.
    drooping.pFreqMHz = 3000;
    drooping.gpuFreqMHz = 1000;
    EXPECT_EQ(instantThermalDebtTarget(m.view(), drooping, 0.05, {}, 0, false), 0);
}

TEST(ThermalDebtTarget, APublicConstraintCountsAsThermalProximityFarFromTheBoundary) {
    Machine m;
    TelemetrySample far = flatOutAtTheBoundary();
    far.cpuTempC = 74;  // 16 °C below: no proximity at all
    EXPECT_EQ(instantThermalDebtTarget(m.view(), far, 0.05, {}, 0, false), 0);
    // Differs from the call above only in the last argument. The constraint puts a floor under the
    // proximity instead of setting it to full, hence a range up to 0.24; the tiny tolerance
    // absorbs rounding in the product.
    const double constrained = instantThermalDebtTarget(m.view(), far, 0.05, {}, 0, true);
    EXPECT_GE(constrained, 0.24 * Defaults::publicConstraintThermalDebtFloor - 1e-12);
    EXPECT_LE(constrained, 0.24);
}

TEST(GrantDeficitSignal, FollowsTheDeficitOfABusyGPUThatAsksForHighStates) {
    TelemetrySample s = calm();
    s.gpuUtilPct = 90;
    ExperimentalTelemetryProbes probes;
    probes.gpuBoostRequestedAvgLevel = 9;
    probes.gpuGrantDeficitLevel = 2.0;
    s.experimentalProbes = probes;
    EXPECT_DOUBLE_EQ(instantGrantDeficitRecoveryHoldSignal(s), 1.0);

    // The deficit ramp runs from 0.35 to 2.0, a width of 1.65, so this value of 1.175 is its
    // midpoint and gives 0.5.
    s.experimentalProbes->gpuGrantDeficitLevel = 0.35 + 1.65 / 2;
    EXPECT_DOUBLE_EQ(instantGrantDeficitRecoveryHoldSignal(s), 0.5);
    // Utilisation scales the result by a second ramp, 0 at 55 % and 1 at 90 %. At 72.5 % that is
    // 17.5 / 35 = 0.5, and 0.5 * 0.5 gives 0.25.
    s.gpuUtilPct = 72.5;
    EXPECT_DOUBLE_EQ(instantGrantDeficitRecoveryHoldSignal(s), 0.25);

    // Thermal management evidence counts only beside a deficit.
    s.gpuUtilPct = 90;
    s.experimentalProbes->gpuCLTMConstrainedPct = 100;
    EXPECT_DOUBLE_EQ(instantGrantDeficitRecoveryHoldSignal(s), 0.5);
    s.experimentalProbes->gpuGrantDeficitLevel = 0.35;
    EXPECT_EQ(instantGrantDeficitRecoveryHoldSignal(s), 0);

    // From here each check breaks one condition after restoring the one before, so every zero has
    // a single cause: a requested level of 8.4, then a GPU at 55 %, then absent probes.
    s.experimentalProbes->gpuGrantDeficitLevel = 2;
    s.experimentalProbes->gpuBoostRequestedAvgLevel = 8.4;
    EXPECT_EQ(instantGrantDeficitRecoveryHoldSignal(s), 0);
    s.experimentalProbes->gpuBoostRequestedAvgLevel = 9;
    s.gpuUtilPct = 55;
    EXPECT_EQ(instantGrantDeficitRecoveryHoldSignal(s), 0);
    s.experimentalProbes.reset();
    s.gpuUtilPct = 90;
    EXPECT_EQ(instantGrantDeficitRecoveryHoldSignal(s), 0);
}

TEST(SessionLoadBiases, TheThermalDebtBuildsSlowlyNeverPassesItsCapAndPaysOffFaster) {
    Machine m;
    LoadBiasState state;
    TelemetrySample s = flatOutAtTheBoundary();
    // The rise uses a time constant of 45 s, so this first step adds only about 0.00027 of the
    // 0.24 target.
    updateSessionLoadBiases(state, m.view(), s, std::nullopt, 0.05, {}, false);
    // The first update has no earlier one: a 0.05 s step toward the target.
    EXPECT_DOUBLE_EQ(state.thermalDebtBoost, 0.24 * (1 - std::exp(-0.05 / 45)));

    for (int i = 1; i <= 2400; ++i) {
        // The timestamp has to advance, because the step length comes from it. 2400 steps of 0.25
        // s make 600 s, over 13 time constants, which leaves the boost well within 0.001 of its
        // target.
        s.timestamp = kT0 + Seconds(0.25 * i);
        updateSessionLoadBiases(state, m.view(), s, std::nullopt, 0.05, {}, false);
        ASSERT_LE(state.thermalDebtBoost, Defaults::sessionThermalDebtMaxBoost);
    }
    EXPECT_NEAR(state.thermalDebtBoost, 0.24, 1e-3);

    const double held = state.thermalDebtBoost;
    s.timestamp += Seconds(1);
    // 30 % on both processors shuts the load gate, so the target drops to 0 and the boost decays
    // with the shorter constant of 28 s. One second takes 0.24 to about 0.2316.
    s.cpuUtilPct = 30;
    s.gpuUtilPct = 30;
    const SessionLoadBiases paid =
        updateSessionLoadBiases(state, m.view(), s, std::nullopt, 0.05, {}, false);
    EXPECT_DOUBLE_EQ(paid.thermalDebtBoost, held * std::exp(-1.0 / 28));
}

TEST(SessionLoadBiases, TheTailAndGrantBiasesDecayAndFollowTheirSignals) {
    Machine m;
    LoadBiasState state;
    state.tailSettlingBias = 0.5;
    state.grantDeficitReleaseHoldBias = 0.4;
    // Setting the last update time makes this a real 2 s step instead of the 0.05 s default.
    // Neither signal is raised, as there is no previous sample and calm() sets no probes. The
    // biases fall to about 0.400 and 0.339.
    state.lastLoadBiasUpdateAt = kT0;
    const SessionLoadBiases decayed =
        updateSessionLoadBiases(state, m.view(), calm(2), std::nullopt, 0, {}, false);
    EXPECT_DOUBLE_EQ(decayed.tailSettlingBias, 0.5 * std::exp(-2.0 / 9));
    EXPECT_DOUBLE_EQ(decayed.grantDeficitReleaseHoldBias, 0.4 * std::exp(-2.0 / 12));

    const Tail tail = tailAfterHeavyLoad();
    LoadBiasState fresh;
    const SessionLoadBiases raised =
        updateSessionLoadBiases(fresh, m.view(), tail.after, tail.before, 0, {}, false);
    // The tail bias takes on the full signal in a single update, even the first, unlike the
    // thermal debt, which approaches its target gradually.
    EXPECT_DOUBLE_EQ(raised.tailSettlingBias,
                     instantTailSettlingSignal(m.view(), tail.after, tail.before, 0, 0));
}

TEST(SessionLoadBiases, TheTailSignalReadsTheBiasItIsToldIsHeld) {
    // A shadow controller asks with the live loop's bias, not its own.
    Machine m;
    // Calm before and after, so only a held bias above 0.2 can raise the signal. Both states store
    // 0.3, but the second call passes 0.0 as the held bias. Its signal stays at 0 and the stored
    // 0.3 merely decays to about 0.298, which shows that the argument affects the signal and not
    // the value being decayed.
    TelemetrySample quiet = calm(0.25);
    quiet.gpuFreqMHz = 400;
    LoadBiasState own;
    own.tailSettlingBias = 0.3;
    LoadBiasState asked = own;
    updateSessionLoadBiases(own, m.view(), quiet, calm(), 0, {}, false);
    updateSessionLoadBiases(asked, m.view(), quiet, calm(), 0, {}, false, 0.0);
    EXPECT_GT(own.tailSettlingBias, asked.tailSettlingBias);
    EXPECT_DOUBLE_EQ(asked.tailSettlingBias, 0.3 * std::exp(-0.05 / 9));
}

TEST(LoadBiasState, ResettingTheLoadBiasesLeavesTheBurstAlone) {
    LoadBiasState state;
    state.burstRiskBoost = 0.2;
    state.burstBoostActive = true;
    state.lastBurstUpdateAt = kT0;
    state.thermalDebtBoost = 0.1;
    state.tailSettlingBias = 0.3;
    state.grantDeficitReleaseHoldBias = 0.4;
    state.lastLoadBiasUpdateAt = kT0;
    state.resetLoadBiases();
    EXPECT_DOUBLE_EQ(state.burstRiskBoost, 0.2);
    EXPECT_TRUE(state.burstBoostActive);
    EXPECT_EQ(state.lastBurstUpdateAt, kT0);
    EXPECT_EQ(state.thermalDebtBoost, 0);
    EXPECT_EQ(state.tailSettlingBias, 0);
    EXPECT_EQ(state.grantDeficitReleaseHoldBias, 0);
    // The time must be cleared along with the values. Otherwise the next update would measure its
    // step from before the reset instead of taking the 0.05 s first step, and a long gap would let
    // the thermal debt jump.
    EXPECT_FALSE(state.lastLoadBiasUpdateAt);
}

}  // namespace
}  // namespace ordax
