/*
 * Checks how the control policy turns a PolicyContext into a risk score between 0 and 1, and how
 * the parts of that score are computed. Builder functions produce a resting, featured, bursting or
 * collapsing context; a test changes the few fields it cares about and compares riskBreakdown or a
 * single component function with a hand-worked number. Contexts are built anew inside each test,
 * so no state passes between tests. The expected values assume a throttle boundary of 90 °C
 * wherever a test sets none, and many sums also rely on the unnamed components being zero at rest.
 * The last tests sweep unusable numbers through the inputs and try a default-built context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "policy/ControlPolicy.hpp"

namespace ordax {
namespace {

using namespace ControlPolicy;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A fixed instant keeps sample ages independent of the wall clock; earlier samples are placed
// relative to it.
const Date kNow = dateFromReferenceSeconds(787000000.0);

// A machine at rest: nothing loaded, clocks at the model's baselines, no learnt
// state beyond the default model, so each test turns on only what it looks at.
PolicyContext restingContext(ControlMode mode = ControlMode::performance) {
    PolicyContext context;
    context.sample.timestamp = kNow;
    // A clock under its baseline counts as droop, so both start exactly on it. Tests that want
    // droop lower the clock: 3000 against a baseline of 4000 gives 0.25.
    context.sample.pFreqMHz = context.model.baselinePFreqMHz;
    context.sample.gpuFreqMHz = context.model.baselineGPUFreqMHz;
    context.mode = mode;
    context.fans = {FanLimits{0, 1200, 6000, 1200, 1200, false}};
    return context;
}

// Round scales keep the features easy to work out by hand: 25 W over 50 is 0.5, and 12 W/s over 40
// is 0.3. The sample count of 8 is the smallest that is accepted, since 7 makes the policy fall
// back to instantaneous scales.
AdaptiveNormalizerState learntNormalizers() {
    return AdaptiveNormalizerState{
        .tempHeadroomScale = 10,
        .tempSlopeScale = 1,
        .powerScale = 50,
        .powerRampScale = 40,
        .gpuFreqRampScale = 400,
        .utilScale = 50,
        .updatedAt = kNow,
        .sampleCount = 8,
    };
}

// Only the weights passed in are present in the map, and that matters: an absent key selects a
// default, whereas a key set to 0 switches its term off. The horizon of 6 s also takes effect and
// changes the instantaneous scales unless learnt normalizers are set.
AdaptiveControllerParameters parametersWithWeights(std::map<std::string, double> weights) {
    AdaptiveControllerParameters params;
    params.warningThreshold = 0.56;
    params.horizonSeconds = 6;
    params.lowLoadRampDownMultiplier = 2;
    params.riskFeatureWeights = std::move(weights);
    params.source = "runtime_context_derived_v2";
    return params;
}

// Starts from the default model, so the 6 s horizon stays usable while the weights vanish. Tests
// then raise one weight to see one feature on its own.
AdaptiveLeadModel zeroWeightModel() {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    // The loop goes through addresses so that the assignment reaches the model's fields and not
    // copies. A weight left out of this list would keep its default and blur the tests that
    // isolate a single feature.
    for (double* w : {&model.hotTempWeight, &model.tempSlopeWeight, &model.totalPowerWeight,
                      &model.powerRampWeight, &model.cpuUtilWeight, &model.gpuUtilWeight,
                      &model.pFreqDropWeight, &model.gpuFreqDropWeight, &model.gpuFreqRampWeight}) {
        *w = 0;
    }
    return model;
}

// At rest no other component is above zero, so the boost is the whole score. On this path, without
// an adaptive model, it is added at full weight; fair pressure gives exactly 1/9.
TEST(RiskBreakdown, ThermalPressureAloneGivesItsBoost) {
    const std::pair<ThermalPressureLevel, double> cases[] = {
        {ThermalPressureLevel::nominal, 0.0},
        {ThermalPressureLevel::fair, 1.0 / 9.0},
        {ThermalPressureLevel::serious, 5.0 / 9.0},
        {ThermalPressureLevel::critical, 8.0 / 9.0},
    };
    for (const auto& [level, expected] : cases) {
        PolicyContext context = restingContext();
        context.sample.thermalState = level;
        const RiskBreakdown breakdown = riskBreakdown(context);
        EXPECT_EQ(breakdown.score, expected) << toString(level);
        // The short form has to agree with the score in the full breakdown.
        EXPECT_EQ(riskScore(context), expected) << toString(level);
        EXPECT_EQ(breakdown.riskComponents.at("thermalBoost"), expected);
        EXPECT_EQ(breakdown.headroomComponent, 0.0);
    }
}

// The keys are copied into ordered sets and compared whole, so a missing, renamed or additional
// key fails, even when its value is zero.
TEST(RiskBreakdown, ReportsTheFixedKeySets) {
    const RiskBreakdown breakdown = riskBreakdown(restingContext());
    std::set<std::string> components;
    for (const auto& [key, _] : breakdown.riskComponents) {
        components.insert(key);
    }
    EXPECT_EQ(components,
              (std::set<std::string>{"headroom", "slope", "droop", "utilization", "burst",
                                     "softCap", "thermalDebt", "tailSettling", "systemConstraint",
                                     "grantDeficit", "thermalBoost"}));
    std::set<std::string> scales;
    for (const auto& [key, _] : breakdown.normalizersUsed) {
        scales.insert(key);
    }
    EXPECT_EQ(scales,
              (std::set<std::string>{"temp_headroom_scale", "temp_slope_scale", "power_scale",
                                     "power_ramp_scale", "gpu_freq_ramp_scale", "util_scale"}));
}

TEST(RiskBreakdown, LearntNormalizersNeedEightSamples) {
    PolicyContext context = restingContext();
    // 10 °C under the 90 °C boundary equals one full headroom scale, so the headroom component is
    // just zero here.
    context.sample.cpuTempC = 80;
    context.adaptiveNormalizerState = learntNormalizers();
    RiskBreakdown used = riskBreakdown(context);
    EXPECT_TRUE(used.fallbackFlags.empty());
    EXPECT_EQ(used.normalizersUsed.at("temp_headroom_scale"), 10);
    EXPECT_EQ(used.normalizersUsed.at("util_scale"), 50);
    EXPECT_DOUBLE_EQ(used.headroomComponent, 0.0);  // 1 - (90 - 80) / 10

    // One sample short of the limit is enough to discard all the learnt scales together and raise
    // the fallback flag.
    context.adaptiveNormalizerState->sampleCount = 7;
    RiskBreakdown replaced = riskBreakdown(context);
    EXPECT_EQ(replaced.fallbackFlags, std::vector<std::string>{"normalizer_fallback"});
    // |90 - 80| + 0 slope: the instantaneous headroom scale.
    EXPECT_EQ(replaced.normalizersUsed.at("temp_headroom_scale"), 10);
    // This line tells the two sources apart. Both give 10 for headroom, but the learnt utilisation
    // scale is 50, while an idle machine without usable learning gets 1, which also keeps the
    // divisor away from zero.
    EXPECT_EQ(replaced.normalizersUsed.at("util_scale"), 1);
    EXPECT_EQ(replaced.normalizersUsed.at("power_scale"), 1);
}

// Without learnt normalizers the scales come from the current sample and a horizon. The headroom
// scale is the gap to the boundary plus slope times horizon, and the slope scale is that sum
// divided by the horizon. The source of the horizon changes step by step on the same context, so
// the order of the blocks matters.
TEST(RiskBreakdown, InstantaneousScalesFollowTheHorizon) {
    PolicyContext context = restingContext();
    context.sample.cpuTempC = 80;
    context.sample.totalPowerW = 30;
    context.sample.gpuFreqMHz = 900;
    context.tempSlopeCps = 0.5;

    // No parameters, no model: the fan lag, but never less than a second.
    context.model.fanResponseLagMs = 400;
    RiskBreakdown b = riskBreakdown(context);
    EXPECT_EQ(b.normalizersUsed.at("temp_headroom_scale"), 10.5);  // 10 + 0.5 x 1.0
    EXPECT_EQ(b.normalizersUsed.at("temp_slope_scale"), 10.5);
    // No previous sample: no ramps, so the scales are the levels over the horizon.
    EXPECT_EQ(b.normalizersUsed.at("power_ramp_scale"), 30);
    EXPECT_EQ(b.normalizersUsed.at("gpu_freq_ramp_scale"), 900);
    // Burst needs an earlier sample to measure a rise against, and none has been set yet.
    EXPECT_EQ(b.burstComponent, 0);
    EXPECT_EQ(b.tailSuppressionComponent, 0);

    // The adaptive model's horizon comes next, the parameters' first.
    context.adaptiveModel = Defaults::defaultAdaptiveModel();  // 6 s
    // With 6 s: 10 + 0.5 x 6 = 13 for headroom, 13 / 6 for slope, 30 W / 6 = 5 for power and 900
    // MHz / 6 = 150 for the GPU clock.
    b = riskBreakdown(context);
    EXPECT_EQ(b.normalizersUsed.at("temp_headroom_scale"), 13);
    EXPECT_EQ(b.normalizersUsed.at("temp_slope_scale"), 13.0 / 6.0);
    EXPECT_EQ(b.normalizersUsed.at("power_ramp_scale"), 5);
    EXPECT_EQ(b.normalizersUsed.at("gpu_freq_ramp_scale"), 150);

    context.adaptiveControllerParameters = parametersWithWeights({});
    // A horizon below one second is used as it stands to predict the headroom, 10 + 0.5 x 0.5 =
    // 10.25, but counts as one second when dividing. That is why the slope scale is also 10.25 and
    // the power and clock scales equal the plain levels.
    context.adaptiveControllerParameters->horizonSeconds = 0.5;
    b = riskBreakdown(context);
    EXPECT_EQ(b.normalizersUsed.at("temp_headroom_scale"), 10.25);
    EXPECT_EQ(b.normalizersUsed.at("temp_slope_scale"), 10.25);
    EXPECT_EQ(b.normalizersUsed.at("power_ramp_scale"), 30);
    EXPECT_EQ(b.normalizersUsed.at("gpu_freq_ramp_scale"), 900);

    // A previous sample adds its ramp: 20 W in 0.25 s is 80 W/s.
    context.previousSample = context.sample;
    // The copied sample keeps the same timestamp, so the two timestamps give no elapsed time; the
    // expected 80 shows that 0.25 s is used in that case. It also shows that the ramp is not
    // summed with the 30 from the level, which would give 110.
    context.previousSample->totalPowerW = 10;
    b = riskBreakdown(context);
    EXPECT_EQ(b.normalizersUsed.at("power_ramp_scale"), 80);
}

// The hot temperature is the higher of CPU and GPU. A negative slope is reported unchanged in
// slopeCps but is treated as zero in the prediction and in the slope component, so cooling never
// makes the predicted temperature lower than the measured one.
TEST(RiskBreakdown, FallingTemperatureAddsNoSlope) {
    PolicyContext context = restingContext();
    context.sample.cpuTempC = 84;
    context.sample.gpuTempC = 86;
    context.tempSlopeCps = -0.3;
    const RiskBreakdown b = riskBreakdown(context);
    EXPECT_EQ(b.hotTemp, 86);
    EXPECT_EQ(b.predTemp5s, 86);
    EXPECT_EQ(b.riskComponents.at("slope"), 0);
    EXPECT_EQ(b.slopeCps, -0.3);

    context.tempSlopeCps = 0.4;
    // 86 + 0.4 x 5 s = 88.
    EXPECT_EQ(riskBreakdown(context).predTemp5s, 88);
}

// Without an adaptive model the path is a fixed weighted sum: 0.4 headroom, 0.25 slope, 0.2 droop
// and 0.15 utilisation. The sample gives 0.16 + 0.1 + 0.05 + 0.105 = 0.415, well under the upper
// bound of 1, so clamping cannot hide a wrong weight.
TEST(RiskBreakdown, LearnedWeightsCombineTheFourComponents) {
    PolicyContext context = restingContext();
    context.adaptiveNormalizerState = learntNormalizers();
    context.sample.cpuTempC = 82;    // predicted 84: headroom 1 - 6/10 = 0.4
    context.tempSlopeCps = 0.4;      // slope 0.4 / 1
    context.sample.cpuUtilPct = 70;  // full CPU load ramp; utilization 0.7
    context.sample.pFreqMHz = 3000;  // a quarter below 4000
    context.sample.gpuFreqMHz = 1300;
    const RiskBreakdown b = riskBreakdown(context);
    EXPECT_DOUBLE_EQ(b.headroomComponent, 0.4);
    EXPECT_DOUBLE_EQ(b.riskComponents.at("slope"), 0.4);
    EXPECT_DOUBLE_EQ(b.droopComponent, 0.25);
    EXPECT_DOUBLE_EQ(b.utilizationComponent, 0.7);
    const double base = 0.4 * 0.4 + 0.25 * 0.4 + 0.2 * 0.25 + 0.15 * 0.7;
    EXPECT_DOUBLE_EQ(b.adaptivePathContribution, base);
    // Equality with the path also shows that no other component adds to the score for this sample.
    EXPECT_DOUBLE_EQ(b.score, base);
}

// When the system holds the GPU back, its high utilisation says less about real load and is scaled
// down by the constraint's severity. With severity 0.6 the factor would be 0.25, which the floor
// raises to 0.35, so 0.8 becomes 0.28. A missing limit leaves the load untouched, and the
// constraint component stays 0.6 in each case.
TEST(RiskBreakdown, HeldBackGPUCountsLessAsLoad) {
    struct Case {
        std::optional<double> graphicsLimitPct;
        double expectedUtilization;
    };
    const Case cases[] = {
        {std::nullopt, 0.8},
        {99.5, 0.8},         // not below 99.5: unadjusted
        {99.4, 0.8 * 0.35},  // 1 - 1.25 x 0.6 is under the floor
    };
    for (const auto& c : cases) {
        PolicyContext context = restingContext();
        context.sample.gpuUtilPct = 80;
        context.sample.systemThermalWarning = SystemThermalWarningLevel::warning;  // severity 0.6
        context.sample.graphicsPerformanceLimitPct = c.graphicsLimitPct;
        const RiskBreakdown b = riskBreakdown(context);
        EXPECT_DOUBLE_EQ(b.utilizationComponent, c.expectedUtilization);
        EXPECT_DOUBLE_EQ(b.systemConstraintComponent, 0.6);
    }
}

// The thermal debt is held between 0 and 0.24, with NaN counting as 0 and infinity as the cap. A
// burst boost of 1.7 brings the score to 1, and a negative one adds nothing. The two add up, 0.2 +
// 0.3 = 0.5. A tail bias of 5 leaves the score at 0, because there is no weighted path at rest for
// it to reduce.
TEST(RiskBreakdown, ExternalBiasesAreBounded) {
    struct Case {
        double thermalDebt;
        double burstBoost;
        double tailBias;
        double expectedScore;
    };
    const Case cases[] = {
        {0.5, 0, 0, 0.24}, {0.1, 0, 0, 0.1}, {-1, 0, 0, 0},  {kNaN, 0, 0, 0},    {kInf, 0, 0, 0.24},
        {0, -0.2, 0, 0},   {0, 0.3, 0, 0.3}, {0, 1.7, 0, 1}, {0.2, 0.3, 0, 0.5}, {0, 0, 5, 0},
    };
    for (const auto& c : cases) {
        PolicyContext context = restingContext();
        context.externalThermalDebtBoost = c.thermalDebt;
        context.externalBurstBoost = c.burstBoost;
        context.externalTailSettlingBias = c.tailBias;
        const RiskBreakdown b = riskBreakdown(context);
        EXPECT_DOUBLE_EQ(b.score, c.expectedScore)
            << c.thermalDebt << " " << c.burstBoost << " " << c.tailBias;
        EXPECT_LE(b.thermalDebtComponent, Defaults::sessionThermalDebtMaxBoost);
        EXPECT_LE(b.tailSuppressionComponent, 1);
    }
}

// The weighted path is multiplied by 1 - 0.65 x settling. A bias of 0.5 gives 0.15 x 0.675 =
// 0.10125, and a full bias gives 0.0525, so settling damps the path but cannot remove it.
TEST(RiskBreakdown, TailSettlingAttenuatesTheWeightedPath) {
    PolicyContext context = restingContext();
    context.sample.cpuUtilPct = 100;         // utilization 1: base 0.15
    context.externalTailSettlingBias = 0.5;  // factor 1 - 0.325
    EXPECT_DOUBLE_EQ(riskBreakdown(context).adaptivePathContribution, 0.15 * 0.675);
    context.externalTailSettlingBias = 1;  // floored at 0.35
    EXPECT_DOUBLE_EQ(riskBreakdown(context).adaptivePathContribution, 0.15 * 0.35);
}

TEST(RiskBreakdown, StartupBoostOnlyWhileAnticipatoryWithAWeight) {
    PolicyContext context = restingContext();
    // Learnt scales keep headroom and slope fixed when parameters are added further down.
    // Otherwise the parameters' horizon would alter the instantaneous scales and the baseline
    // score would no longer apply.
    context.adaptiveNormalizerState = learntNormalizers();
    context.sample.cpuTempC = 82;
    context.tempSlopeCps = 0.4;  // headroom 0.4, slope 0.4
    // Taken before the startup state is set, so it holds the score without any boost: 0.4 x 0.4 +
    // 0.25 x 0.4 = 0.26.
    const double learnedPath = riskBreakdown(context).score;

    context.startupState = StartupControlState::anticipatory;
    // Without a weight the model's utilisation weight (0.15) stands in.
    EXPECT_DOUBLE_EQ(riskBreakdown(context).score, learnedPath + 0.15 * 0.8);
    // The boost multiplies headroom plus slope, 0.4 + 0.4 = 0.8, so a weight of 0.5 lifts the
    // score from 0.26 to 0.66.
    context.adaptiveControllerParameters = parametersWithWeights({{"startupBoostWeight", 0.5}});
    EXPECT_DOUBLE_EQ(riskBreakdown(context).score, learnedPath + 0.5 * 0.8);
    context.adaptiveControllerParameters = parametersWithWeights({{"startupBoostWeight", 0.0}});
    EXPECT_DOUBLE_EQ(riskBreakdown(context).score, learnedPath);
    context.adaptiveControllerParameters = parametersWithWeights({{"startupBoostWeight", 0.5}});
    // The weight is still present here; the steady state alone removes the boost.
    context.startupState = StartupControlState::steady;
    EXPECT_DOUBLE_EQ(riskBreakdown(context).score, learnedPath);
}

// Sets the two probe values that the grant deficit depends on: how high a GPU boost level was
// requested, and how far the grant fell short.
ExperimentalTelemetryProbes grantProbes(double requested, double deficitLevel) {
    ExperimentalTelemetryProbes probes;
    probes.gpuBoostRequestedAvgLevel = requested;
    probes.gpuGrantDeficitLevel = deficitLevel;
    return probes;
}

// The component stays at 1 throughout and only its weight changes. The default weight gives 0.15 +
// 0.24 = 0.39, and a named weight of 0.5 gives 0.65.
TEST(RiskBreakdown, GrantDeficitIsWeightedByTheParametersOrTheDefaultBoost) {
    PolicyContext context = restingContext();
    context.sample.gpuUtilPct = 100;
    context.sample.experimentalProbes = grantProbes(9, 2.5);
    // The sums below assume a component of exactly 1, so the test stops here if that does not
    // hold.
    ASSERT_EQ(riskBreakdown(context).grantDeficitComponent, 1);
    // GPU load 1 x the model's utilisation weight adds to the weighted path.
    const double withoutGrant = 0.15;
    EXPECT_DOUBLE_EQ(riskBreakdown(context).score, withoutGrant + 0.24);
    context.adaptiveControllerParameters = parametersWithWeights({{"grantDeficitWeight", 0.5}});
    EXPECT_DOUBLE_EQ(riskBreakdown(context).score, withoutGrant + 0.5);
    // 0.15 + 3 would exceed the range, so the score is clamped to 1. The reported component is the
    // value before weighting and does not grow with the weight.
    context.adaptiveControllerParameters = parametersWithWeights({{"grantDeficitWeight", 3}});
    EXPECT_DOUBLE_EQ(riskBreakdown(context).score, 1);
    EXPECT_EQ(riskBreakdown(context).riskComponents.at("grantDeficit"), 1);
}

// A context in which each of the nine features of the adaptive path has its own
// value, so a weight paired with the wrong feature shows.
PolicyContext featureContext() {
    PolicyContext context = restingContext();
    context.adaptiveNormalizerState = learntNormalizers();
    // Power and GPU clock both rise in this context, which could register as a burst. A zero burst
    // weight keeps that out of the score, so the score can be compared with a single feature.
    context.adaptiveControllerParameters = parametersWithWeights({{"burstBoostWeight", 0}});
    TelemetrySample& s = context.sample;
    s.cpuTempC = 80;
    // Kept below the CPU temperature, so the hot temperature is 80.
    s.gpuTempC = 70;
    s.totalPowerW = 25;
    s.cpuUtilPct = 65;
    s.gpuUtilPct = 45;
    s.pFreqMHz = 3000;
    s.gpuFreqMHz = 1040;
    // Copied from the current sample, so only the power and GPU clock changed below produce a
    // ramp; utilisation and the P clock stay level.
    TelemetrySample previous = s;
    previous.timestamp = kNow - Seconds(0.25);
    previous.totalPowerW = 22;
    previous.gpuFreqMHz = 1000;
    context.previousSample = previous;
    context.tempSlopeCps = 0.2;
    return context;
}

// With one nonzero weight the weighted average reduces to that single feature. Each row therefore
// names a weight through a pointer to member and gives the feature it must pick up; as the nine
// values differ, a swapped pair fails under its own name.
TEST(RiskBreakdown, AdaptiveModelPairsEachWeightWithItsFeature) {
    struct Case {
        double AdaptiveLeadModel::*weight;
        const char* name;
        double feature;
    };
    const Case cases[] = {
        // 1 - (90 - (80 + 0.2 x (6 + 1.5))) / 10
        {&AdaptiveLeadModel::hotTempWeight, "hot", 0.15},
        {&AdaptiveLeadModel::tempSlopeWeight, "slope", 0.2},
        {&AdaptiveLeadModel::totalPowerWeight, "power", 0.5},      // 25 / 50
        {&AdaptiveLeadModel::powerRampWeight, "power ramp", 0.3},  // 3 W / 0.25 s / 40
        {&AdaptiveLeadModel::cpuUtilWeight, "cpu", 0.65},
        {&AdaptiveLeadModel::gpuUtilWeight, "gpu", 0.45},
        {&AdaptiveLeadModel::pFreqDropWeight, "p drop", 0.25},     // 3000 of 4000
        {&AdaptiveLeadModel::gpuFreqDropWeight, "gpu drop", 0.2},  // 1040 of 1300
        {&AdaptiveLeadModel::gpuFreqRampWeight, "gpu ramp", 0.4},  // 40 MHz / 0.25 s / 400
    };
    for (const auto& c : cases) {
        PolicyContext context = featureContext();
        AdaptiveLeadModel model = zeroWeightModel();
        // The learnt lag is added to the 6 s horizon for the temperature prediction: 80 + 0.2 x
        // 7.5 = 81.5, leaving 8.5 °C of headroom and a feature of 0.15. The other features do not
        // use it.
        model.learnedLagMs = 1500;
        model.*c.weight = 1;
        context.adaptiveModel = model;
        const RiskBreakdown b = riskBreakdown(context);
        EXPECT_NEAR(b.adaptivePathContribution, c.feature, 1e-12) << c.name;
        EXPECT_NEAR(b.score, c.feature, 1e-12) << c.name;

        // The weighted sum is divided by the weight sum, so a heavier weight changes nothing.
        model.*c.weight = 2;
        context.adaptiveModel = model;
        EXPECT_NEAR(riskBreakdown(context).adaptivePathContribution, c.feature, 1e-12) << c.name;
    }
}

// The default thermal weight is 1 / max(weight sum, 1). The lower bound avoids a division by zero
// when all weights are zero and leaves the boost at full strength.
TEST(RiskBreakdown, AdaptiveModelWeighsTheThermalBoost) {
    PolicyContext context = restingContext();
    context.sample.thermalState = ThermalPressureLevel::fair;
    context.adaptiveModel = zeroWeightModel();
    RiskBreakdown b = riskBreakdown(context);
    EXPECT_EQ(b.adaptivePathContribution, 0);
    EXPECT_DOUBLE_EQ(b.score, 1.0 / 9.0);  // weight 1 / max(0, 1)

    context.adaptiveControllerParameters = parametersWithWeights({{"thermalBoostWeight", 0.5}});
    EXPECT_DOUBLE_EQ(riskScore(context), 0.5 / 9.0);

    // A weight sum above 1 shrinks the default thermal weight.
    context.adaptiveControllerParameters.reset();
    AdaptiveLeadModel heavy = zeroWeightModel();
    // The GPU is idle, so this weight adds nothing to the path itself; it only raises the weight
    // sum to 4 and thereby cuts the thermal weight to 1/4.
    heavy.gpuUtilWeight = 4;
    context.adaptiveModel = heavy;
    EXPECT_DOUBLE_EQ(riskScore(context), 0.25 / 9.0);
}

// Two samples 250 ms apart: power 20 -> 40 W, CPU 40 -> 95 %, hot 2 °C under
// the boundary with a headroom scale of 4, so readiness is 0.5.
PolicyContext burstContext() {
    PolicyContext context = restingContext();
    // The positional values follow the field order spelled out in learntNormalizers: headroom 4,
    // slope 1, power 50, power ramp 40, GPU clock ramp 100, utilisation 50, then the time and a
    // sample count high enough to be accepted.
    context.adaptiveNormalizerState = AdaptiveNormalizerState{4, 1, 50, 40, 100, 50, kNow, 8};
    TelemetrySample previous;
    previous.timestamp = kNow - Seconds(0.25);
    previous.totalPowerW = 20;
    previous.cpuUtilPct = 40;
    // Same P clock as in the current sample, so the frequency term starts at zero and the power
    // and utilisation terms carry the burst.
    previous.pFreqMHz = 3000;
    previous.cpuTempC = 88;
    context.previousSample = previous;
    context.sample.totalPowerW = 40;
    context.sample.cpuUtilPct = 95;
    context.sample.pFreqMHz = 3000;
    context.sample.cpuTempC = 88;
    return context;
}

// The result is readiness times the weighted mean of three terms, each with weight 1 by default:
// 0.5 x (1 + 0 + 1) / 3 = 1/3. A zero weight leaves the divisor too, so dropping the frequency
// term raises the result to 0.5. A negative weight counts as zero, giving 0.5 x 1/2, and a key
// with another name changes nothing.
TEST(BurstRampComponent, AveragesItsTermsByWeight) {
    struct Case {
        std::map<std::string, double> weights;
        double expected;
    };
    // utilTerm 1 (55 points in 0.25 s over 200 /s), freqTerm 0, powerTerm 1 (80 W/s over 40).
    const Case cases[] = {
        {{}, 0.5 * 2.0 / 3.0},
        {{{"burstActivationRisk", 0.4}}, 0.5 * 2.0 / 3.0},
        {{{"burstFreqWeight", 0}}, 0.5},
        {{{"burstUtilWeight", -1}}, 0.5 * 1.0 / 2.0},
        {{{"burstPowerWeight", 0}, {"burstUtilWeight", 0}}, 0.0},
        {{{"burstFreqWeight", 3}, {"burstUtilWeight", 1}, {"burstPowerWeight", 0}}, 0.5 * 0.25},
    };
    for (const auto& c : cases) {
        PolicyContext context = burstContext();
        // The first row runs with no parameters at all, the second with parameters that name none
        // of the three weights; both must give the same default.
        if (!c.weights.empty()) {
            context.adaptiveControllerParameters = parametersWithWeights(c.weights);
        }
        EXPECT_DOUBLE_EQ(burstRampComponent(context), c.expected);
    }
}

TEST(RiskBreakdown, BurstIsWeighedByThePathInUse) {
    PolicyContext context = burstContext();
    RiskBreakdown b = riskBreakdown(context);
    ASSERT_DOUBLE_EQ(b.burstComponent, 1.0 / 3.0);
    // Learned path: scaled by the slope and utilisation weights, 0.25 + 0.15.
    EXPECT_DOUBLE_EQ(b.score - b.adaptivePathContribution, 0.4 / 3.0);

    // Adaptive path: the thermal weight stands in (1 for weights summing to 1) ...
    context.adaptiveModel = Defaults::defaultAdaptiveModel();
    b = riskBreakdown(context);
    EXPECT_DOUBLE_EQ(b.score - b.adaptivePathContribution, 1.0 / 3.0);
    // ... unless the parameters name a burst weight.
    context.adaptiveControllerParameters = parametersWithWeights({{"burstBoostWeight", 0.5}});
    b = riskBreakdown(context);
    EXPECT_DOUBLE_EQ(b.score - b.adaptivePathContribution, 0.5 / 3.0);
}

// Three separate gates are covered: no earlier sample, a load too small to matter, and falling
// power without a rising temperature.
TEST(BurstRampComponent, QuietOrFallingLoadsGiveNothing) {
    PolicyContext context = burstContext();
    context.previousSample.reset();
    EXPECT_EQ(burstRampComponent(context), 0);

    // Below 10 W and 49 %: nothing, however fast the clocks rise.
    context = burstContext();
    context.sample.totalPowerW = 8;
    context.previousSample->totalPowerW = 6;
    context.sample.cpuUtilPct = 30;
    context.previousSample->cpuUtilPct = 20;
    context.sample.pFreqMHz = 4000;
    context.previousSample->pFreqMHz = 600;
    EXPECT_EQ(burstRampComponent(context), 0);

    // Falling power counts only while the temperature climbs faster than 0.05 °C/s.
    context = burstContext();
    // Down from 20 W. Utilisation still jumps from 40 to 95 %, yet the fall in power blocks the
    // whole component, not just its power term. The limit itself, 0.05 °C/s, still blocks.
    context.sample.totalPowerW = 18;
    context.tempSlopeCps = 0.05;
    EXPECT_EQ(burstRampComponent(context), 0);
    context.tempSlopeCps = 0.06;
    EXPECT_GT(burstRampComponent(context), 0);
}

TEST(BurstRampComponent, ShortIntervalsCountAsFiftyMilliseconds) {
    PolicyContext context = burstContext();
    // With no learnt scales the power ramp is measured against a scale taken from this same ramp,
    // so even 1 W of rise saturates the power term.
    context.adaptiveNormalizerState.reset();
    context.sample.cpuTempC = 90;  // on the boundary: readiness 1
    context.previousSample->timestamp = kNow - Seconds(0.01);
    context.previousSample->cpuUtilPct = 95;   // no utilisation rise
    context.previousSample->totalPowerW = 39;  // power term 1 against its own rate
    // 8 MHz over 0.05 s is 160 MHz/s, half of the 320 MHz/s scale; over the real
    // 0.01 s it would saturate and give 2/3 instead.
    context.previousSample->pFreqMHz = 3000;
    context.sample.pFreqMHz = 3008;
    EXPECT_DOUBLE_EQ(burstRampComponent(context), (0 + 0.5 + 1) / 3);
}

// The result is proximity to the cap times 0.55 load + 0.25 slope + 0.2 drift above the quiescent
// temperature. In the first row proximity is 0.5 and the sum 0.75, giving 0.375. In the last row
// the band starts at 72, so 74 °C gives 2/6, and the drift is zero as 74 is below the quiescent
// 75. Performance mode gives zero even inside the band.
TEST(QuietSoCSoftCapComponent, ClimbsIntoTheBandBelowTheBoundary) {
    struct Case {
        const char* name;
        ControlMode mode;
        double quiescentSoC;
        double boundary;
        double socTemp;
        double expected;
    };
    // Load: power 33 W against a floor of 5 + 18 W over 0.22 x 50 gives 10/11, so
    // 0.55 x load is 0.5; slope 0.06 over 0.3 gives 0.2.
    const Case cases[] = {
        // span 30: offset 6.6, band 30, cap start 73.4; proximity (70.4 - 67.4) / 6.
        {"span 30", ControlMode::quiet, 50, 80, 70.4, 0.5 * (0.5 + 0.05 + 0.2)},
        {"hybrid too", ControlMode::quietHybrid, 50, 80, 70.4, 0.5 * (0.5 + 0.05 + 0.2)},
        {"below the band", ControlMode::quiet, 50, 80, 67.4, 0},
        {"performance", ControlMode::performance, 50, 80, 75, 0},
        // span 5: offset 4.5, band 6, cap start 53; drift 3 over a floor of 6.
        {"span 5", ControlMode::quiet, 50, 55, 53, 0.5 + 0.05 + 0.1},
        // cap start max(75.5, 81) is held at 80 - 2, so 74 °C is already in the band.
        {"cap start held under boundary", ControlMode::quiet, 75, 80, 74,
         (2.0 / 6.0) * (0.5 + 0.05 + 0)},
    };
    for (const auto& c : cases) {
        PolicyContext context = restingContext(c.mode);
        // The first value is the quiescent SoC temperature, the second the 5 W that goes into the
        // power floor of 5 + 18 W.
        context.controlContextSnapshot = ControlContextSnapshot{c.quiescentSoC, 5, 0, 1, kNow};
        context.sample.totalPowerW = 33;
        context.sample.socTempC = c.socTemp;
        context.tempSlopeCps = 0.06;
        EXPECT_NEAR(quietSoCSoftCapComponent(context, c.boundary, learntNormalizers()), c.expected,
                    1e-12)
            << c.name;
    }
    // Without a snapshot there is no quiescent temperature to measure from, so even 79 °C under
    // load in quiet mode gives zero.
    PolicyContext noSnapshot = restingContext(ControlMode::quiet);
    noSnapshot.sample.totalPowerW = 33;
    noSnapshot.sample.socTempC = 79;
    EXPECT_EQ(quietSoCSoftCapComponent(noSnapshot, 80, learntNormalizers()), 0);
}

// Power counts above 23 W and utilisation above 47 %, and either one alone is enough to open the
// component. At the bound itself the load is still zero.
TEST(QuietSoCSoftCapComponent, NeedsLoadAboveTheQuietFloor) {
    PolicyContext context = restingContext(ControlMode::quiet);
    context.controlContextSnapshot = ControlContextSnapshot{50, 5, 0, 1, kNow};
    context.sample.socTempC = 75;
    context.sample.totalPowerW = 23;  // exactly the floor
    context.sample.cpuUtilPct = 47;
    EXPECT_EQ(quietSoCSoftCapComponent(context, 80, learntNormalizers()), 0);
    // Learnt low-load bounds take over when they are higher.
    context.sample.totalPowerW = 30;
    context.adaptiveControllerParameters = parametersWithWeights({});
    // Raises the power floor from 23 to 30 W, so a draw of 30 W no longer counts as load.
    context.adaptiveControllerParameters->startupTransitionParams.lowLoadPowerW = 30;
    EXPECT_EQ(quietSoCSoftCapComponent(context, 80, learntNormalizers()), 0);
    context.sample.cpuUtilPct = 60;  // (60 - 47) / 43 of the utilisation span
    EXPECT_GT(quietSoCSoftCapComponent(context, 80, learntNormalizers()), 0);
    // The utilisation bound moves up to the current 60 %, which closes the last remaining source
    // of load.
    context.adaptiveControllerParameters->startupTransitionParams.lowLoadUtilPct = 60;
    EXPECT_EQ(quietSoCSoftCapComponent(context, 80, learntNormalizers()), 0);
}

// Quiet mode, the load just fell from 80 % to 40 % at 8 W, far from the boundary.
PolicyContext collapseContext() {
    PolicyContext context = restingContext(ControlMode::quiet);
    TelemetrySample previous;
    previous.timestamp = kNow - Seconds(0.25);
    previous.cpuUtilPct = 80;
    previous.totalPowerW = 8;
    context.previousSample = previous;
    context.sample.cpuUtilPct = 40;
    context.sample.totalPowerW = 8;
    return context;
}

// Halving the drop in utilisation gives 0.5, so 25 points are a full collapse. Soft cap, droop,
// heating, performance mode, a missing earlier sample or remaining load can each bring the
// severity to zero, whatever the size of the drop.
TEST(QuietLoadCollapseSeverity, SettlesAfterACollapseFarFromTheBoundary) {
    struct Case {
        const char* name;
        std::function<void(PolicyContext&)> change;
        double predTemp5s;
        double droop;
        double softCap;
        double expected;
    };
    // The predicted temperature, droop and soft cap are passed to the function directly, so the
    // change callback is needed only for what is read from the context.
    const Case cases[] = {
        {"full collapse", [](PolicyContext&) {}, 60, 0, 0, 1},
        {"half the utilisation drop", [](PolicyContext& c) { c.previousSample->cpuUtilPct = 52.5; },
         60, 0, 0, 0.5},
        // headroom term (90 - 78.5 - 5.5) / 12 = 0.5
        {"closer to the boundary", [](PolicyContext&) {}, 78.5, 0, 0, 0.7},
        {"too close", [](PolicyContext&) {}, 84.6, 0, 0, 0},
        {"soft cap blocks", [](PolicyContext&) {}, 60, 0, 0.1, 0},
        {"droop blocks", [](PolicyContext&) {}, 60, 0.15, 0, 0},
        {"heating at 0.25 °C/s", [](PolicyContext& c) { c.tempSlopeCps = 0.25; }, 60, 0, 0, 0},
        {"heating at 0.1 °C/s", [](PolicyContext& c) { c.tempSlopeCps = 0.1; }, 60, 0, 0, 0.5},
        {"performance mode", [](PolicyContext& c) { c.mode = ControlMode::performance; }, 60, 0, 0,
         0},
        {"no previous sample", [](PolicyContext& c) { c.previousSample.reset(); }, 60, 0, 0, 0},
        {"still loaded",
         [](PolicyContext& c) {
             // Both values are raised: 40 W and 60 % are too much load for the machine to be
             // settling.
             c.sample.totalPowerW = 40;
             c.sample.cpuUtilPct = 60;
         },
         60, 0, 0, 0},
        // 30 W lost against a floor of 10 W x 0.35, floored at 8
        {"power collapse only",
         [](PolicyContext& c) {
             // Utilisation is now level at 40 %, leaving only the power fall to count: 12 W to 8 W
             // is 4 W, and 4 over the floor of 8 gives 0.5.
             c.previousSample->cpuUtilPct = 40;
             c.previousSample->totalPowerW = 12;
         },
         60, 0, 0, 0.5},
    };
    for (const auto& c : cases) {
        PolicyContext context = collapseContext();
        c.change(context);
        EXPECT_DOUBLE_EQ(quietLoadCollapseSeverity(context, c.predTemp5s, c.droop, c.softCap, 90),
                         c.expected)
            << c.name;
    }
}

TEST(QuietLoadCollapseSeverity, FeedsTheTailSuppression) {
    PolicyContext context = collapseContext();
    // Without learnt throttling data the boundary is 90 °C, so 60 °C leaves ample headroom and the
    // full severity of 1 reaches the breakdown.
    context.sample.cpuTempC = 60;
    const RiskBreakdown b = riskBreakdown(context);
    EXPECT_DOUBLE_EQ(b.tailSuppressionComponent, 1);
    EXPECT_DOUBLE_EQ(b.riskComponents.at("tailSettling"), 1);
}

// A request of at least 8.5 acts as a switch. Above it, the deficit climbs from 0 at level 0.5 to
// 1 at 2.5, and GPU utilisation from 0 at 80 % to 1 at 100 %; the two are multiplied, so 1.5 at 90
// % gives 0.5 x 0.5 = 0.25. Larger values are capped, and absent probes or a NaN deficit give
// zero.
TEST(GPUGrantDeficitComponent, NeedsAHighRequestAndABusyGPU) {
    struct Case {
        std::optional<ExperimentalTelemetryProbes> probes;
        double gpuUtilPct;
        double expected;
    };
    const Case cases[] = {
        {grantProbes(9, 2.5), 100, 1},   {grantProbes(9, 1.5), 90, 0.25},
        {grantProbes(8.4, 2.5), 100, 0}, {grantProbes(8.5, 2.5), 100, 1},
        {grantProbes(9, 0.5), 100, 0},   {grantProbes(9, 2.5), 80, 0},
        {grantProbes(9, -3), 100, 0},    {grantProbes(9, 10), 120, 1},
        {std::nullopt, 100, 0},          {grantProbes(9, kNaN), 100, 0},
    };
    for (const auto& c : cases) {
        PolicyContext context = restingContext();
        context.sample.experimentalProbes = c.probes;
        context.sample.gpuUtilPct = c.gpuUtilPct;
        EXPECT_DOUBLE_EQ(gpuGrantDeficitComponent(context), c.expected);
    }
}

// Unusable numbers anywhere in the context never throw and never leave the
// score or a component outside 0..1.
TEST(RiskBreakdown, DegenerateInputStaysInRange) {
    using Change = std::function<void(PolicyContext&, double)>;
    // Each row injects one value into one input, or into a group of related inputs at once. A
    // numeric input added to the policy needs its own row here to be covered.
    const std::pair<const char*, Change> fields[] = {
        {"cpuTempC", [](PolicyContext& c, double v) { c.sample.cpuTempC = v; }},
        {"gpuTempC", [](PolicyContext& c, double v) { c.sample.gpuTempC = v; }},
        {"socTempC", [](PolicyContext& c, double v) { c.sample.socTempC = v; }},
        {"cpuUtilPct", [](PolicyContext& c, double v) { c.sample.cpuUtilPct = v; }},
        {"gpuUtilPct", [](PolicyContext& c, double v) { c.sample.gpuUtilPct = v; }},
        {"totalPowerW", [](PolicyContext& c, double v) { c.sample.totalPowerW = v; }},
        {"pFreqMHz", [](PolicyContext& c, double v) { c.sample.pFreqMHz = v; }},
        {"gpuFreqMHz", [](PolicyContext& c, double v) { c.sample.gpuFreqMHz = v; }},
        {"graphicsLimit", [](PolicyContext& c, double v) { c.sample.graphicsPerformanceLimitPct = v; }},
        {"cpuSpeedLimit", [](PolicyContext& c, double v) { c.sample.cpuSpeedLimitPct = v; }},
        {"previous power",
         [](PolicyContext& c, double v) { c.previousSample->totalPowerW = v; }},
        {"previous util", [](PolicyContext& c, double v) { c.previousSample->cpuUtilPct = v; }},
        {"previous gpu clock",
         [](PolicyContext& c, double v) { c.previousSample->gpuFreqMHz = v; }},
        {"previous timestamp",
         [](PolicyContext& c, double v) { c.previousSample->timestamp = dateFromUnixSeconds(v); }},
        {"tempSlopeCps", [](PolicyContext& c, double v) { c.tempSlopeCps = v; }},
        {"burst boost", [](PolicyContext& c, double v) { c.externalBurstBoost = v; }},
        {"debt boost", [](PolicyContext& c, double v) { c.externalThermalDebtBoost = v; }},
        {"tail bias", [](PolicyContext& c, double v) { c.externalTailSettlingBias = v; }},
        {"hold bias", [](PolicyContext& c, double v) { c.externalGrantDeficitReleaseHoldBias = v; }},
        {"baselinePFreqMHz", [](PolicyContext& c, double v) { c.model.baselinePFreqMHz = v; }},
        {"baselineGPUFreqMHz", [](PolicyContext& c, double v) { c.model.baselineGPUFreqMHz = v; }},
        {"learnedThrottleTempC", [](PolicyContext& c, double v) { c.model.learnedThrottleTempC = v; }},
        {"fanResponseLagMs", [](PolicyContext& c, double v) { c.model.fanResponseLagMs = v; }},
        {"risk weight", [](PolicyContext& c, double v) { c.model.riskWeights.headroom = v; }},
        {"estimate", [](PolicyContext& c, double v) {
             c.throttleBoundaryEstimate = ThrottleBoundaryEstimate{v, v, v, v, 5, kNow};
         }},
        {"snapshot", [](PolicyContext& c, double v) {
             c.controlContextSnapshot = ControlContextSnapshot{v, v, v, v, kNow};
         }},
        {"normalizers", [](PolicyContext& c, double v) {
             // The count of 8 passes the sample limit, so the fallback cannot be triggered by too
             // few samples and the bad scales themselves are put to the test.
             c.adaptiveNormalizerState = AdaptiveNormalizerState{v, v, v, v, v, v, kNow, 8};
         }},
        {"parameters", [](PolicyContext& c, double v) {
             c.adaptiveControllerParameters = parametersWithWeights(
                 {{"startupBoostWeight", v}, {"grantDeficitWeight", v},
                  {"thermalBoostWeight", v}, {"burstBoostWeight", v}, {"burstFreqWeight", v},
                  {"burstUtilWeight", v}, {"burstPowerWeight", v}});
             c.adaptiveControllerParameters->horizonSeconds = v;
             c.adaptiveControllerParameters->startupTransitionParams.lowLoadPowerW = v;
             c.adaptiveControllerParameters->startupTransitionParams.lowLoadUtilPct = v;
         }},
        {"adaptive model", [](PolicyContext& c, double v) {
             AdaptiveLeadModel m = Defaults::defaultAdaptiveModel();
             m.horizonSeconds = v;
             m.learnedLagMs = v;
             m.gpuUtilWeight = v;
             c.adaptiveModel = m;
         }},
        {"probes", [](PolicyContext& c, double v) { c.sample.experimentalProbes = grantProbes(v, v); }},
    };
    // NaN defeats ordinary comparisons, zero threatens divisions, and 1e300 is finite but can
    // overflow to infinity once multiplied.
    const double values[] = {kNaN, kInf, -kInf, -1.0, 0.0, 1e300};
    const ControlMode modes[] = {ControlMode::systemAuto, ControlMode::quiet,
                                 ControlMode::quietHybrid, ControlMode::performance};
    // A zero or negative sampling interval must not lead to a division by zero or reversed ramps.
    const std::int64_t intervals[] = {250, 0, -250};
    for (const auto& [name, change] : fields) {
        for (double value : values) {
            for (ControlMode mode : modes) {
                for (std::int64_t interval : intervals) {
                    // The learned path and the adaptive path combine the components differently,
                    // so every value goes through both.
                    for (bool adaptive : {false, true}) {
                        // A loaded machine with a previous sample, so every path runs.
                        PolicyContext context = burstContext();
                        context.mode = mode;
                        context.sampleIntervalMs = interval;
                        context.startupState = StartupControlState::anticipatory;
                        context.sample.gpuUtilPct = 90;
                        context.sample.socTempC = 80;
                        if (adaptive) {
                            context.adaptiveModel = Defaults::defaultAdaptiveModel();
                        }
                        // Applied after the setup so that the injected value wins; the adaptive
                        // model row, for example, replaces the default model set just above.
                        change(context, value);
                        RiskBreakdown b;
                        ASSERT_NO_THROW(b = riskBreakdown(context));
                        const std::string where = std::string(name) + "=" + std::to_string(value) +
                                                  " " + std::string(toString(mode));
                        // These comparisons also catch NaN, since any ordered comparison with NaN
                        // is false and fails the expectation.
                        EXPECT_GE(b.score, 0) << where;
                        EXPECT_LE(b.score, 1) << where;
                        for (const auto& [key, component] : b.riskComponents) {
                            EXPECT_GE(component, 0) << where << " " << key;
                            EXPECT_LE(component, 1) << where << " " << key;
                        }
                    }
                }
            }
        }
    }
}

// A default-built context without fans, samples or learning must still give a definite result: no
// risk, and the flag saying that the scales are not learnt ones.
TEST(RiskBreakdown, EmptyContextIsDefined) {
    PolicyContext context;
    context.fans.clear();
    const RiskBreakdown b = riskBreakdown(context);
    EXPECT_EQ(b.score, 0);
    EXPECT_EQ(b.fallbackFlags, std::vector<std::string>{"normalizer_fallback"});
}

}  // namespace
}  // namespace ordax
