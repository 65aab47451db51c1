#include "learning/AdaptiveModelValidation.hpp"

#include <algorithm>
#include <vector>

#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

using LearningStatistics::fanTargetFraction;
using LearningTerms::mean;

}  // namespace

AdaptiveModelValidationResult validateAdaptiveModel(const AdaptiveLeadModel& model) {
    const std::vector<FanCurveKnot> knots = LearningStatistics::sortedByRisk(model.fanCurveKnots);
    if (knots.size() < 2) {
        return {.isValid = false, .reasons = {"insufficient fan-curve knots"}};
    }

    std::vector<std::string> reasons;
    const double threshold = clamp01(model.warningThreshold);
    const double atThreshold = fanTargetFraction(threshold, model);
    std::vector<double> risks;
    std::vector<double> fractions;
    for (const FanCurveKnot& knot : knots) {
        risks.push_back(knot.risk);
        fractions.push_back(knot.fanTargetFraction);
    }

    // Low risk must not ask for more fan than the warning threshold does.
    const auto p40 = statistics::positivePercentile(risks, 0.4);
    const double lowCut = p40 && *p40 < threshold ? *p40 : threshold;
    std::optional<double> lowMax;
    for (const FanCurveKnot& knot : knots) {
        if (knot.risk <= lowCut) {
            lowMax = std::max(lowMax.value_or(knot.fanTargetFraction), knot.fanTargetFraction);
        }
    }
    if (lowMax && atThreshold < *lowMax) {
        reasons.emplace_back("low-risk fan target exceeds warning-threshold target");
    }

    // Above the high cut the curve must ask for more, on average, than below it.
    const double highCut = clamp01(threshold + (1 - threshold) * 0.5);
    std::vector<double> lower;
    std::vector<double> upper;
    for (const FanCurveKnot& knot : knots) {
        (knot.risk <= highCut ? lower : upper).push_back(knot.fanTargetFraction);
    }
    if (!lower.empty() && !upper.empty() && mean(upper) < mean(lower)) {
        reasons.emplace_back("fan curve not increasing with higher risk");
    }

    // An even ramp whose threshold target sits no higher than the average knot
    // gives the fans nothing to hold back with below the threshold.
    std::vector<double> rises;
    for (std::size_t i = 0; i + 1 < fractions.size(); ++i) {
        rises.push_back(std::max(fractions[i + 1] - fractions[i], 0.0));
    }
    const double meanRise = mean(rises);
    if (meanRise > 0 && statistics::standardDeviation(rises) <= 0.15 * meanRise &&
        atThreshold <= mean(fractions)) {
        reasons.emplace_back("high-flat plateau across fan curve");
    }

    if (atThreshold < fanTargetFraction(clamp01(0.8 * threshold), model)) {
        reasons.emplace_back("aggressive below-threshold fan target");
    }

    if (fractions.back() - fractions.front() < statistics::standardDeviation(fractions)) {
        reasons.emplace_back("insufficient fan-curve spread");
    }

    return {.isValid = reasons.empty(), .reasons = std::move(reasons)};
}

}  // namespace ordax
