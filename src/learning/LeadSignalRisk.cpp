/*
 * Turns sample rows into lead-signal features and reduces those to risks between 0 and 1. For a
 * concrete model the path is extractFeatures, then deriveRiskNormalizationScales over the whole
 * run, then riskScore per sample; the scales must come from a model with the same look-ahead,
 * since the projected headroom enters both steps. Without a model, featureScales and
 * normalizedRisk do the same with priors in place of weights. Floors under the divisors keep flat,
 * empty or zero-weight input from dividing by zero.
 */
#include "learning/LeadSignalRisk.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "policy/ControlPolicyMath.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Statistics.hpp"

namespace ordax::LeadSignalRisk {

namespace {

using policy_math::per;

using LearningTerms::atLeast;
using LearningTerms::clockDrop;
using LearningTerms::hotTemperature;
using LearningTerms::nonNegative;

// Rows with equal or backward timestamps would otherwise divide by zero or flip the sign of a
// slope.
constexpr double kMinimumStepSeconds = 0.05;

template <class Value>
double scaleOf(const std::vector<LeadSignalFeatures>& features, double p, double fallback,
               double floor, Value value) {
    std::vector<double> values;
    values.reserve(features.size());
    for (const auto& feature : features) {
        values.push_back(value(feature));
    }
    return LearningStatistics::flooredPercentile(values, p, fallback, floor);
}

}  // namespace

std::vector<LeadSignalFeatures> extractFeatures(const std::vector<PersistedSampleRow>& rows,
                                                const LearnedModel& baselineModel) {
    std::vector<LeadSignalFeatures> features;
    features.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PersistedSampleRow& row = rows[i];
        // The first row is its own predecessor, so its slope and ramps are 0 and the index never
        // drops below 0.
        const PersistedSampleRow& previous = rows[i == 0 ? 0 : i - 1];
        // A rise of 1 °C over 0.25 s gives 4 °C/s; over 0.01 s the step counts as 0.05 s and gives
        // 20 °C/s, not 100.
        const double dt = atLeast(row.ts - previous.ts, kMinimumStepSeconds);
        const double hot = hotTemperature(row);
        features.push_back(LeadSignalFeatures{
            .hotTempC = hot,
            .tempSlopeCps = (hot - hotTemperature(previous)) / dt,
            .totalPowerW = row.totalPower,
            .powerRampWps = (row.totalPower - previous.totalPower) / dt,
            .cpuUtilPct = row.cpuUtil,
            .gpuUtilPct = row.gpuUtil,
            .pFreqMHz = row.pFreq,
            .gpuFreqMHz = row.gpuFreq,
            .pFreqDropPct = clockDrop(baselineModel.baselinePFreqMHz, row.pFreq),
            .gpuFreqDropPct = clockDrop(baselineModel.baselineGPUFreqMHz, row.gpuFreq),
            .gpuFreqRampMHzps = (row.gpuFreq - previous.gpuFreq) / dt,
        });
    }
    return features;
}

double sampleIntervalSeconds(const std::vector<PersistedSampleRow>& rows) {
    if (rows.size() < 2) {
        return 0.25;
    }
    return statistics::meanOfSteps(
        rows.begin(), rows.end(),
        [](const PersistedSampleRow& earlier, const PersistedSampleRow& later) {
            return atLeast(later.ts - earlier.ts, kMinimumStepSeconds);
        });
}

double lookAheadSeconds(const AdaptiveLeadModel& model) {
    // The horizon is in seconds but the lag in milliseconds: 6 s and 1500 ms look 7.5 s ahead.
    return model.horizonSeconds + model.learnedLagMs / 1000;
}

double projectedHeadroom(const LeadSignalFeatures& feature, const AdaptiveLeadModel& model,
                         const LearnedModel& baselineModel) {
    // A falling temperature counts as slope 0, so cooling never earns extra headroom. With a
    // throttle temperature of 100 °C, a sample at 90 °C rising 0.5 °C/s and a look-ahead of 8 s,
    // the headroom is 100 - 94 = 6 °C.
    return baselineModel.learnedThrottleTempC -
           (feature.hotTempC + lookAheadSeconds(model) * nonNegative(feature.tempSlopeCps));
}

RiskNormalizationScales deriveRiskNormalizationScales(
    const std::vector<LeadSignalFeatures>& features, const LearnedModel& baselineModel,
    const AdaptiveLeadModel& model) {
    // No samples means no percentiles, so fixed divisors are returned; the headroom scale spans
    // the quiet target to the throttle temperature, but at least 0.5 °C so that it stays positive
    // when the two meet.
    if (features.empty()) {
        return RiskNormalizationScales{
            .tempHeadroomScale =
                atLeast(baselineModel.learnedThrottleTempC - baselineModel.quietTempTargetC, 0.5),
            .tempSlopeScale = 0.1,
            .powerScale = 1.0,
            .powerRampScale = 1.0,
            .utilScale = 100.0,
            .gpuFreqRampScale = 1.0,
        };
    }
    // The last argument of each scaleOf call equals the floor riskScore passes to per for the same
    // term; change them together. The utilisation scale takes the larger of the two loads per
    // sample because both load terms share it.
    return RiskNormalizationScales{
        .tempHeadroomScale = scaleOf(features, 0.7, 1.0, 0.05,
                                     [&](const LeadSignalFeatures& f) {
                                         // Headroom may be negative for samples heading past the
                                         // throttle temperature; it enters the percentile
                                         // unclipped and the floor of 0.05 keeps the scale
                                         // positive.
                                         return projectedHeadroom(f, model, baselineModel);
                                     }),
        .tempSlopeScale = scaleOf(features, 0.85, 0.1, 0.01,
                                  [](const auto& f) { return nonNegative(f.tempSlopeCps); }),
        .powerScale = scaleOf(features, 0.85, 1.0, 0.1,
                              [](const auto& f) { return nonNegative(f.totalPowerW); }),
        .powerRampScale = scaleOf(features, 0.85, 1.0, 0.1,
                                  [](const auto& f) { return nonNegative(f.powerRampWps); }),
        .utilScale = scaleOf(features, 0.85, 1.0, 1.0,
                             [](const auto& f) { return std::max(f.cpuUtilPct, f.gpuUtilPct); }),
        .gpuFreqRampScale = scaleOf(features, 0.85, 1.0, 0.1,
                                    [](const auto& f) { return nonNegative(f.gpuFreqRampMHzps); }),
    };
}

