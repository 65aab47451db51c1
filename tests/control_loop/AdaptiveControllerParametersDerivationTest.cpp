/*
 * Checks how a full parameter record is derived from the window of recent samples, the learnt
 * models and the parameters already held. The fixture owns that state: a test fills the window or
 * overwrites a model, calls derive() and compares the result with numbers worked out by hand. A
 * derivation sees the state as it stands at the call, so sources can be added one after another.
 * Writing a result back into the held parameters feeds it to the next derivation.
 */
#include "control_loop/AdaptiveControllerParametersDerivation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "control_loop/EstimatorFixtures.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using test::at;
using test::calmSample;

struct ParametersFixture : ::testing::Test, test::LearntState {
    // A second name for the inherited parameters, not a copy: what is written here reaches the
    // next derivation through inputs().
    std::optional<AdaptiveControllerParameters>& held = parameters;

    ParametersFixture() { normalizers = someNormalizers(); }

    // Expected values below are worked from these scales: 0.2 and 0.6 give the boost shares, 0.6
    // and 20 the anticipatory multiplier, and 10 keeps cold samples free of headroom risk.
    // Changing one means working those out again.
    static AdaptiveNormalizerState someNormalizers() {
        AdaptiveNormalizerState n;
        n.tempHeadroomScale = 10;
        n.tempSlopeScale = 0.2;
        n.powerScale = 20;
        n.powerRampScale = 0.6;
        n.gpuFreqRampScale = 100;
        n.utilScale = 50;
        return n;
    }

    // The current sample is passed beside the window and not added to it, so it does not count
    // towards the two entries a derivation needs.
    std::optional<AdaptiveControllerParameters> derive() const {
        return buildAdaptiveControllerParameters(inputs(), calmSample(1000));
    }

    // A working machine: power, load and fan speed rise and fall over the window.
    void fillWithLoad(std::size_t count) {
        // A sawtooth of 20 samples, or 5 s: phase climbs from 0 to 0.95 and falls back to 0. The
        // first fan so rises from 1500 to 3400 RPM in steps of 100, staying above the second fan's
        // constant 1400.
        for (std::size_t i = 0; i < count; ++i) {
            TelemetrySample s = calmSample(static_cast<double>(i) * 0.25);
            const double phase = static_cast<double>(i % 20) / 20;
            s.cpuTempC = 60 + 20 * phase;
            s.totalPowerW = 10 + 40 * phase;
            s.cpuUtilPct = 20 + 70 * phase;
            s.fanActualRPM = {1500 + 2000 * phase, 1400};
            add(s);
        }
    }

    static std::set<std::string> keys(const AdaptiveControllerParameters& params) {
        std::set<std::string> result;
        for (const auto& [name, value] : params.riskFeatureWeights) {
            result.insert(name);
        }
        return result;
    }
};

// The constructor has already set the normalisers, so the first refusal is due to the single entry
// alone; resetting them with two entries in place isolates the other condition.
TEST_F(ParametersFixture, NeedsTwoEntriesAndNormalisers) {
    add(calmSample(0));
    EXPECT_FALSE(derive());
    add(calmSample(0.25));
    EXPECT_TRUE(derive());
    normalizers.reset();
    EXPECT_FALSE(derive());
}

TEST_F(ParametersFixture, DerivedRecordCarriesItsSourceAndTheLearntSettings) {
    fillWithLoad(200);
    const auto fresh = derive();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->source, "runtime_context_derived_v2");
    EXPECT_EQ(fresh->strictGPUClockFloorRatio, 0);
    EXPECT_EQ(fresh->lowLoadRampDownMultiplier, 2.0);
    EXPECT_EQ(fresh->fanCurveKnots, Defaults::defaultAdaptiveModel().fanCurveKnots);

    // Seeded settings survive every later derivation; the seeded curve does not.
    held = *fresh;
    held->strictGPUClockFloorRatio = 0.82;
    held->lowLoadRampDownMultiplier = 3.0;
    held->fanCurveKnots = {{0, 0.5}, {1, 0.6}};
    // Every round derives from the result of the round before, so a setting lasts only if each new
    // record carries it; a lost one would show its fresh value, 0 or 2.0.
    for (int tick = 0; tick < 3; ++tick) {
        held = derive();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->strictGPUClockFloorRatio, 0.82);
        EXPECT_EQ(held->lowLoadRampDownMultiplier, 3.0);
        EXPECT_EQ(held->fanCurveKnots, Defaults::defaultAdaptiveModel().fanCurveKnots);
    }
}

