/*
 * Refits a candidate's fan curve to what the fans did in runs without throttling. Each usable
 * control event becomes a pair of the candidate's risk and the applied fan fraction; knots are
 * then placed along the sorted risks and valued from nearby pairs blended with the candidate's own
 * curve. The knots are built left to right, since each depends on the one before, and two
 * corrections to the end knots follow. With too few pairs the candidate comes back unchanged, and
 * an event is logged when a guardrail altered the curve.
 */
#include "learning/FanCurveFit.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "learning/FanCommandBanding.hpp"
#include "learning/LeadSignalRisk.hpp"
#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "learning/NearestSample.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

using LearningStatistics::fanTargetFraction;
using LearningTerms::mean;
using LearningTerms::nonNegative;
using statistics::positivePercentile;
using statistics::standardDeviation;

constexpr std::size_t kMinimumPairs = 20;
// Serves both as the nudge between knots whose risks would coincide and as the smallest
// neighbourhood around a knot.
constexpr double kKnotSeparation = 0.0001;
// A step limit that moves a knot by less than this has not really changed the curve.
constexpr double kGuardTolerance = 0.0001;

struct Pair {
    double risk;
    double fanFraction;
};

// Burst commands are left out of the fit because an override set them, not the curve. The reason
// is matched by its opening text, so rewording it at the source would let unflagged burst commands
// into the pairs.
bool isBurstCommand(const ControlEventRow& event) {
    const std::string_view burst = toString(ControlEventFlag::burstOverride);
    return std::find(event.flags.begin(), event.flags.end(), burst) != event.flags.end() ||
           event.reason.starts_with("Burst pre-cooling");
}

void collectPairs(const AdaptiveLeadModel& candidate, const LabelledRun& run,
                  const LearnedModel& baselineModel, std::vector<Pair>& pairs) {
    // A run that throttled anywhere shows the fans chasing heat, not the curve.
    if (std::any_of(run.labels.begin(), run.labels.end(), [](ThrottleOutcomeLabel label) {
            return label != ThrottleOutcomeLabel::noThrottle;
        })) {
        return;
    }
    const auto& controlRows = run.run->controlRows;
    if (run.features.empty() || controlRows.empty()) {
        return;
    }
    // The scales come from this run's own features, so each run's risks are normalised separately
    // before the pairs are pooled.
    const auto scales =
        LeadSignalRisk::deriveRiskNormalizationScales(run.features, baselineModel, candidate);
    const auto& rows = run.rows();
    for (const ControlEventRow& event : controlRows) {
        if (isBurstCommand(event)) {
            continue;
        }
        // The index found among the rows is also used on the features, which must therefore stay
        // parallel to the rows; an index past their end drops the event.
        const auto nearest = nearestSampleIndex(rows, event.ts);
        if (!nearest || *nearest >= run.features.size()) {
            continue;
        }
        const auto fraction =
            appliedFanFraction(event, rows[*nearest], baselineModel.quietFanCapRatio);
        if (!fraction) {
            continue;
        }
        // The risk is recomputed with the candidate instead of taken from the event, so the knots
        // lie on the scale this candidate will report.
        pairs.push_back(
            {LeadSignalRisk::riskScore(run.features[*nearest], candidate, baselineModel, scales),
             *fraction});
    }
}

std::vector<double> fanFractions(const std::vector<Pair>& pairs) {
    std::vector<double> fractions;
    fractions.reserve(pairs.size());
    for (const Pair& pair : pairs) {
        fractions.push_back(pair.fanFraction);
    }
    return fractions;
}

// How near a pair must lie to a knot to value it: the typical gap between
// neighbouring risks.
double neighbourhoodBand(const std::vector<double>& sortedRisks) {
    std::vector<double> gaps;
    for (std::size_t j = 0; j + 1 < sortedRisks.size(); ++j) {
        gaps.push_back(std::abs(sortedRisks[j + 1] - sortedRisks[j]));
    }
    // Fewer than two risks leave no gap, so the spread between their quartiles is used; gaps
    // without a percentile fall back to their mean.
    double width = 0;
    if (const auto typical = positivePercentile(gaps, 0.6)) {
        width = *typical;
    } else if (gaps.empty()) {
        width = nonNegative(positivePercentile(sortedRisks, 0.75).value_or(0) -
                            positivePercentile(sortedRisks, 0.25).value_or(0));
    } else {
        width = mean(gaps);
    }
    // Written so that a width that is not a number also becomes the minimum.
    return width >= kKnotSeparation ? width : kKnotSeparation;
}

