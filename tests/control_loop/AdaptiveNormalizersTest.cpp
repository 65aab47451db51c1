/*
 * Checks the scales that bring temperature, power, clock and load readings to a common size, and
 * the risk figures built on them. Tests put a few samples into the fixture's window and compare
 * each scale with a hand-worked quantile, fallback or floor. The scales then feed a proxy risk per
 * entry, the series of those risks feeds the burst threshold, and the smoothed risk stands in
 * while no series can be built. The last test covers the lookup from risk to fan fraction on its
 * own, without the fixture.
 */
#include "control_loop/AdaptiveNormalizers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "control_loop/EstimatorFixtures.hpp"
#include "policy/ControlPolicyDecision.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

using test::at;
using test::calmSample;

struct NormalizerFixture : ::testing::Test, test::LearntState {};

// The sample passed as current does not count as an entry: with one in the window the result is
// still empty.
TEST_F(NormalizerFixture, OneEntryGivesNoNormalisers) {
    add(calmSample(0));
    EXPECT_FALSE(buildAdaptiveNormalizerState(inputs(), calmSample(0), 0));
    add(calmSample(0.25));
    EXPECT_TRUE(buildAdaptiveNormalizerState(inputs(), calmSample(0.25), 0));
}

TEST_F(NormalizerFixture, HeadroomLooksAheadByTheHorizonOfTheRisingSlope) {
    model.fanResponseLagMs = 5000;  // no parameters, no adaptive model: a 5 s horizon
    TelemetrySample s = calmSample(0);
    s.cpuTempC = 79.5;
    add(s);
    s.timestamp = at(1);
    s.cpuTempC = 80;  // rising 0.5 °C/s
    add(s);
    const auto state = buildAdaptiveNormalizerState(inputs(), s, 0.5);
    ASSERT_TRUE(state);
    // Headrooms 90 - 79.5 = 10.5 and 90 - (80 + 5 x 0.5) = 7.5; the 0.7 quantile of two is the
    // lower.
    EXPECT_DOUBLE_EQ(state->tempHeadroomScale, 7.5);
    EXPECT_DOUBLE_EQ(state->tempSlopeScale, 0.5);
    EXPECT_EQ(state->sampleCount, 2);
    EXPECT_EQ(state->updatedAt, at(1));
}

TEST_F(NormalizerFixture, HorizonComesFromParametersThenAdaptiveModelThenFanLag) {
    TelemetrySample s = calmSample(0);
    s.cpuTempC = 79;
    add(s);
    s.timestamp = at(1);
    // At 1 °C/s each second of horizon takes exactly 1 °C off the headroom. The first entry has no
    // slope and keeps 95 - 79 = 16, so the second is the lower of the two and the one reported.
    s.cpuTempC = 80;  // rising 1 °C/s, so the headroom scale shows the horizon
    add(s);
    // The boundary estimate's median takes the place of the learnt throttle temperature.
    boundary = ThrottleBoundaryEstimate{.meanTempC = 95,
                                        .p10TempC = 93,
                                        .p50TempC = 95,
                                        .uncertaintyC = 1,
                                        .sampleCount = 10,
                                        .updatedAt = {}};
    const auto headroomScale = [&] {
        return buildAdaptiveNormalizerState(inputs(), s, 1)->tempHeadroomScale;
    };
    EXPECT_DOUBLE_EQ(headroomScale(), 95 - 80 - 2);    // max(1.2 s lag, 2 s)
    // The earlier sources stay set while stronger ones are added, so each expectation also shows
    // which source outranks which.
    adaptiveModel = Defaults::defaultAdaptiveModel();  // 6 s horizon
    EXPECT_DOUBLE_EQ(headroomScale(), 95 - 80 - 6);
    parameters = AdaptiveControllerParameters{};
    parameters->horizonSeconds = 3;
    EXPECT_DOUBLE_EQ(headroomScale(), 95 - 80 - 3);
}

