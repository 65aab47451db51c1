#include "learning/LearningStatistics.hpp"

#include <algorithm>
#include <cmath>

#include "policy/PolicyMath.hpp"
#include "shared/Statistics.hpp"

namespace ordax::LearningStatistics {

namespace {

// Orders knots by risk with every not-a-number risk after all numbers, so the
// comparison stays a strict weak ordering whatever a stored curve holds.
bool riskBefore(const FanCurveKnot& a, const FanCurveKnot& b) {
    if (std::isnan(a.risk)) {
        return false;
    }
    return std::isnan(b.risk) || a.risk < b.risk;
}

// Steps 3 to 5 of the lookup on a sorted, non-empty curve; not a number when no
// step matches (a risk that is not a number, or knots whose risk is not one).
double interpolate(double risk, const std::vector<FanCurveKnot>& sorted) {
    const FanCurveKnot& first = sorted.front();
    const FanCurveKnot& last = sorted.back();
    if (first.risk >= risk) {
        return first.fanTargetFraction;
    }
    if (last.risk <= risk) {
        return last.fanTargetFraction;
    }
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        const FanCurveKnot& lower = sorted[i];
        const FanCurveKnot& upper = sorted[i + 1];
        if (lower.risk <= risk && risk <= upper.risk) {
            const double span = std::max(upper.risk - lower.risk, 0.0001);
            return lower.fanTargetFraction +
                   (risk - lower.risk) / span * (upper.fanTargetFraction - lower.fanTargetFraction);
        }
    }
    return std::nan("");
}

double lookup(double risk, const std::vector<FanCurveKnot>& knots) {
    return clamp01(interpolate(risk, sortedByRisk(knots)));
}

}  // namespace

std::vector<FanCurveKnot> sortedByRisk(std::vector<FanCurveKnot> knots) {
    std::stable_sort(knots.begin(), knots.end(), riskBefore);
    return knots;
}

double flooredPercentile(const std::vector<double>& values, double p, double fallback,
                         double floor) {
    const double value = statistics::positivePercentile(values, p).value_or(fallback);
    return value >= floor ? value : floor;
}

double fanTargetFraction(double risk, const std::vector<FanCurveKnot>& knots) {
    if (knots.empty()) {
        return clamp01(risk);
    }
    return lookup(risk, knots);
}

double fanTargetFraction(double risk, const AdaptiveLeadModel& model) {
    if (model.fanCurveKnots.empty()) {
        return std::max(clamp01(risk), 0.2);
    }
    return lookup(risk, model.fanCurveKnots);
}

}  // namespace ordax::LearningStatistics