TEST_F(ParametersFixture, RiskWeightsHaveFiveKeysWithoutAnAdaptiveModelAndThirteenWithOne) {
    fillWithLoad(100);
    const auto plain = derive();
    EXPECT_EQ(keys(*plain), (std::set<std::string>{"headroomWeight", "slopeWeight", "droopWeight",
                                                   "utilWeight", "burstActivationRisk"}));
    EXPECT_EQ(plain->riskFeatureWeights.at("headroomWeight"), model.riskWeights.headroom);
    EXPECT_EQ(plain->riskFeatureWeights.at("utilWeight"), model.riskWeights.utilization);

    adaptiveModel = Defaults::defaultAdaptiveModel();
    adaptiveModel->fanCurveKnots = {{0, 0.3}, {1, 0.8}};
    const auto adaptive = derive();
    EXPECT_EQ(keys(*adaptive),
              (std::set<std::string>{"hotTempWeight", "tempSlopeWeight", "totalPowerWeight",
                                     "powerRampWeight", "cpuUtilWeight", "gpuUtilWeight",
                                     "pFreqDropWeight", "gpuFreqDropWeight", "gpuFreqRampWeight",
                                     "thermalBoostWeight", "burstBoostWeight", "startupBoostWeight",
                                     "burstActivationRisk"}));
    EXPECT_EQ(adaptive->riskFeatureWeights.at("powerRampWeight"), adaptiveModel->powerRampWeight);
    // Slope scale 0.2 and power-ramp scale 0.6 share the ramp between them.
    EXPECT_DOUBLE_EQ(adaptive->riskFeatureWeights.at("thermalBoostWeight"), 0.25);
    // 0.6 / (0.2 + 0.6); the slope's share is 0.2 / 0.8, so the two add up to 1.
    EXPECT_DOUBLE_EQ(adaptive->riskFeatureWeights.at("burstBoostWeight"), 0.75);
    EXPECT_EQ(adaptive->fanCurveKnots, adaptiveModel->fanCurveKnots);
    EXPECT_EQ(adaptive->horizonSeconds, adaptiveModel->horizonSeconds);
}

TEST_F(ParametersFixture, ThresholdsAreOrderedRiskQuantilesOfTheWindow) {
    fillWithLoad(300);
    const auto params = derive();
    const StartupTransitionParams& t = params->startupTransitionParams;
    // Equality is allowed along this chain because quantiles of one series can land on the same
    // value; in the last test they all coincide.
    EXPECT_LE(t.steadyToObserveRisk, t.observeToAnticipatoryRisk);
    EXPECT_LE(t.observeToAnticipatoryRisk, t.steadyToAnticipatoryRisk);
    EXPECT_LE(t.steadyToAnticipatoryRisk, params->warningThreshold);
    EXPECT_LE(params->warningThreshold, t.anticipatoryToSteadyRisk);
    EXPECT_LE(t.lowLoadPowerW, t.observeToAnticipatoryPowerW);
    EXPECT_GT(t.lowLoadUtilPct, 0);
    // 1 + 0.6 / max(20, 1)
    EXPECT_DOUBLE_EQ(t.anticipatoryMaxSecondsMultiplier, 1.03);
    // Fans move, so the bands and the rates come from real steps.
    EXPECT_GT(params->hysteresisParams.quietBandRPM, 1);
    // 4 is what flat fans give in the next test, so a larger rate shows that the window's own fan
    // steps were used.
    EXPECT_GT(params->rampParams.quietUpPerSecond, 4);
    EXPECT_GE(params->rampParams.performanceUpPerSecond, params->rampParams.quietUpPerSecond);
    EXPECT_GE(params->rampParams.performanceDownPerSecond, params->rampParams.quietDownPerSecond);
    EXPECT_GT(params->hysteresisParams.burstBandScale, 0);
    EXPECT_LE(params->hysteresisParams.burstBandScale, 1);
}

