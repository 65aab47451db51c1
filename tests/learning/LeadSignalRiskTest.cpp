#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "learning/LeadSignalRisk.hpp"
#include "learning/LearningRows.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using namespace LeadSignalRisk;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

PersistedSampleRow row(const test::SampleValues& values) {
    return test::sampleRow(values);
}

LearnedModel baseline() {
    return Defaults::defaultModel();  // throttle 90 °C, quiet 82 °C, P 4000, GPU 1300 MHz
}

TEST(ExtractFeatures, AnEmptyRunHasNoFeaturesAndTheFirstRowNoSlope) {
    EXPECT_TRUE(extractFeatures({}, baseline()).empty());

    const auto features = extractFeatures(
        {row({.ts = 10, .cpuTemp = 70, .totalPower = 30, .gpuFreq = 900})}, baseline());
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].hotTempC, 70);
    EXPECT_EQ(features[0].tempSlopeCps, 0);
    EXPECT_EQ(features[0].powerRampWps, 0);
    EXPECT_EQ(features[0].gpuFreqRampMHzps, 0);
}

TEST(ExtractFeatures, DifferencesArePerSecondAgainstThePreviousRowOnly) {
    const auto features = extractFeatures(
        {
            row({.ts = 0, .cpuTemp = 60, .gpuTemp = 50, .totalPower = 20, .gpuFreq = 500}),
            row({.ts = 0.5, .cpuTemp = 58, .gpuTemp = 62, .totalPower = 30, .gpuFreq = 700}),
            row({.ts = 0.5, .cpuTemp = 63, .gpuTemp = 62, .totalPower = 29, .gpuFreq = 700}),
            row({.ts = 0.4, .cpuTemp = 64, .gpuTemp = 0, .totalPower = 29, .gpuFreq = 710}),
        },
        baseline());
    ASSERT_EQ(features.size(), 4u);
    // The hot temperature is the larger of CPU and GPU.
    EXPECT_EQ(features[1].hotTempC, 62);
    EXPECT_DOUBLE_EQ(features[1].tempSlopeCps, 2 / 0.5);
    EXPECT_DOUBLE_EQ(features[1].powerRampWps, 10 / 0.5);
    EXPECT_DOUBLE_EQ(features[1].gpuFreqRampMHzps, 200 / 0.5);
    // Equal and decreasing times divide by 0.05 s.
    EXPECT_DOUBLE_EQ(features[2].tempSlopeCps, 1 / 0.05);
    EXPECT_DOUBLE_EQ(features[2].powerRampWps, -1 / 0.05);
    EXPECT_DOUBLE_EQ(features[3].gpuFreqRampMHzps, 10 / 0.05);
}

TEST(ExtractFeatures, DropsAreFractionsOfTheBaselineNeverNegative) {
    LearnedModel model = baseline();
    const auto features = extractFeatures(
        {row({.pFreq = 3000, .gpuFreq = 1400}), row({.ts = 1, .pFreq = nan, .gpuFreq = 0})}, model);
    EXPECT_DOUBLE_EQ(features[0].pFreqDropPct, 0.25);  // a quarter below, not 25
    EXPECT_EQ(features[0].gpuFreqDropPct, 0);          // above its baseline
    EXPECT_EQ(features[1].pFreqDropPct, 0);            // not a number
    EXPECT_EQ(features[1].gpuFreqDropPct, 1);          // the clock is gone

    // A baseline below 1 MHz cannot divide: the plain difference, floored at 0.
    model.baselinePFreqMHz = 0.5;
    model.baselineGPUFreqMHz = 0.5;
    const auto unscaled = extractFeatures({row({.pFreq = 0.25, .gpuFreq = 900})}, model);
    EXPECT_DOUBLE_EQ(unscaled[0].pFreqDropPct, 0.25);
    EXPECT_EQ(unscaled[0].gpuFreqDropPct, 0);
}

