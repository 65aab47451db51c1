#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "shared/Defaults.hpp"
#include "shared/Json.hpp"

namespace ordax {
namespace {

// The integer constants must stay integers: a double here would silently change
// every comparison against a tick count.
static_assert(std::is_same_v<decltype(Defaults::tickIntervalMs), const std::int64_t>);
static_assert(std::is_same_v<decltype(Defaults::adaptiveModelVersion), const std::int64_t>);
static_assert(
    std::is_same_v<decltype(Defaults::hybridReleaseConsecutiveTicks), const std::int64_t>);
static_assert(
    std::is_same_v<decltype(Defaults::throttleEscapeConsecutiveTicks), const std::int64_t>);
static_assert(std::is_same_v<decltype(Defaults::quietFanCapRatio), const double>);
static_assert(std::is_same_v<decltype(Defaults::hybridSystemFloorMinimumLoadFloorW), const double>);
static_assert(Defaults::tickIntervalMs == 250);
static_assert(Defaults::hybridSystemFloorMinimumLoadFloorW == 60.0);
static_assert(Defaults::hybridStartupHoldMinimumLoadFloorW == 110.0);

TEST(Defaults, DefaultModelIsTheReferenceModel) {
    const LearnedModel expected{
        82.0, 86.0, 90.0, 1500.0, 4000.0, 1300.0, 1200.0, RiskWeights{0.4, 0.25, 0.2, 0.15}, 0.75};
    EXPECT_EQ(Defaults::defaultModel(), expected);
    EXPECT_EQ(Defaults::defaultModel().quietFanCapRatio, Defaults::quietFanCapRatio);
}

TEST(Defaults, DefaultAdaptiveModelIsTheMixedFeaturePredictor) {
    const AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    EXPECT_EQ(model.version, Defaults::adaptiveModelVersion);
    EXPECT_EQ(model.version, 2);
    EXPECT_EQ(model.predictorName, "mixed-feature");
    EXPECT_EQ(model.weightSum(), 1.0);
    EXPECT_EQ(model.hotTempWeight, 0.19);
    EXPECT_EQ(model.totalPowerWeight, 0.18);
    EXPECT_EQ(model.gpuFreqRampWeight, 0.04);
    EXPECT_EQ(model.warningThreshold, 0.56);
    EXPECT_EQ(model.horizonSeconds, 6.0);
    EXPECT_EQ(model.learnedLagMs, 1200.0);
    const std::vector<FanCurveKnot> knots{{0.0, 0.2}, {0.45, 0.42}, {0.72, 0.68}, {1.0, 1.0}};
    EXPECT_EQ(model.fanCurveKnots, knots);
    EXPECT_TRUE(model.trainedRunIDs.empty());
    EXPECT_EQ(model.metrics, AdaptiveModelScoreMetrics::placeholder());
    EXPECT_EQ(model.metrics.objectiveScore, 1000.0);
    EXPECT_EQ(model.metrics.throttleMissCount, 1000);
    EXPECT_EQ(model.metrics.quietPinningRate, 0.0);
}

// Model learning installs the default adaptive model in a machine's registry
// as JSON, and the loop hands both records on in their JSON forms: a field that
// does not survive its own form would be lost on the first write.
TEST(Defaults, DefaultRecordsSurviveTheirJSONForms) {
    const AdaptiveLeadModel adaptive = Defaults::defaultAdaptiveModel();
    EXPECT_EQ(decodeJSONText<AdaptiveLeadModel>(encodeJSONText(adaptive)), adaptive);
    const LearnedModel model = Defaults::defaultModel();
    EXPECT_EQ(decodeJSONText<LearnedModel>(encodeJSONText(model)), model);
}

// Without an adaptive model the policy maps risk to fans through these knots:
// they must cover the whole risk scale, reach full speed at full risk and never
// turn the fans down as the risk rises, and the warning threshold must lie
// inside the scale, or the quiet modes would never pre-ramp.
TEST(Defaults, DefaultFanCurveCoversTheRiskScaleAndNeverFalls) {
    const AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    const std::vector<FanCurveKnot>& knots = model.fanCurveKnots;
    ASSERT_GE(knots.size(), 2u);
    EXPECT_EQ(knots.front().risk, 0.0);
    EXPECT_EQ(knots.back().risk, 1.0);
    EXPECT_EQ(knots.back().fanTargetFraction, 1.0);
    EXPECT_GE(knots.front().fanTargetFraction, 0.0);
    for (std::size_t i = 1; i < knots.size(); ++i) {
        EXPECT_LT(knots[i - 1].risk, knots[i].risk) << "knot " << i;
        EXPECT_LE(knots[i - 1].fanTargetFraction, knots[i].fanTargetFraction) << "knot " << i;
    }
    EXPECT_GT(model.warningThreshold, knots.front().risk);
    EXPECT_LT(model.warningThreshold, knots.back().risk);

    // The reference model's four risk weights make a score of at most 1 before
    // the clamp, as the adaptive weights do.
    const RiskWeights& r = Defaults::defaultModel().riskWeights;
    EXPECT_DOUBLE_EQ(r.headroom + r.slope + r.droop + r.utilization, 1.0);
}

}  // namespace
}  // namespace ordax