TEST_F(ParametersFixture, FlatFansGiveOneStepPerMeanTick) {
    const std::size_t n = 10;
    for (std::size_t i = 0; i < n; ++i) {
        add(calmSample(static_cast<double>(i) * 0.25));
    }
    const auto params = derive();
    ASSERT_TRUE(params);
    // No step is positive: step10 = 1 RPM and step35 = 6000 / 10.
    EXPECT_EQ(params->hysteresisParams.quietBandRPM, 600);
    EXPECT_EQ(params->hysteresisParams.performanceBandRPM, 600);
    EXPECT_EQ(params->hysteresisParams.burstBandScale, 0);
    // The fallback step of 1 RPM over the mean tick of 0.25 s makes 4 RPM per second, in both
    // directions.
    EXPECT_DOUBLE_EQ(params->rampParams.quietUpPerSecond, 4);
    EXPECT_DOUBLE_EQ(params->rampParams.quietDownPerSecond, 4);
    EXPECT_DOUBLE_EQ(params->rampParams.performanceUpPerSecond, 4);
    EXPECT_DOUBLE_EQ(params->rampParams.performanceDownPerSecond, 4);
}

TEST_F(ParametersFixture, WithoutFanReadingsTheSampleMaximumIsTheReference) {
    TelemetrySample s = calmSample(0);
    s.fanActualRPM.clear();
    s.fanMaxRPM.clear();
    add(s);
    s.timestamp = at(0.25);
    add(s);
    TelemetrySample current = s;
    // Set after both entries were added without fan values, so the 5000 can reach the result
    // through the current sample alone.
    current.fanMaxRPM = {5000};
    const auto params = buildAdaptiveControllerParameters(inputs(), current);
    // step35 = max(5000 / 2 entries, 1).
    EXPECT_EQ(params->hysteresisParams.quietBandRPM, 2500);
}

TEST_F(ParametersFixture, HorizonIsTheFanLagOrTheMeanTickWithNothingLearnt) {
    model.fanResponseLagMs = 3000;
    for (int i = 0; i < 5; ++i) {
        add(calmSample(i * 0.3));
    }
    EXPECT_DOUBLE_EQ(derive()->horizonSeconds, 3);
    // 0.01 s is shorter than the 0.3 s tick, so the tick wins; the 3 s lag above was longer and
    // won itself.
    model.fanResponseLagMs = 10;
    // Sample times carry about 0.1 µs of rounding at today's dates.
    EXPECT_NEAR(derive()->horizonSeconds, 0.3, 1e-6);
    held = AdaptiveControllerParameters{};
    held->horizonSeconds = 4.5;
    EXPECT_EQ(derive()->horizonSeconds, 4.5);
}

TEST_F(ParametersFixture, WithoutPositiveRiskTheWarningFallsBackInOrder) {
    // Cold, idle and powerless: every proxy risk is 0 against a 10 °C headroom scale.
    for (int i = 0; i < 4; ++i) {
        // Headroom to the 90 °C boundary is 50 °C, and 1 - 50 / 10 = -4 is clamped to 0. Constant
        // temperatures leave no slope either.
        TelemetrySample s = calmSample(i * 0.25);
        s.cpuTempC = 40;
        s.gpuTempC = 40;
        s.totalPowerW = 0;
        s.cpuUtilPct = 0;
        s.gpuUtilPct = 0;
        add(s);
    }
    riskEMA = 1.7;
    // Derives again at each call, so it sees the sources set so far. Without a positive risk there
    // is nothing to spread the thresholds, and all six values fall on the one fallback.
    const auto check = [&](double expected, const char* name) {
        const auto params = derive();
        const StartupTransitionParams& t = params->startupTransitionParams;
        EXPECT_DOUBLE_EQ(params->warningThreshold, expected) << name;
        EXPECT_DOUBLE_EQ(t.observeToAnticipatoryRisk, expected) << name;
        EXPECT_DOUBLE_EQ(t.anticipatoryToSteadyRisk, expected) << name;
        EXPECT_DOUBLE_EQ(t.steadyToObserveRisk, expected) << name;
        EXPECT_DOUBLE_EQ(t.steadyToAnticipatoryRisk, expected) << name;
        EXPECT_DOUBLE_EQ(params->riskFeatureWeights.at("burstActivationRisk"), expected) << name;
    };
    check(1, "the smoothed risk, clamped");
    // Sources are added from weakest to strongest and the earlier ones stay set, so 0.44 has to
    // win over the smoothed risk and 0.56 over both.
    held = AdaptiveControllerParameters{};
    held->warningThreshold = 0.44;
    check(0.44, "the held parameters'");
    adaptiveModel = Defaults::defaultAdaptiveModel();
    check(0.56, "the adaptive model's");
}

}  // namespace
}  // namespace ordax
