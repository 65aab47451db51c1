/*
 * Scores an adaptive model by replaying labelled runs through it. For one run, each sample gets a
 * risk and from that a fan target; the risks are then compared with the throttle onsets, and the
 * fan targets are judged for cost, movement and pinning. The results are folded into one objective
 * in which missed onsets weigh most. The aggregate repeats this for each run with the same
 * unmodified model and writes the averages into a copy. Risks, fan targets, labels and rows share
 * one sample index throughout, so they have to stay aligned.
 */
#include "learning/CandidateEvaluation.hpp"

#include <algorithm>
#include <cmath>

#include "learning/LeadSignalRisk.hpp"
#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace CandidateEvaluation {

namespace {

using LearningTerms::mean;

// A warning is late when its lead is under 55 % of the look-back window, but the bar never drops
// below 800 ms. A window of 5 s gives 2750 ms, while one of 1 s would give 550 and so uses 800.
constexpr double kLateShareOfWindow = 0.55;
constexpr double kMinimumLateThresholdMs = 800;
constexpr double kPinnedFanFraction = 0.9;

// The samples a window of `seconds` spans, at least 1. A count beyond the run
// changes nothing, so it is held to the run's length, which also keeps a
// window that is not a finite number from overflowing.
std::size_t windowSteps(double seconds, double sampleInterval, std::size_t sampleCount) {
    // A window of 5 s at 0.25 s a sample spans 20 steps. The negated comparison below also catches
    // a quotient that is not a number, which would pass a plain `steps < 1` test.
    const double steps = std::ceil(seconds / sampleInterval);
    if (!(steps >= 1)) {
        return 1;
    }
    const std::size_t cap = std::max<std::size_t>(sampleCount, 1);
    return steps >= static_cast<double>(cap) ? cap : static_cast<std::size_t>(steps);
}

// Each onset either adds to `missed` or adds one lead, so the two together account for all onsets.
// Late warnings are a subset of the leads, not a third group.
struct OnsetScore {
    std::int64_t missed = 0;
    std::int64_t late = 0;
    std::vector<double> leads;
};

// For each onset, the earliest warning in its look-back window: none is a
// miss, one closer than the late threshold a late warning.
OnsetScore scoreOnsets(const std::vector<std::size_t>& onsets, const std::vector<double>& risks,
                       const std::vector<PersistedSampleRow>& rows, double threshold,
                       std::size_t steps, double lateThresholdMs) {
    OnsetScore score;
    for (const std::size_t onset : onsets) {
        // Comparing before subtracting keeps the unsigned index from wrapping for an onset near
        // the start of the run.
        const std::size_t start = onset > steps ? onset - steps : 0;
        bool warned = false;
        // The onset sample itself is included, so a warning that first appears there has a lead of
        // 0 and counts as late, not missed.
        for (std::size_t j = start; j <= onset; ++j) {
            if (risks[j] >= threshold) {
                // Timestamps are in seconds and leads in milliseconds. A timestamp that runs
                // backwards gives a lead of 0 instead of a negative one.
                const double lead = std::max((rows[onset].ts - rows[j].ts) * 1000, 0.0);
                score.leads.push_back(lead);
                if (lead < lateThresholdMs) {
                    ++score.late;
                }
                warned = true;
                break;
            }
        }
        if (!warned) {
            ++score.missed;
        }
    }
    return score;
}

// The share of warning samples with no onset from them to `steps` samples on.
double falsePositiveRate(const std::vector<std::size_t>& onsets, const std::vector<double>& risks,
                         double threshold, std::size_t steps) {
    const std::size_t n = risks.size();
    std::size_t warnings = 0;
    std::size_t falsePositives = 0;
    for (std::size_t w = 0; w < n; ++w) {
        if (!(risks[w] >= threshold)) {
            continue;
        }
        ++warnings;
        const std::size_t end = std::min(w + steps, n - 1);
        // The bisection needs the onsets in ascending order. With 20 steps, a warning at sample
        // 100 is justified by an onset anywhere from 100 to 120, and one whose next onset is at
        // 121 is a false positive.
        const auto next = std::lower_bound(onsets.begin(), onsets.end(), w);
        if (next == onsets.end() || *next > end) {
            ++falsePositives;
        }
    }
    return warnings == 0 ? 0 : static_cast<double>(falsePositives) / static_cast<double>(warnings);
}

double meanOr(const std::vector<double>& values, double fallback) {
    return values.empty() ? fallback : mean(values);
}

}  // namespace

