#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <vector>

#include "shared/Defaults.hpp"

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

TEST(Defaults, EachReaderGetsItsOwnCopy) {
    AdaptiveLeadModel first = Defaults::defaultAdaptiveModel();
    const AdaptiveLeadModel second = Defaults::defaultAdaptiveModel();
    EXPECT_EQ(first, second);
    EXPECT_NE(first.fanCurveKnots.data(), second.fanCurveKnots.data());
    first.fanCurveKnots[1].fanTargetFraction = 0.9;
    first.fanCurveKnots.pop_back();
    EXPECT_EQ(second.fanCurveKnots.size(), 4u);
    EXPECT_EQ(Defaults::defaultAdaptiveModel(), second);

    LearnedModel model = Defaults::defaultModel();
    model.learnedThrottleTempC = 70.0;
    EXPECT_NE(model, Defaults::defaultModel());
    EXPECT_EQ(Defaults::defaultModel().learnedThrottleTempC, 90.0);
}

TEST(Defaults, FirstReadsFromSeveralThreadsAgree) {
    std::vector<AdaptiveLeadModel> seen(8);
    {
        std::vector<std::jthread> readers;
        for (auto& slot : seen) {
            readers.emplace_back([&slot] { slot = Defaults::defaultAdaptiveModel(); });
        }
    }
    for (const auto& model : seen) {
        EXPECT_EQ(model, seen.front());
    }
}

}  // namespace
}  // namespace ordax
