#pragma once

#include <cstdint>
#include <vector>

#include "learning/LabelledRun.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/LearnedModel.hpp"

namespace ordax {

// How one model would have served one recorded run; lower objective is better.
// The first nine fields are those of AdaptiveModelScoreMetrics.
struct RunEvaluation {
    double objectiveScore = 0;
    std::int64_t throttleMissCount = 0;  // onsets with no warning in their look-back window
    double missRate = 0;
    double averageLeadTimeMs = 0;  // of the warned onsets
    double lateWarningRate = 0;    // late warnings over all onsets
    double falsePositiveRate = 0;  // warnings with no onset in their forward window
    double fanCost = 0;  // seconds × the fan fraction above the baseline share, not per second
    double oscillationCost = 0;       // mean change of the fan fraction per sample
    double quietPinningRate = 0;      // samples below the threshold with the fans at 0.9 or more
    std::int64_t confirmedCount = 0;  // stretches of confirmed-throttle samples
    std::int64_t likelyCount = 0;

    // What a run without samples scores.
    static RunEvaluation emptyRun();

    bool operator==(const RunEvaluation&) const = default;
};

// A model with its score on several runs folded into its metrics, learnt lag
// and trained runs, and the evaluation of each run in the order given.
struct AdaptiveCandidateEvaluation {
    AdaptiveLeadModel model;
    std::vector<RunEvaluation> runEvaluations;
};

namespace CandidateEvaluation {

// Replays the run through the model: the risk of every sample, its throttle
// onsets, whether and how early the model warned within its horizon plus lag,
// how often it warned for nothing, and what its fan curve would have cost,
// jumped and pinned. Never fails.
RunEvaluation evaluate(const AdaptiveLeadModel& model, const LabelledRun& run,
                       const LearnedModel& baselineModel);

// The model evaluated on every run, its metrics the unweighted means of the
// runs' (the miss count summed, the lead averaged over the runs that had one),
// its learnt lag the runs' mean fan lag and its trained runs their ids
// ascending. Without runs the model keeps its lag, has no trained runs and
// scores 0 objective, misses, lead and pinning and 1 for the rest.
AdaptiveCandidateEvaluation evaluateAggregate(const AdaptiveLeadModel& model,
                                              const std::vector<LabelledRun>& runs,
                                              const LearnedModel& baselineModel);

// The share of all samples whose risk is below the threshold while the fan
// target is at least 0.9; 0 for no samples or lists of different lengths.
double quietPinningRate(const std::vector<double>& risks, const std::vector<double>& fanTargets,
                        double warningThreshold);

}  // namespace CandidateEvaluation

}  // namespace ordax
