#pragma once

#include <vector>

#include "learning/LabelledRun.hpp"
#include "learning/LeadSignalRisk.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/LearnedModel.hpp"

// The four lead-risk predictors a refresh tries, learnt from recent runs: one
// set of feature-weight priors shared by all, three of them leaning on one
// group of features, each with its own warning threshold and horizon. Pure: no
// database, no events, never fails.
namespace ordax::CandidateTemplates {

using LeadSignalRisk::FeatureWeights;

// Exactly four models, in the order "thermal-only", "power-dominant",
// "droop-dominant", "mixed-feature", with the default fan curve, the
// baseline's fan lag, no trained runs and placeholder metrics.
std::vector<AdaptiveLeadModel> candidateTemplates(const LearnedModel& baselineModel,
                                                  const std::vector<LabelledRun>& runs);

// Nine non-negative weights summing to 1: how much higher each feature runs on
// throttled samples than on all samples, blended 65:35 with the default
// weights. The default weights, normalised, without runs.
FeatureWeights learnedFeaturePriors(const std::vector<LabelledRun>& runs);

// The mean of the throttled samples' P30 and the calm samples' P85 prior risk
// (whichever exist), within 0..1; 0.56 when neither exists.
double learnedWarningThreshold(const std::vector<LabelledRun>& runs, const FeatureWeights& priors);

// The P60 of how long before a throttle onset the prior risk first reached
// 0.56 (looking back at most 20 samples); without any such lead, the baseline's
// fan lag ÷ 800. Within 2..12 seconds.
double learnedHorizonSeconds(const std::vector<LabelledRun>& runs,
                             const LearnedModel& baselineModel, const FeatureWeights& priors);

// Negative and not-a-number weights become 0; the rest are divided by their
// sum, unless that sum is not positive.
FeatureWeights normalize(FeatureWeights weights);

// The model of the weights: each weight field read from its key, 0 when absent.
void assignWeights(AdaptiveLeadModel& model, const FeatureWeights& weights);

}  // namespace ordax::CandidateTemplates