TEST_F(NormalizerFixture, EmptyOrFlatSeriesFallBackAndAreRaisedToTheirFloors) {
    TelemetrySample s = calmSample(0);
    s.totalPowerW = 0;
    s.cpuUtilPct = 0;
    s.gpuUtilPct = 0;
    s.gpuFreqMHz = 0;
    s.cpuTempC = 95;  // above the boundary: no positive headroom either
    add(s);
    s.timestamp = at(0.25);
    add(s);
    // Small but not zero, and below the floors of 0.5 W and 1 %, so a scale falling back to the
    // current reading would still be raised to its floor.
    TelemetrySample current = s;
    current.totalPowerW = 0.3;
    current.gpuUtilPct = 0.4;

    // The flat window has no rising slope, so the slope passed in decides: 0.02 is raised to the
    // 0.05 floor, and -0.3 counts by its size.
    const struct {
        double slope;
        double slopeScale;
    } slopes[]{{0.02, 0.05}, {-0.3, 0.3}};
    for (const auto& c : slopes) {
        const auto state = buildAdaptiveNormalizerState(inputs(), current, c.slope);
        ASSERT_TRUE(state);
        // Headroom floored at 0.1 per entry is positive, so the quantile exists.
        EXPECT_DOUBLE_EQ(state->tempHeadroomScale, 0.1);
        EXPECT_DOUBLE_EQ(state->tempSlopeScale, c.slopeScale);
        EXPECT_DOUBLE_EQ(state->powerScale, 0.5);  // 0.1 W per entry, floor 0.5
        EXPECT_DOUBLE_EQ(state->powerRampScale, 1);
        EXPECT_DOUBLE_EQ(state->gpuFreqRampScale, 1);
        EXPECT_DOUBLE_EQ(state->utilScale, 1);
    }
}

TEST_F(NormalizerFixture, RampScalesUseRawPowerAndClockChangesPerSecond) {
    TelemetrySample s = calmSample(0);
    s.totalPowerW = 10;
    s.gpuFreqMHz = 400;
    add(s);
    s.timestamp = at(0.5);
    s.totalPowerW = 30;
    s.gpuFreqMHz = 1000;
    add(s);
    const auto state = buildAdaptiveNormalizerState(inputs(), s, 0);
    // One step gives one value per ramp, whatever the quantile: (30 - 10) / 0.5 s = 40 W/s, and
    // below (1000 - 400) / 0.5 s = 1200 MHz/s.
    EXPECT_DOUBLE_EQ(state->powerRampScale, 40);
    EXPECT_DOUBLE_EQ(state->gpuFreqRampScale, 1200);
    EXPECT_DOUBLE_EQ(state->powerScale, 10);  // 0.85 x (2 - 1) truncates to the lower rank
}

TEST_F(NormalizerFixture, ProxyRiskAveragesFourTermsWithFlooredScales) {
    TelemetrySample s = calmSample(0);
    s.cpuTempC = 80;
    s.totalPowerW = 20;
    s.cpuUtilPct = 40;
    add(s);
    // With all scales at 0 the floors alone do the dividing: 0.1 °C, 0.5 W and 1 %. Each term is
    // held to 0..1 before averaging, so the 40 from utilisation counts as 1.
    const AdaptiveNormalizerState zeroScales{};
    // headroom: 1 - (90 - 80) / 0.1 -> 0; slope 0; power 20 / 0.5 -> 1; util 40 / 1 -> 1.
    EXPECT_DOUBLE_EQ(proxyRisk(inputs(), 0, zeroScales), 0.5);

    AdaptiveNormalizerState scales;
    scales.tempHeadroomScale = 20;
    scales.tempSlopeScale = 1;
    scales.powerScale = 40;
    scales.utilScale = 0.5;  // floored to 1
    // headroom 1 - 10 / 20 = 0.5; slope 0; power 0.5; util 1.
    EXPECT_DOUBLE_EQ(proxyRisk(inputs(), 0, scales), 0.5);

    s.timestamp = at(1);
    s.cpuTempC = 82;  // rising 2 °C/s; the proxy looks 5 s ahead without an adaptive model
    add(s);
    // headroom 1 - (90 - 92) / 20 -> 1; slope 2 / 1 -> 1; power 0.5; util 1.
    EXPECT_DOUBLE_EQ(proxyRisk(inputs(), 1, scales), 0.875);
    EXPECT_EQ(
        proxyRiskSeries(inputs(), scales),
        (std::vector<double>{proxyRisk(inputs(), 0, scales), proxyRisk(inputs(), 1, scales)}));
}