TEST(SampleInterval, IsTheMeanGapWithEachGapAtLeastAFiftiethOfASecond) {
    EXPECT_EQ(sampleIntervalSeconds({}), 0.25);
    EXPECT_EQ(sampleIntervalSeconds({row({.ts = 5})}), 0.25);
    EXPECT_DOUBLE_EQ(sampleIntervalSeconds({row({.ts = 0}), row({.ts = 0.01}), row({.ts = 0.02})}),
                     0.05);
    // Gaps 0.25, 0.05 (from 0.01), 1.0 and 0.05 (from −0.5).
    EXPECT_DOUBLE_EQ(sampleIntervalSeconds({row({.ts = 0}), row({.ts = 0.25}), row({.ts = 0.26}),
                                            row({.ts = 1.26}), row({.ts = 0.76})}),
                     1.35 / 4);
}

AdaptiveLeadModel lookingAhead(double horizonSeconds, double lagMs) {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    model.horizonSeconds = horizonSeconds;
    model.learnedLagMs = lagMs;
    return model;
}

TEST(RiskNormalizationScales, AnEmptyRunGetsTheFixedScales) {
    LearnedModel model = baseline();
    const RiskNormalizationScales expected{8.0, 0.1, 1.0, 1.0, 100.0, 1.0};
    EXPECT_EQ(deriveRiskNormalizationScales({}, model, lookingAhead(6, 1200)), expected);
    model.quietTempTargetC = model.learnedThrottleTempC;
    EXPECT_EQ(deriveRiskNormalizationScales({}, model, lookingAhead(6, 1200)).tempHeadroomScale,
              0.5);
}

TEST(RiskNormalizationScales, FallBackWhenNoValueIsPositive) {
    // Already past the throttle temperature, cooling, idle, with falling clocks.
    std::vector<LeadSignalFeatures> features(10);
    for (std::size_t i = 0; i < features.size(); ++i) {
        features[i].hotTempC = 95;
        features[i].tempSlopeCps = -0.2;
        features[i].powerRampWps = -1;
        features[i].gpuFreqRampMHzps = nan;
        features[i].totalPowerW = 0;
    }
    const auto scales = deriveRiskNormalizationScales(features, baseline(), lookingAhead(6, 1200));
    EXPECT_EQ(scales, (RiskNormalizationScales{1.0, 0.1, 1.0, 1.0, 1.0, 1.0}));
}

TEST(RiskNormalizationScales, HeadroomScaleProjectsOverTheModelsLookAhead) {
    std::vector<LeadSignalFeatures> features;
    for (int i = 0; i < 11; ++i) {
        LeadSignalFeatures f;
        f.hotTempC = 60 + i;       // 60 … 70
        f.tempSlopeCps = 0.1 * i;  // 0 … 1
        f.totalPowerW = 10.0 * i;  // 0 … 100
        f.powerRampWps = 2.0 * i;  // 0 … 20
        f.cpuUtilPct = 5.0 * i;    // 0 … 50
        f.gpuUtilPct = 100 - 10.0 * i;
        f.gpuFreqRampMHzps = 0.01 * i;  // 0 … 0.1: below its floor
        features.push_back(f);
    }
    // Headroom with no look-ahead: 90 − hot, 30 … 20; P70 of 11 values is index 7.
    const auto still = deriveRiskNormalizationScales(features, baseline(), lookingAhead(0, 0));
    EXPECT_DOUBLE_EQ(still.tempHeadroomScale, 27);
    // With 10 s of look-ahead: 90 − (60 + i) − 10 × 0.1 × i = 30 − 2i, 30 … 10.
    const auto ahead = deriveRiskNormalizationScales(features, baseline(), lookingAhead(8, 2000));
    EXPECT_DOUBLE_EQ(ahead.tempHeadroomScale, 24);
    // The other scales ignore the model. P85 of the 10 positive values is index 7.
    EXPECT_DOUBLE_EQ(ahead.tempSlopeScale, 0.8);
    EXPECT_DOUBLE_EQ(ahead.powerScale, 80);
    EXPECT_DOUBLE_EQ(ahead.powerRampScale, 16);
    EXPECT_DOUBLE_EQ(ahead.gpuFreqRampScale, 0.1);
    // The larger of the two loads: 100, 90, 80, 70, 60, 50, 40, 35, 40, 45, 50; P85 is
    // index 8 of the sorted eleven.
    EXPECT_DOUBLE_EQ(ahead.utilScale, 80);
}