RunEvaluation evaluate(const AdaptiveLeadModel& model, const LabelledRun& run,
                       const LearnedModel& baselineModel) {
    const std::vector<LeadSignalFeatures>& features = run.features;
    if (features.empty() || run.labels.empty()) {
        return RunEvaluation::emptyRun();
    }
    const std::vector<PersistedSampleRow>& rows = run.rows();
    // Features, labels and rows are one per sample; a shorter list bounds them all.
    const std::size_t n = std::min({features.size(), run.labels.size(), rows.size()});
    // The scales are derived once from the run's full feature list, so all its samples are scored
    // against the same yardstick.
    const auto scales =
        LeadSignalRisk::deriveRiskNormalizationScales(features, baselineModel, model);
    const double dt = run.sampleIntervalSeconds;
    const double window = LeadSignalRisk::lookAheadSeconds(model);
    const std::size_t steps = windowSteps(window, dt, n);
    const double threshold = model.warningThreshold;

    std::vector<double> risks(n);
    std::vector<double> fanTargets(n);
    for (std::size_t i = 0; i < n; ++i) {
        risks[i] = LeadSignalRisk::riskScore(features[i], model, baselineModel, scales);
        fanTargets[i] = LearningStatistics::fanTargetFraction(risks[i], model);
    }
    // Cutting the labels to n keeps each onset index within the risks and the rows.
    const std::vector<ThrottleOutcomeLabel> labels(run.labels.begin(),
                                                   run.labels.begin() + static_cast<long>(n));
    const std::vector<std::size_t> onsets = LabelledRuns::throttleOnsets(labels);

    RunEvaluation evaluation;
    // A run without onsets keeps 0 for misses, late warnings and lead, so it is judged on its fan
    // behaviour alone.
    if (!onsets.empty()) {
        const double lateThresholdMs =
            std::max(window * 1000 * kLateShareOfWindow, kMinimumLateThresholdMs);
        const OnsetScore score =
            scoreOnsets(onsets, risks, rows, threshold, steps, lateThresholdMs);
        const double onsetCount = static_cast<double>(onsets.size());
        evaluation.missRate = static_cast<double>(score.missed) / onsetCount;
        evaluation.lateWarningRate = static_cast<double>(score.late) / onsetCount;
        evaluation.throttleMissCount = score.missed;
        evaluation.averageLeadTimeMs = meanOr(score.leads, 0);
    }
    evaluation.falsePositiveRate = falsePositiveRate(onsets, risks, threshold, steps);

    double fanCost = 0;
    for (const double target : fanTargets) {
        fanCost += dt * std::max(target - Defaults::adaptiveFanBaselineFraction, 0.0);
    }
    const double runLength = dt * static_cast<double>(n);
    // Dividing by the length makes long and short runs comparable. At 0.25 s a sample, 400 samples
    // held 0.2 above the baseline cost 20 over 100 s, which normalises to 0.2. Runs under one
    // second keep the raw cost, as a tiny divisor would magnify it.
    const double normalisedFanCost = runLength >= 1 ? fanCost / runLength : fanCost;
    evaluation.fanCost = fanCost;

    double swing = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        swing += std::abs(fanTargets[i + 1] - fanTargets[i]);
    }
    evaluation.oscillationCost = n > 1 ? swing / static_cast<double>(n - 1) : 0;
    evaluation.quietPinningRate = quietPinningRate(risks, fanTargets, threshold);

    // One miss and one late warning in four onsets give 250 + 75. Pinning of 0.1, oscillation of
    // 0.05 and a normalised cost of 0.2 add 8, 2 and 4, for a total of 339. The false-positive
    // rate and the lead time are reported but do not enter the score.
    evaluation.objectiveScore = evaluation.missRate * 1000 + evaluation.lateWarningRate * 300 +
                                evaluation.quietPinningRate * 80 + evaluation.oscillationCost * 40 +
                                normalisedFanCost * 20;
    evaluation.confirmedCount =
        LabelledRuns::episodes(labels, ThrottleOutcomeLabel::confirmedThrottle);
    evaluation.likelyCount = LabelledRuns::episodes(labels, ThrottleOutcomeLabel::likelyThrottle);
    return evaluation;
}

