/*
 * Turns the recorded rows of ended runs into a LearnedModel. The overloads that take run ids read
 * each run through the RunRowSource and hand plain rows to the row overload, which does the
 * arithmetic. That overload settles the throttle temperature first, because both target
 * temperatures are margins subtracted from it. Baseline clocks come from the loaded rows, while
 * the fan lag needs all rows in sequence. Where the rows give no answer for a figure, a default
 * takes the place of that figure alone.
 */
#include "learning/BaselineModel.hpp"

#include <algorithm>
#include <cmath>

#include "learning/LeadSignalRisk.hpp"
#include "learning/LearnedControlState.hpp"
#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "learning/ThrottleEventValidation.hpp"
#include "shared/Defaults.hpp"
#include "shared/Statistics.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax::BaselineModel {

namespace {

using statistics::positivePercentile;
using namespace LearningTerms;

struct RunRows {
    std::vector<PersistedSampleRow> rows;
    std::vector<ThrottleRow> throttleRows;
};

// The window of an ended run; an open run has no rows to learn from yet.
RunWindow endedRunWindow(std::int64_t runID, RunRowSource& source) {
    RunWindow window = source.runWindow(runID);
    if (!window.endedAt) {
        throw ProfilingServiceError::invalidRunState(runID);
    }
    return window;
}

RunRows readRun(std::int64_t runID, RunRowSource& source) {
    // The window is fetched first because that call throws for an open run, so the end time can be
    // dereferenced below without a check.
    const RunWindow window = endedRunWindow(runID, source);
    RunRows run;
    run.rows = source.sampleRows(window.startedAt, *window.endedAt);
    run.throttleRows = source.throttleRows(runID);
    return run;
}

// The rows whose load is at least 60 %; every row when none is.
std::vector<const PersistedSampleRow*> loadSet(const std::vector<PersistedSampleRow>& rows) {
    // The entries point into `rows`, so they are good only while that vector lives unchanged.
    std::vector<const PersistedSampleRow*> loaded;
    for (const PersistedSampleRow& row : rows) {
        if (load(row) >= 60) {
            loaded.push_back(&row);
        }
    }
    if (loaded.empty()) {
        for (const PersistedSampleRow& row : rows) {
            loaded.push_back(&row);
        }
    }
    return loaded;
}

template <class Field>
std::vector<double> valuesOf(const std::vector<const PersistedSampleRow*>& rows, Field field) {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const PersistedSampleRow* row : rows) {
        values.push_back(field(*row));
    }
    return values;
}

// The largest usable fan target of the row; 0 without one.
double fanTarget(const PersistedSampleRow& row) {
    double largest = 0;
    for (const PersistedFanSample& fan : row.recordedFanSamples()) {
        // An absent, non-finite, zero or negative target never beats the running largest, so the
        // result is a finite number of at least 0. estimateFanLagMs relies on that when it orders
        // rows by target.
        if (fan.targetRPM && std::isfinite(*fan.targetRPM) && *fan.targetRPM > largest) {
            largest = *fan.targetRPM;
        }
    }
    return largest;
}

}  // namespace

LearnedModel deriveModel(std::int64_t runID, RunRowSource& source) {
    const RunRows run = readRun(runID, source);
    return deriveModel(run.rows, run.throttleRows);
}

LearnedModel deriveModel(const std::vector<std::int64_t>& runIDs, RunRowSource& source) {
    if (runIDs.empty()) {
        return Defaults::defaultModel();
    }
    RunRows pooled;
    for (const std::int64_t runID : runIDs) {
        RunRows run = readRun(runID, source);
        // Runs are appended whole, which keeps the samples of one run next to each other for the
        // row-to-row comparisons in estimateFanLagMs.
        pooled.rows.insert(pooled.rows.end(), run.rows.begin(), run.rows.end());
        pooled.throttleRows.insert(pooled.throttleRows.end(), run.throttleRows.begin(),
                                   run.throttleRows.end());
    }
    return deriveModel(pooled.rows, pooled.throttleRows);
}

std::vector<LeadSignalFeatures> extractLeadSignalFeatures(std::int64_t runID,
                                                          const LearnedModel& baselineModel,
                                                          RunRowSource& source) {
    const RunWindow window = endedRunWindow(runID, source);
    return LeadSignalRisk::extractFeatures(source.sampleRows(window.startedAt, *window.endedAt),
                                           baselineModel);
}

