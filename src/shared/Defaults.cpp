/*
 * Builds the two starting models, the reference model and the adaptive predictor, from fixed
 * values. Each sits in a function-local static, so it is built on the first call, with thread-safe
 * initialisation.
 */
#include "shared/Defaults.hpp"

namespace ordax::Defaults {

LearnedModel defaultModel() {
    // The four risk weights add up to 1 (0.4 + 0.25 + 0.2 + 0.15). The cap ratio takes the
    // namespace constant of the same name, 0.75.
    static const LearnedModel model{
        .quietTempTargetC = 82.0,
        .performanceTempTargetC = 86.0,
        .learnedThrottleTempC = 90.0,
        .baselineEFreqMHz = 1500.0,
        .baselinePFreqMHz = 4000.0,
        .baselineGPUFreqMHz = 1300.0,
        .fanResponseLagMs = 1200.0,
        .riskWeights = {.headroom = 0.4, .slope = 0.25, .droop = 0.2, .utilization = 0.15},
        .quietFanCapRatio = quietFanCapRatio,
    };
    return model;
}

AdaptiveLeadModel defaultAdaptiveModel() {
    // The nine signal weights also add up to 1, so changing one alone shifts the total.
    static const AdaptiveLeadModel model{
        .version = adaptiveModelVersion,
        .predictorName = "mixed-feature",
        .hotTempWeight = 0.19,
        .tempSlopeWeight = 0.12,
        .totalPowerWeight = 0.18,
        .powerRampWeight = 0.16,
        .cpuUtilWeight = 0.07,
        .gpuUtilWeight = 0.1,
        .pFreqDropWeight = 0.07,
        .gpuFreqDropWeight = 0.07,
        .gpuFreqRampWeight = 0.04,
        .warningThreshold = 0.56,
        .horizonSeconds = 6.0,
        .fanCurveKnots = {{0.0, 0.2}, {0.45, 0.42}, {0.72, 0.68}, {1.0, 1.0}},
        .learnedLagMs = 1200.0,
        .trainedRunIDs = {},
        .metrics = AdaptiveModelScoreMetrics::placeholder(),
    };
    return model;
}

}  // namespace ordax::Defaults
