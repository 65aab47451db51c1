/*
 * Derives three independent records from stored rows. The throttle boundary and the context
 * snapshot each describe one run and take their time stamp from its last row, so rows must be in
 * time order; the normaliser state pools the features of several runs and is stamped with the
 * caller's time. Each prefers a selective set of samples or a percentile over raw extremes, and
 * the first two fall back to a wider set of rows when the preferred one is empty.
 */
#include "learning/LearnedControlState.hpp"

#include <algorithm>
#include <cmath>

#include "learning/LeadSignalRisk.hpp"
#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "learning/ThrottleEventValidation.hpp"
#include "shared/Statistics.hpp"

namespace ordax::LearnedControlState {

namespace {

using namespace LearningTerms;
using LearningStatistics::flooredPercentile;
using statistics::positivePercentile;

}  // namespace

std::optional<ThrottleBoundaryEstimate> estimateThrottleBoundaryEstimate(
    const std::vector<PersistedSampleRow>& rows, const std::vector<ThrottleRow>& throttleRows,
    const LearnedModel& baselineModel) {
    if (rows.empty()) {
        return std::nullopt;
    }
    const Date updatedAt = dateFromUnixSeconds(rows.back().ts);
    const std::vector<double> temperatures = validatedThrottleTemperatures(rows, throttleRows);
    if (!temperatures.empty()) {
        // The uncertainty shrinks with the square root of the number of validated events: one
        // gives 2.2 + 0.9 = 3.1 °C, four give 2.0 °C, and it never falls below 0.9 °C however many
        // there are.
        const double n = static_cast<double>(temperatures.size());
        const double average = mean(temperatures);
        return ThrottleBoundaryEstimate{
            .meanTempC = average,
            .p10TempC = positivePercentile(temperatures, 0.10).value_or(average),
            .p50TempC = positivePercentile(temperatures, 0.50).value_or(average),
            .uncertaintyC = std::min(std::max(2.2 / std::max(std::sqrt(n), 1.0) + 0.9, 0.8), 3.5),
            .sampleCount = static_cast<std::int64_t>(temperatures.size()),
            .updatedAt = updatedAt,
        };
    }

    // Only rows with a load of at least 60 count at first, since idle temperatures would pull the
    // P95 down.
    std::vector<double> loadedHot;
    for (const PersistedSampleRow& row : rows) {
        if (load(row) >= 60) {
            loadedHot.push_back(hotTemperature(row));
        }
    }
    // A run that never reached that load still yields an estimate, from all of its rows.
    if (loadedHot.empty()) {
        for (const PersistedSampleRow& row : rows) {
            loadedHot.push_back(hotTemperature(row));
        }
    }
    const double p95 =
        positivePercentile(loadedHot, 0.95).value_or(baselineModel.learnedThrottleTempC);
    // A P95 of 91 °C gives 93 °C, 60 °C is raised to 70 °C, and 97 °C is held at 98 °C.
    const double fallback = std::min(std::max(p95 + 2, 70.0), 98.0);
    // With no spread to report, the three temperatures are equal. A sample count of 0 tells this
    // fallback from a measured boundary, and its uncertainty lies above the 3.5 °C limit of the
    // measured case.
    return ThrottleBoundaryEstimate{
        .meanTempC = fallback,
        .p10TempC = fallback,
        .p50TempC = fallback,
        .uncertaintyC = 4.2,
        .sampleCount = 0,
        .updatedAt = updatedAt,
    };
}

ControlContextSnapshot deriveControlContextSnapshot(const std::vector<PersistedSampleRow>& rows,
                                                    Date now) {
    if (rows.empty()) {
        return ControlContextSnapshot{.updatedAt = now};
    }
    std::vector<double> hot;
    std::vector<double> power;
    std::size_t quiescent = 0;
    for (const PersistedSampleRow& row : rows) {
        if (isQuiescent(row)) {
            ++quiescent;
            hot.push_back(hotTemperature(row));
            power.push_back(row.totalPower);
        }
    }
    // The count stays 0 although the vectors are now filled; the confidence below relies on that
    // to tell the fallback from real quiet rows.
    if (quiescent == 0) {
        for (const PersistedSampleRow& row : rows) {
            hot.push_back(hotTemperature(row));
            power.push_back(row.totalPower);
        }
    }
    const double used = static_cast<double>(hot.size());

    std::vector<double> heating;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const PersistedSampleRow& previous = rows[i - 1];
        const PersistedSampleRow& current = rows[i];
        // Written as a negation so that NaN power is skipped along with zero and negative power,
        // which could not serve as a divisor.
        if (!(current.totalPower > 0)) {
            continue;
        }
        const double dt = atLeast(current.ts - previous.ts, 0.05);
        // Temperature change per joule: 1 °C over 0.5 s at 20 W is 1 / 10 = 0.1 °C/J. Cooling
        // steps are negative and stay in the mean, so the result can be below 0.
        heating.push_back((hotTemperature(current) - hotTemperature(previous)) /
                          (current.totalPower * dt));
    }