AdaptiveLeadModel weighted(double hot, double slope, double power, double ramp, double cpu,
                           double gpu, double pDrop, double gpuDrop, double gpuRamp) {
    AdaptiveLeadModel model = lookingAhead(6, 1200);  // 7.2 s of look-ahead
    model.hotTempWeight = hot;
    model.tempSlopeWeight = slope;
    model.totalPowerWeight = power;
    model.powerRampWeight = ramp;
    model.cpuUtilWeight = cpu;
    model.gpuUtilWeight = gpu;
    model.pFreqDropWeight = pDrop;
    model.gpuFreqDropWeight = gpuDrop;
    model.gpuFreqRampWeight = gpuRamp;
    return model;
}

LeadSignalFeatures handFeature() {
    LeadSignalFeatures f;
    f.hotTempC = 80;
    f.tempSlopeCps = 0.5;
    f.totalPowerW = 30;
    f.powerRampWps = 2;
    f.cpuUtilPct = 50;
    f.gpuUtilPct = 100;
    f.pFreqDropPct = 0.1;
    f.gpuFreqDropPct = 1.4;
    f.gpuFreqRampMHzps = -20;
    return f;
}

const RiskNormalizationScales kHandScales{8, 0.25, 40, 8, 80, 50};

TEST(RiskScore, MatchesAHandComputedSample) {
    // Projection: 80 + 7.2 × 0.5 = 83.6 °C, headroom 6.4, term 1 − 6.4 / 8 = 0.2.
    // A score that left out the horizon or the fan lag would see 7 or 9.4 °C of
    // headroom and give 0.125 or 0 here.
    // Terms: 0.2, slope 2 → 1, power 0.75, ramp 0.25, CPU 0.625, GPU 1.25 → 1,
    // P drop 0.1, GPU drop 1.4 → 1, GPU ramp −0.4 → 0.
    const AdaptiveLeadModel model = weighted(0.6, 0.2, 0.4, 0.1, 0.1, 0.2, 0.2, 0.1, 0.1);
    const double numerator = 0.2 * 0.6 + 1 * 0.2 + 0.75 * 0.4 + 0.25 * 0.1 + 0.625 * 0.1 + 1 * 0.2 +
                             0.1 * 0.2 + 1 * 0.1 + 0 * 0.1;
    EXPECT_NEAR(riskScore(handFeature(), model, baseline(), kHandScales), numerator / 2.0, 1e-12);
    EXPECT_NEAR(riskScore(handFeature(), model, baseline(), kHandScales), 0.51375, 1e-12);
}

TEST(RiskScore, TemperatureTermRunsFromNoneAtTheScaleToFullAtTheThrottlePoint) {
    const AdaptiveLeadModel hotOnly = weighted(1, 0, 0, 0, 0, 0, 0, 0, 0);
    LeadSignalFeatures f;
    f.tempSlopeCps = 0;
    const struct {
        double hot;
        double expected;
    } cases[] = {
        {82, 0},    // headroom 8 = scale
        {70, 0},    // headroom beyond the scale
        {86, 0.5},  // half the scale left
        {90, 1},    // at the throttle temperature
        {97, 1},    // past it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hot);
        f.hotTempC = c.hot;
        EXPECT_NEAR(riskScore(f, hotOnly, baseline(), kHandScales), c.expected, 1e-12);
    }
}

TEST(RiskScore, WeightsAreTakenAsStoredWithTheirSumFlooredAtOneThousandth) {
    const LeadSignalFeatures f = handFeature();
    EXPECT_EQ(riskScore(f, weighted(0, 0, 0, 0, 0, 0, 0, 0, 0), baseline(), kHandScales), 0);
    // 0.0004 × (GPU load 1) / 0.001 = 0.4: the small sum is not used as the divisor.
    EXPECT_NEAR(riskScore(f, weighted(0, 0, 0, 0, 0, 0.0004, 0, 0, 0), baseline(), kHandScales),
                0.4, 1e-12);
    EXPECT_NEAR(riskScore(f, weighted(0, 0, 0, 0, 0, 0.0009, 0, 0, 0), baseline(), kHandScales),
                0.9, 1e-12);
    // A negative weight subtracts from both sums: (1 − 0.5 × 0.75) / 0.5 clips to 1.
    EXPECT_EQ(riskScore(f, weighted(0, 0, -0.5, 0, 0, 1, 0, 0, 0), baseline(), kHandScales), 1);
}

