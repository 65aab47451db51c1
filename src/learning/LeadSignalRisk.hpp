#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/AdaptiveLeadModel.hpp"
#include "shared/LearnedModel.hpp"
#include "store/PersistedSampleRow.hpp"

// Lead-signal features of stored samples and the two risks learning computes
// from them: the lead risk of one concrete predictor, and the prior-weighted
// risk used before any predictor exists. Everything here is pure and never
// fails; degenerate input gives fixed values.
namespace ordax::LeadSignalRisk {

// A map keyed by the nine weight names of AdaptiveLeadModel ("hotTempWeight" …
// "gpuFreqRampWeight"), each standing for the feature its weight multiplies.
using FeatureWeights = std::map<std::string, double>;

// A weight's key and model field, the feature it multiplies and the floor of
// that feature's scale.
struct WeightedFeature {
    std::string_view key;
    double AdaptiveLeadModel::*weight;
    double LeadSignalFeatures::*field;
    double scaleFloor;
};

// The nine weighted features in weight order; pFreqMHz and gpuFreqMHz carry no weight.
inline constexpr std::array<WeightedFeature, 9> weightedFeatures{{
    {"hotTempWeight", &AdaptiveLeadModel::hotTempWeight, &LeadSignalFeatures::hotTempC, 0.1},
    {"tempSlopeWeight", &AdaptiveLeadModel::tempSlopeWeight, &LeadSignalFeatures::tempSlopeCps,
     0.01},
    {"totalPowerWeight", &AdaptiveLeadModel::totalPowerWeight, &LeadSignalFeatures::totalPowerW,
     0.1},
    {"powerRampWeight", &AdaptiveLeadModel::powerRampWeight, &LeadSignalFeatures::powerRampWps,
     0.1},
    {"cpuUtilWeight", &AdaptiveLeadModel::cpuUtilWeight, &LeadSignalFeatures::cpuUtilPct, 1.0},
    {"gpuUtilWeight", &AdaptiveLeadModel::gpuUtilWeight, &LeadSignalFeatures::gpuUtilPct, 1.0},
    {"pFreqDropWeight", &AdaptiveLeadModel::pFreqDropWeight, &LeadSignalFeatures::pFreqDropPct,
     0.01},
    {"gpuFreqDropWeight", &AdaptiveLeadModel::gpuFreqDropWeight,
     &LeadSignalFeatures::gpuFreqDropPct, 0.01},
    {"gpuFreqRampWeight", &AdaptiveLeadModel::gpuFreqRampWeight,
     &LeadSignalFeatures::gpuFreqRampMHzps, 0.1},
}};

// Per-run divisors of the lead risk, built for the model being judged.
struct RiskNormalizationScales {
    double tempHeadroomScale = 0;  // °C of projected headroom
    double tempSlopeScale = 0;     // °C/s
    double powerScale = 0;         // W
    double powerRampScale = 0;     // W/s
    double utilScale = 0;          // %, shared by the CPU and the GPU load
    double gpuFreqRampScale = 0;   // MHz/s

    bool operator==(const RiskNormalizationScales&) const = default;
};

// One record per row, each against the row before it (the first row against
// itself); time steps below 0.05 s count as 0.05 s.
std::vector<LeadSignalFeatures> extractFeatures(const std::vector<PersistedSampleRow>& rows,
                                                const LearnedModel& baselineModel);

// Mean spacing of consecutive rows, each gap at least 0.05 s; 0.25 s for fewer
// than two rows.
double sampleIntervalSeconds(const std::vector<PersistedSampleRow>& rows);

// The seconds a model looks ahead: its horizon plus its learnt fan lag.
double lookAheadSeconds(const AdaptiveLeadModel& model);

// How far below the learnt throttle temperature the sample is heading at the
// end of the model's look-ahead; negative once past it.
double projectedHeadroom(const LeadSignalFeatures& feature, const AdaptiveLeadModel& model,
                         const LearnedModel& baselineModel);

// The run's typical magnitudes; they depend on the model only through its look-ahead.
RiskNormalizationScales deriveRiskNormalizationScales(
    const std::vector<LeadSignalFeatures>& features, const LearnedModel& baselineModel,
    const AdaptiveLeadModel& model);

// The model's lead risk of one sample in 0..1: nine clipped terms weighted with
// the model's weights as stored. Runs per sample, per run and per candidate, so
// it allocates nothing.
double riskScore(const LeadSignalFeatures& feature, const AdaptiveLeadModel& model,
                 const LearnedModel& baselineModel, const RiskNormalizationScales& scales);

// The run's 85th percentile of each weighted feature, floored per feature.
FeatureWeights featureScales(const std::vector<LeadSignalFeatures>& features);

// The prior-weighted mean of the nine features, each relative to its scale and
// clipped to 0..1; negative priors count as 0, entries under other keys are ignored.
double normalizedRisk(const LeadSignalFeatures& feature, const FeatureWeights& priors,
                      const FeatureWeights& scales);

}  // namespace ordax::LeadSignalRisk