AdaptiveCandidateEvaluation evaluateAggregate(const AdaptiveLeadModel& model,
                                              const std::vector<LabelledRun>& runs,
                                              const LearnedModel& baselineModel) {
    AdaptiveCandidateEvaluation result{.model = model, .runEvaluations = {}};
    // The copy may arrive with run ids from earlier training, and the list must name only the runs
    // scored here.
    result.model.trainedRunIDs.clear();
    result.runEvaluations.reserve(runs.size());
    std::vector<double> objective, missRate, leads, late, falsePositive, fanCost, oscillation,
        pinning, lags;
    std::int64_t misses = 0;
    for (const LabelledRun& run : runs) {
        // Scoring uses the `model` argument, not the copy being filled in, so the lag and metrics
        // written at the end cannot influence any run's score.
        const RunEvaluation& e =
            result.runEvaluations.emplace_back(evaluate(model, run, baselineModel));
        objective.push_back(e.objectiveScore);
        missRate.push_back(e.missRate);
        // A lead of 0 marks a run without a warned onset, and averaging it in would make the model
        // look later than it was.
        if (e.averageLeadTimeMs > 0) {
            leads.push_back(e.averageLeadTimeMs);
        }
        late.push_back(e.lateWarningRate);
        falsePositive.push_back(e.falsePositiveRate);
        fanCost.push_back(e.fanCost);
        oscillation.push_back(e.oscillationCost);
        pinning.push_back(e.quietPinningRate);
        misses += e.throttleMissCount;
        lags.push_back(run.fanLagMs);
        result.model.trainedRunIDs.push_back(run.run->runID);
    }
    std::sort(result.model.trainedRunIDs.begin(), result.model.trainedRunIDs.end());
    result.model.learnedLagMs = meanOr(lags, model.learnedLagMs);
    result.model.metrics = AdaptiveModelScoreMetrics{
        .objectiveScore = meanOr(objective, 0),
        .throttleMissCount = misses,
        .missRate = meanOr(missRate, 1),
        .averageLeadTimeMs = meanOr(leads, 0),
        .lateWarningRate = meanOr(late, 1),
        .falsePositiveRate = meanOr(falsePositive, 1),
        .fanCost = meanOr(fanCost, 1),
        .oscillationCost = meanOr(oscillation, 1),
        .quietPinningRate = meanOr(pinning, 0),
    };
    return result;
}

double quietPinningRate(const std::vector<double>& risks, const std::vector<double>& fanTargets,
                        double warningThreshold) {
    if (risks.empty() || risks.size() != fanTargets.size()) {
        return 0;
    }
    // The divisor is all samples, not just the quiet ones. If 6 of 10 samples are below the
    // threshold and 3 of those are pinned, the rate is 0.3, not 0.5.
    std::size_t pinned = 0;
    for (std::size_t i = 0; i < risks.size(); ++i) {
        if (risks[i] < warningThreshold && fanTargets[i] >= kPinnedFanFraction) {
            ++pinned;
        }
    }
    return static_cast<double>(pinned) / static_cast<double>(risks.size());
}

}  // namespace CandidateEvaluation

// Lower scores are better, so zeros would make a run without samples look ideal. It gets the
// objective of a run that missed all its onsets instead, and its zero lead keeps it out of the
// aggregate's lead average.
RunEvaluation RunEvaluation::emptyRun() {
    return RunEvaluation{
        .objectiveScore = 1000,
        .throttleMissCount = 0,
        .missRate = 1,
        .averageLeadTimeMs = 0,
        .lateWarningRate = 1,
        .falsePositiveRate = 1,
        .fanCost = 1,
        .oscillationCost = 1,
        .quietPinningRate = 0,
        .confirmedCount = 0,
        .likelyCount = 0,
    };
}

}  // namespace ordax