TEST_F(NormalizerFixture, RiskSeriesFallsBackToTheSmoothedRisk) {
    riskEMA = 0.37;
    EXPECT_EQ(riskSeriesFallback(inputs()), std::vector<double>{0.37});
    // Entries alone are not enough: until normalisers exist the series remains the single smoothed
    // value.
    add(calmSample(0));
    add(calmSample(0.25));
    EXPECT_EQ(riskSeriesFallback(inputs()), std::vector<double>{0.37});
    normalizers = buildAdaptiveNormalizerState(inputs(), calmSample(0.25), 0);
    EXPECT_EQ(riskSeriesFallback(inputs()).size(), 2u);
}

// The window is empty here, so the risk series is the smoothed risk itself and its P85 is that
// value. It is scaled by 0.3 and averaged with the bar, 0.12 unless one is stored: (0.12 + 0.2) /
// 2 = 0.16. Zero risk skips the averaging, which would have given 0.06.
TEST_F(NormalizerFixture, BurstThresholdAveragesTheBarWithScaledRisk) {
    const struct {
        const char* name;
        double riskEMA;
        std::optional<double> storedBar;
        double threshold;
    } cases[]{
        {"scaled P85 of 0.2", 0.2 / 0.3, std::nullopt, 0.16},
        {"all zero risk keeps the default bar", 0, std::nullopt, 0.12},
        {"a stored bar of 0.5 is capped", 0, 0.5, 0.3},
        {"a stored bar averaged", 1, 0.1, 0.2},
        {"never below 0.05", 0, 0.01, 0.05},
    };
    for (const auto& c : cases) {
        riskEMA = c.riskEMA;
        // Drops the bar stored by the previous case, which would otherwise replace the default.
        parameters.reset();
        if (c.storedBar) {
            parameters = AdaptiveControllerParameters{};
            parameters->riskFeatureWeights["burstBoostActivationThreshold"] = *c.storedBar;
        }
        EXPECT_NEAR(burstActivationRiskThreshold(inputs()), c.threshold, 1e-12) << c.name;
    }
}

TEST(FanCurveLookupTest, LoopCurvesReadAsTheirSortedKnots) {
    using ControlPolicy::fanTargetFraction;
    const std::vector<FanCurveKnot> curve{{0.2, 0.3}, {0.8, 0.9}};
    const std::vector<FanCurveKnot> reversed{{0.8, 0.9}, {0.2, 0.3}};
    // No width to interpolate over: dividing by the difference in risk would divide by zero.
    const std::vector<FanCurveKnot> equalRisk{{0.5, 0.4}, {0.5, 0.6}};
    const struct {
        const char* name;
        // A reference, so the named curves are not copied. The temporary made by the empty braces
        // in one row lives as long as the array, because aggregate initialisation with braces
        // extends it.
        const std::vector<FanCurveKnot>& knots;
        double risk;
        double fraction;
    } cases[]{
        {"below the first knot", curve, 0.1, 0.3},
        {"between", curve, 0.5, 0.6},
        {"at the top", curve, 1.0, 0.9},
        {"reversed, below", reversed, 0.1, 0.3},
        {"reversed, between", reversed, 0.5, 0.6},
        {"reversed, at the top", reversed, 1.0, 0.9},
        {"equal risks: the first knot decides", equalRisk, 0.5, 0.4},
        {"no knots: the risk clamped", {}, 1.4, 1},
        {"not a number", curve, std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(fanTargetFraction(c.risk, c.knots), c.fraction, 1e-12) << c.name;
    }
}

}  // namespace
}  // namespace ordax