// The largest rise one knot may take over the one before: the P85 of the fan
// steps between pairs in risk order.
double stepLimit(std::vector<Pair> pairs) {
    // Sorts its own copy, leaving the caller's pairs in collection order. The sort is stable, so
    // equal risks give the same steps each time.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const Pair& a, const Pair& b) { return a.risk < b.risk; });
    std::vector<double> steps;
    for (std::size_t j = 0; j + 1 < pairs.size(); ++j) {
        steps.push_back(std::abs(pairs[j + 1].fanFraction - pairs[j].fanFraction));
    }
    if (const auto typical = positivePercentile(steps, 0.85)) {
        return *typical;
    }
    return steps.empty() ? 0 : mean(steps);
}

}  // namespace

AdaptiveLeadModel fitFanCurve(const AdaptiveLeadModel& candidate,
                              const std::vector<LabelledRun>& runs,
                              const LearnedModel& baselineModel, EventRing& events,
                              const Clock& clock) {
    std::vector<Pair> pairs;
    for (const LabelledRun& run : runs) {
        collectPairs(candidate, run, baselineModel, pairs);
    }
    const std::size_t n = pairs.size();
    if (n < kMinimumPairs) {
        return candidate;
    }

    std::vector<double> risks;
    risks.reserve(n);
    for (const Pair& pair : pairs) {
        risks.push_back(pair.risk);
    }
    // Sorted with not-a-number risks last, so the order stays well defined.
    std::sort(risks.begin(), risks.end(),
              [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    // The knot count is the square root of the pair count within 5..8: 20 pairs give 5, 49 give 7,
    // and 64 or more give 8. Being at least 5, it also keeps the divisor k - 1 above zero.
    const std::size_t k =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::sqrt(static_cast<double>(n))), 5, 8);
    const double band = neighbourhoodBand(risks);
    const double maxStep = stepLimit(pairs);
    // The number of pairs a knot needs nearby to be valued wholly from observation: 40 pairs make
    // 6 knots and a bin size of about 6.7.
    const double binSize = std::max(static_cast<double>(n) / static_cast<double>(k), 1.0);
    const double positionStep = 1.0 / static_cast<double>(k - 1);

    bool guarded = false;
    std::vector<FanCurveKnot> knots;
    double previous = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const double p = positionStep * static_cast<double>(i);
        double r = positivePercentile(risks, p).value_or(p);
        // Repeated risks would put two knots at one place, so a risk that does not exceed the last
        // is moved 0.0001 past it. The negated test catches not-a-number as well.
        if (!knots.empty() && !(r > knots.back().risk)) {
            r = knots.back().risk + kKnotSeparation;
        } else {
            r = nonNegative(r);
        }
        r = std::min(r, 1.0);

        std::vector<double> near;
        for (const Pair& pair : pairs) {
            if (std::abs(pair.risk - r) <= band) {
                near.push_back(pair.fanFraction);
            }
        }
        const double current = fanTargetFraction(r, candidate);
        const double observed = positivePercentile(near, 0.6).value_or(current);
        const double w = std::min(static_cast<double>(near.size()) / binSize, 1.0);
        // Few nearby pairs leave more of the candidate's curve: 5 of 10 needed, observed 0.7 and
        // current 0.5, give 0.6. Taking the larger of this and the previous value keeps the fan
        // from slowing as risk rises.
        const double v = std::max(clamp01(observed * w + current * (1 - w)), previous);
        double value = v;
        if (!knots.empty()) {
            // After a knot at 0.4, a limit of 0.1 cuts 0.6 to 0.5. The first knot has no
            // predecessor and is exempt.
            value = std::min(v, previous + maxStep);
            if (std::abs(value - v) > kGuardTolerance) {
                guarded = true;
            }
        }
        previous = value;
        knots.push_back({r, clamp01(value)});
    }

    const std::vector<double> fractions = fanFractions(pairs);
    const double first = knots.front().fanTargetFraction;
    const double spread = standardDeviation(fractions);
    // A curve that rises less than the observed fractions vary is stretched at its last knot: from
    // a first value of 0.30 and a spread of 0.15, a last value of 0.35 becomes 0.45. This comes
    // after the loop, so the step limit does not apply to it.
    if (knots.back().fanTargetFraction - first < spread) {
        knots.back().fanTargetFraction = std::min(std::max(first + spread, first), 1.0);
        guarded = true;
    }
    // Despite its name, this value caps the first knot: the knot can be lowered to the P55 of the
    // observed fractions but not raised, so the curve still does not fall.
    const double floor =
        clamp01(positivePercentile(fractions, 0.55).value_or(knots.front().fanTargetFraction));
    if (floor < knots.front().fanTargetFraction) {
        knots.front().fanTargetFraction = floor;
        guarded = true;
    }

    // Works on a copy in which the knots alone change; the candidate's weights, threshold and
    // horizon carry over.
    AdaptiveLeadModel fitted = candidate;
    fitted.fanCurveKnots = std::move(knots);
    if (guarded) {
        events.append(
            makeRuntimeEvent(clock, "Adaptive curve guardrails applied: " + candidate.predictorName,
                             EventLevel::info));
    }
    return fitted;
}

}  // namespace ordax