double riskScore(const LeadSignalFeatures& feature, const AdaptiveLeadModel& model,
                 const LearnedModel& baselineModel, const RiskNormalizationScales& scales) {
    // Risk grows as headroom shrinks: 3 °C left on a scale of 12 gives 1 - 0.25 = 0.75. Headroom
    // at or above the scale gives 0, and none or negative gives 1.
    const double temperature = clamp01(
        1 - per(projectedHeadroom(feature, model, baselineModel), scales.tempHeadroomScale, 0.05));
    const double slope = feature.tempSlopeCps >= 0
                             ? clamp01(per(feature.tempSlopeCps, scales.tempSlopeScale, 0.01))
                             : 0;
    const double power = clamp01(per(feature.totalPowerW, scales.powerScale, 0.1));
    const double powerRamp = clamp01(per(feature.powerRampWps, scales.powerRampScale, 0.1));
    const double cpuLoad = clamp01(per(feature.cpuUtilPct, scales.utilScale, 1.0));
    const double gpuLoad = clamp01(per(feature.gpuUtilPct, scales.utilScale, 1.0));
    // The clock drops are not divided by a run scale: a drop of 0.12 adds 0.12 times its weight,
    // and 1 or more saturates.
    const double pDrop = clamp01(feature.pFreqDropPct);
    const double gpuDrop = clamp01(feature.gpuFreqDropPct);
    const double gpuRamp = clamp01(per(feature.gpuFreqRampMHzps, scales.gpuFreqRampScale, 0.1));

    double numerator = temperature * model.hotTempWeight;
    numerator += slope * model.tempSlopeWeight;
    numerator += power * model.totalPowerWeight;
    numerator += powerRamp * model.powerRampWeight;
    numerator += cpuLoad * model.cpuUtilWeight;
    numerator += gpuLoad * model.gpuUtilWeight;
    numerator += pDrop * model.pFreqDropWeight;
    numerator += gpuDrop * model.gpuFreqDropWeight;
    numerator += gpuRamp * model.gpuFreqRampWeight;
    // Dividing by the weight sum makes this a weighted mean, so weights need not add up to 1:
    // terms 0.8 and 0.4 with weights 3 and 1, the rest 0, give 2.8 / 4 = 0.7. The floor turns an
    // all-zero model into risk 0 instead of NaN.
    return clamp01(numerator / atLeast(model.weightSum(), 0.001));
}

FeatureWeights featureScales(const std::vector<LeadSignalFeatures>& features) {
    FeatureWeights scales;
    for (const WeightedFeature& weighted : weightedFeatures) {
        // Only the hot temperature enters its percentile as it is; the other features are clipped
        // at 0 so that cooling or falling power does not drag a scale down.
        const bool raw = weighted.field == &LeadSignalFeatures::hotTempC;
        scales.emplace(
            std::string(weighted.key),
            scaleOf(features, 0.85, 1.0, weighted.scaleFloor, [&](const LeadSignalFeatures& f) {
                const double value = f.*weighted.field;
                return raw ? value : nonNegative(value);
            }));
    }
    return scales;
}

double normalizedRisk(const LeadSignalFeatures& feature, const FeatureWeights& priors,
                      const FeatureWeights& scales) {
    double numerator = 0;
    double priorTotal = 0;
    for (const WeightedFeature& weighted : weightedFeatures) {
        const auto prior = policy_math::lookup(priors, weighted.key);
        // A missing or negative prior gets weight 0 and so drops out of both the numerator and the
        // total.
        const double weight = prior ? nonNegative(*prior) : 0;
        const double value = nonNegative(feature.*weighted.field);
        const auto scale = policy_math::lookup(scales, weighted.key);
        // Without a scale the raw value is used, which the clamp below turns into 1 for anything
        // from 1 upwards.
        const double ratio = scale ? value / atLeast(*scale, 0.0001) : value;
        numerator += weight * clamp01(ratio);
        priorTotal += weight;
    }
    // Priors 2 and 1 with ratios 0.5 and 1.3 give (2 * 0.5 + 1 * 1) / 3, about 0.67. Empty priors
    // give 0.
    return clamp01(numerator / atLeast(priorTotal, 0.0001));
}

}  // namespace ordax::LeadSignalRisk