LearnedModel deriveModel(const std::vector<PersistedSampleRow>& rows,
                         const std::vector<ThrottleRow>& throttleRows) {
    const LearnedModel defaults = Defaults::defaultModel();
    if (rows.empty()) {
        return defaults;
    }
    const auto loaded = loadSet(rows);
    const double throttle = estimateLearnedThrottle(rows, throttleRows);

    // Rows are present, so the snapshot takes its time from them.
    const ControlContextSnapshot context =
        LearnedControlState::deriveControlContextSnapshot(rows, Date{});
    const auto boundary =
        LearnedControlState::estimateThrottleBoundaryEstimate(rows, throttleRows, defaults);
    // Without a boundary estimate, 4.2 °C stands in for its uncertainty.
    const double uncertainty = boundary ? boundary->uncertaintyC : 4.2;

    // The span runs from the quiescent temperature up to the throttle temperature. A negative
    // quiescent temperature is disregarded and the throttle temperature itself becomes the span.
    // The floor of 2 keeps the base margin above zero.
    const double span = atLeast(
        context.quiescentSoCTempC >= 0 ? throttle - context.quiescentSoCTempC : throttle, 2.0);
    // For a throttle of 90 °C, a quiescent 40 °C, no cooling efficiency and an uncertainty of 4.2
    // °C, the span is 50 and the base 7. The quiet margin is then 7 + 4.2 × 0.14 = 7.588, so the
    // quiet target lands near 82.4 °C and the performance target at 83 °C.
    const double base = 0.14 * span;
    const double cooling = 1.8 * span * nonNegative(context.recentCoolingEfficiency);
    double quietMargin =
        std::min(base + uncertainty * (base / std::max(span, 0.0001)) + cooling, 10.0);
    if (quietMargin < 2.0) {
        quietMargin = 2.0;
    }
    // Capping at the quiet margin keeps the performance target from falling below the quiet one.
    // Once base plus cooling reaches 10 °C, both margins are 10 and the two targets coincide.
    const double performanceMargin = std::min(std::max(base + cooling, 0.0), quietMargin);

    // Each clock falls back to its own default separately, so a run without usable GPU readings
    // can still supply the other two.
    return LearnedModel{
        .quietTempTargetC = throttle - quietMargin,
        .performanceTempTargetC = throttle - performanceMargin,
        .learnedThrottleTempC = throttle,
        .baselineEFreqMHz =
            positivePercentile(valuesOf(loaded, [](const auto& r) { return r.eFreq; }), 0.85)
                .value_or(defaults.baselineEFreqMHz),
        .baselinePFreqMHz =
            positivePercentile(valuesOf(loaded, [](const auto& r) { return r.pFreq; }), 0.85)
                .value_or(defaults.baselinePFreqMHz),
        .baselineGPUFreqMHz =
            positivePercentile(valuesOf(loaded, [](const auto& r) { return r.gpuFreq; }), 0.85)
                .value_or(defaults.baselineGPUFreqMHz),
        .fanResponseLagMs = estimateFanLagMs(rows),
        .riskWeights = defaults.riskWeights,
        .quietFanCapRatio = Defaults::quietFanCapRatio,
    };
}

double estimateLearnedThrottle(const std::vector<PersistedSampleRow>& rows,
                               const std::vector<ThrottleRow>& throttleRows) {
    const double fallback = Defaults::defaultModel().learnedThrottleTempC;
    const std::vector<double> validated = validatedThrottleTemperatures(rows, throttleRows);
    if (!validated.empty()) {
        return positivePercentile(validated, validated.size() < 3 ? 0.5 : 0.35).value_or(fallback);
    }
    const auto p95 = positivePercentile(
        valuesOf(loadSet(rows), [](const auto& r) { return hotTemperature(r); }), 0.95);
    if (!p95) {
        return fallback;
    }
    // The cap comes before the floor. With a default of 90 °C, a 95th percentile of 85 gives 87,
    // one of 80 gives 82 and is raised to 86, and one of 97 gives 99 and is cut to 98.
    return std::max(std::min(*p95 + 2.0, 98.0), fallback - 4.0);
}

double estimateFanLagMs(const std::vector<PersistedSampleRow>& rows) {
    const double fallback = Defaults::defaultModel().fanResponseLagMs;
    // Returning here also keeps rows.size() - 1 below from wrapping round on an empty list.
    if (rows.size() < 8) {
        return fallback;
    }
    std::vector<double> hot(rows.size());
    std::vector<double> target(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        hot[i] = hotTemperature(rows[i]);
        target[i] = fanTarget(rows[i]);
    }

    // Walking back from the end, `ahead` holds the rows after i whose target
    // beats every target between i and them: targets fall from its front to
    // its back, and the nearest row after i with a target of at least x is the
    // last entry whose target is at least x. One pass with a bisection per
    // rise instead of a scan of the rest of the run for each.
    std::vector<std::size_t> ahead;
    std::int64_t sum = 0;
    std::int64_t records = 0;
    for (std::size_t i = rows.size() - 1; i >= 1; --i) {
        if (hot[i] - hot[i - 1] > 0.12) {
            const double wanted = target[i - 1] + 120;
            // Say row 2 has target 1000 and rows 4 to 7 have 1100, 1050, 1300 and 1200. At i = 3
            // `ahead` holds rows 6 and 4, and 1120 is wanted. Row 6 is the last entry that reaches
            // it, so the answer took 3 samples.
            const auto beyond = std::partition_point(
                ahead.begin(), ahead.end(), [&](std::size_t k) { return target[k] >= wanted; });
            if (beyond != ahead.begin()) {
                sum += static_cast<std::int64_t>(*(beyond - 1) - i);
                ++records;
            }
        }
        // Row i joins only after its own query, so a counted distance is at least one sample.
        // Entries whose target is no higher than row i's are dropped, equal ones too, because row
        // i is nearer to every earlier row. This keeps the targets strictly falling, as the
        // bisection requires.
        while (!ahead.empty() && target[ahead.back()] <= target[i]) {
            ahead.pop_back();
        }
        ahead.push_back(i);
    }
    if (records == 0) {
        return fallback;
    }
    // A mean of 3 samples gives 750 ms. A mean of 1 gives 250 ms and is raised to 300, and means
    // above 16 samples are held at 4000.
    const double lag =
        std::min(static_cast<double>(sum) / static_cast<double>(records) * 0.25 * 1000, 4000.0);
    return lag < 300 ? 300 : lag;
}

}  // namespace ordax::BaselineModel