    // Up to 0.7 of the confidence comes from the row count, full at 80 rows, and the rest from
    // having quiet rows. Forty quiet rows give 0.35 + 0.3 = 0.65; without quiet rows it stops at
    // 0.8.
    return ControlContextSnapshot{
        .quiescentSoCTempC = positivePercentile(hot, 0.30).value_or(0),
        .quiescentTotalPowerW = positivePercentile(power, 0.30).value_or(0),
        .recentCoolingEfficiency = heating.empty() ? 0 : mean(heating),
        .contextConfidence =
            std::min(std::min(used / 80, 1.0) * 0.7 + (quiescent > 0 ? 0.3 : 0.1), 1.0),
        .updatedAt = dateFromUnixSeconds(rows.back().ts),
    };
}

std::optional<AdaptiveNormalizerState> deriveAdaptiveNormalizerState(
    const std::vector<RunDataset>& runs, const LearnedModel& baselineModel, Date now) {
    std::vector<LeadSignalFeatures> features;
    for (const RunDataset& run : runs) {
        // Features are extracted run by run, so the first row of a run is never differenced
        // against the last row of the run before.
        const auto runFeatures = LeadSignalRisk::extractFeatures(run.rows, baselineModel);
        features.insert(features.end(), runFeatures.begin(), runFeatures.end());
    }
    if (features.empty()) {
        return std::nullopt;
    }
    const auto over = [&](auto value) {
        std::vector<double> values;
        values.reserve(features.size());
        for (const LeadSignalFeatures& f : features) {
            values.push_back(value(f));
        }
        return values;
    };
    // No model is at hand, so headroom is measured from the present temperature instead of a
    // projected one, and samples past the throttle temperature count as 0.1 °C.
    return AdaptiveNormalizerState{
        .tempHeadroomScale = flooredPercentile(
            over([&](const auto& f) {
                return std::max(baselineModel.learnedThrottleTempC - f.hotTempC, 0.1);
            }),
            0.70, 1.0, 0.1),
        .tempSlopeScale = flooredPercentile(
            over([](const auto& f) { return nonNegative(f.tempSlopeCps); }), 0.80, 0.1, 0.01),
        .powerScale = flooredPercentile(
            over([](const auto& f) { return std::max(f.totalPowerW, 0.1); }), 0.85, 1.0, 0.5),
        .powerRampScale = flooredPercentile(
            over([](const auto& f) { return nonNegative(f.powerRampWps); }), 0.85, 1.0, 0.5),
        .gpuFreqRampScale = flooredPercentile(
            over([](const auto& f) { return nonNegative(f.gpuFreqRampMHzps); }), 0.85, 1.0, 1.0),
        .utilScale = flooredPercentile(
            over([](const auto& f) { return larger(f.cpuUtilPct, f.gpuUtilPct); }), 0.85, 1.0, 1.0),
        .updatedAt = now,
        .sampleCount = static_cast<std::int64_t>(features.size()),
    };
}

}  // namespace ordax::LearnedControlState
