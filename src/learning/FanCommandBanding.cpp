/*
 * Measures how strongly fan commands cluster, by turning each into a fraction of the ceiling in
 * force at its nearest sample. The fractions feed a histogram whose fullest band gives one share,
 * while the raw speeds give the share of small steps; a weighted sum joins the two.
 */
#include "learning/FanCommandBanding.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "learning/NearestSample.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Statistics.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax {

namespace {

constexpr double kMinimumBandWidth = 0.01;
constexpr double kMaximumBandWidth = 0.25;

// Identical fractions have no deviation, so the width falls back to a value set by the count:
// 0.125 for up to 64 commands, 0.1 for 100.
double bandWidth(const std::vector<double>& fractions) {
    const double n = static_cast<double>(fractions.size());
    double width = 3.5 * statistics::standardDeviation(fractions) / std::cbrt(n);
    if (!(std::isfinite(width) && width > 0)) {
        width = 1 / std::max(std::sqrt(n), 8.0);
    }
    return std::clamp(width, kMinimumBandWidth, kMaximumBandWidth);
}

}  // namespace

double appliedRPM(const ControlEventRow& event) {
    return LearningTerms::larger(event.appliedRPM0, event.appliedRPM1);
}

std::optional<double> appliedFanFraction(const ControlEventRow& event,
                                         const PersistedSampleRow& nearest, double quietCapRatio) {
    const double fanMax = SampleRowFans::physicalMaxRPM(nearest);
    // The negated test also turns away a maximum that is not a number.
    if (!(fanMax > 0)) {
        return std::nullopt;
    }
    const double ceiling = isQuietLike(event.mode) ? fanMax * quietCapRatio : fanMax;
    return clamp01(appliedRPM(event) / std::max(ceiling, 1.0));
}

BandingMetrics bandingMetrics(const std::vector<ControlEventRow>& controlRows,
                              const std::vector<PersistedSampleRow>& samples,
                              double quietCapRatio) {
    // This check must stay ahead of the loop, which dereferences the nearest index without testing
    // it.
    if (controlRows.empty() || samples.empty()) {
        return {};
    }
    std::vector<double> fractions;
    std::vector<double> commands;
    for (const ControlEventRow& event : controlRows) {
        const PersistedSampleRow& nearest = samples[*nearestSampleIndex(samples, event.ts)];
        if (const auto fraction = appliedFanFraction(event, nearest, quietCapRatio)) {
            fractions.push_back(*fraction);
            commands.push_back(appliedRPM(event));
        }
    }
    // Three commands leave at least two steps, so the division by the step count below cannot be
    // by zero.
    const std::size_t n = fractions.size();
    if (n < 3) {
        return {};
    }

    // A fraction lies in 0..1 and a band is at least 0.01 wide: at most 101 bands.
    const double width = bandWidth(fractions);
    std::map<long, std::size_t> bands;
    // With a width of 0.1, fractions 0.42, 0.47 and 0.81 fall in bands 4, 4 and 8, so the dominant
    // share is 2/3.
    std::size_t fullest = 0;
    for (const double fraction : fractions) {
        const auto band = static_cast<long>(std::clamp(std::floor(fraction / width), 0.0, 100.0));
        fullest = std::max(fullest, ++bands[band]);
    }
    const double dominant = static_cast<double>(fullest) / static_cast<double>(n);

    // Steps join neighbouring usable commands, so one may span events that were left out.
    std::vector<double> steps;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        steps.push_back(std::abs(commands[i + 1] - commands[i]));
    }
    // Without a percentile the typical step is 0, and just the unchanged commands count as the
    // same.
    const double typical = statistics::positivePercentile(steps, 0.35).value_or(0);
    const auto same =
        std::count_if(steps.begin(), steps.end(), [&](double step) { return step <= typical; });
    const double sameStep = static_cast<double>(same) / static_cast<double>(steps.size());

    return BandingMetrics{
        .bandingIndex = clamp01(0.65 * dominant + 0.35 * sameStep),
        .dominantBandPct = dominant,
        .sameStepRatio = sameStep,
    };
}

}  // namespace ordax