TEST(RiskScore, DropsAreClippedButNeverScaled) {
    const AdaptiveLeadModel drops = weighted(0, 0, 0, 0, 0, 0, 0.5, 0.5, 0);
    LeadSignalFeatures f;
    f.hotTempC = 40;
    f.pFreqDropPct = 0.3;
    f.gpuFreqDropPct = -2;
    EXPECT_NEAR(riskScore(f, drops, baseline(), kHandScales), 0.15, 1e-12);
    f.pFreqDropPct = 3;
    f.gpuFreqDropPct = nan;
    EXPECT_NEAR(riskScore(f, drops, baseline(), kHandScales), 0.5, 1e-12);
}

TEST(FeatureScales, AnEmptyRunMapsEveryKeyToOne) {
    const FeatureWeights scales = featureScales({});
    ASSERT_EQ(scales.size(), 9u);
    for (const auto& [key, scale] : scales) {
        SCOPED_TRACE(key);
        EXPECT_EQ(scale, 1.0);
    }
}

TEST(FeatureScales, TakeTheEightyFifthPercentileAboveEachFloor) {
    std::vector<LeadSignalFeatures> features(11);
    for (int i = 0; i < 11; ++i) {
        features[i].hotTempC = 50 + i;
        features[i].tempSlopeCps = -0.1;       // nothing positive: 1.0
        features[i].totalPowerW = 0.001 * i;   // below the 0.1 floor
        features[i].pFreqDropPct = 0.001 * i;  // below the 0.01 floor
        features[i].gpuFreqDropPct = 0.1 * i;
        features[i].cpuUtilPct = i == 3 ? nan : 10.0 * i;
    }
    const FeatureWeights scales = featureScales(features);
    EXPECT_DOUBLE_EQ(scales.at("hotTempWeight"), 58);
    EXPECT_DOUBLE_EQ(scales.at("tempSlopeWeight"), 1.0);
    EXPECT_DOUBLE_EQ(scales.at("totalPowerWeight"), 0.1);
    EXPECT_DOUBLE_EQ(scales.at("pFreqDropWeight"), 0.01);
    EXPECT_DOUBLE_EQ(scales.at("gpuFreqDropWeight"), 0.8);
    // 9 positive loads once NaN and 0 are dropped: index 6 of 10 … 100 without 30.
    EXPECT_DOUBLE_EQ(scales.at("cpuUtilWeight"), 80);
    EXPECT_DOUBLE_EQ(scales.at("gpuUtilWeight"), 1.0);
}

TEST(NormalizedRisk, WeighsEachScaledFeatureByItsPrior) {
    LeadSignalFeatures f;
    f.hotTempC = 80;
    f.totalPowerW = 30;
    f.cpuUtilPct = 50;
    f.tempSlopeCps = -3;  // negative: 0
    const FeatureWeights scales{{"hotTempWeight", 100},
                                {"totalPowerWeight", 20},
                                {"tempSlopeWeight", 0.5},
                                {"cpuUtilWeight", 100}};
    // 0.5 × 0.8 + 0.25 × 1 (1.5 clipped) + 0.25 × 0 = 0.65 over a prior total of 1.
    EXPECT_NEAR(normalizedRisk(f,
                               {{"hotTempWeight", 0.5},
                                {"totalPowerWeight", 0.25},
                                {"tempSlopeWeight", 0.25},
                                {"cpuUtilWeight", -4},  // negative priors count as 0
                                {"unknownWeight", 9}},  // other keys are ignored
                               scales),
                0.65, 1e-12);
    EXPECT_EQ(normalizedRisk(f, {}, scales), 0);
    // A key without a scale enters with its raw value clipped: 80 °C counts as 1.
    EXPECT_EQ(normalizedRisk(f, {{"hotTempWeight", 1}}, {}), 1);
    // The prior total is floored at 0.0001: 0.00005 × 0.8 / 0.0001 = 0.4.
    EXPECT_NEAR(normalizedRisk(f, {{"hotTempWeight", 0.00005}}, scales), 0.4, 1e-12);
}

}  // namespace
}  // namespace ordax
