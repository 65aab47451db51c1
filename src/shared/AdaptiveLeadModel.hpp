#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared/Json.hpp"

namespace ordax {

// One point of a fan curve from risk to fan target fraction. A curve's stored
// order means nothing; readers sort by risk.
struct FanCurveKnot {
    double risk = 0;
    double fanTargetFraction = 0;

    bool operator==(const FanCurveKnot&) const = default;
};

// The score card of a model's evaluation; lower objective is better.
struct AdaptiveModelScoreMetrics {
    double objectiveScore = 0;
    std::int64_t throttleMissCount = 0;
    double missRate = 0;
    double averageLeadTimeMs = 0;
    double lateWarningRate = 0;
    double falsePositiveRate = 0;
    double fanCost = 0;
    double oscillationCost = 0;
    double quietPinningRate = 0;

    // The card a model carries until it has been evaluated.
    static AdaptiveModelScoreMetrics placeholder();

    bool operator==(const AdaptiveModelScoreMetrics&) const = default;
};

// A per-machine lead-risk predictor: nine weights over the lead-signal features,
// a warning threshold, a horizon and a fan curve.
struct AdaptiveLeadModel {
    std::int64_t version = 0;
    std::string predictorName;
    double hotTempWeight = 0;
    double tempSlopeWeight = 0;
    double totalPowerWeight = 0;
    double powerRampWeight = 0;
    double cpuUtilWeight = 0;
    double gpuUtilWeight = 0;
    double pFreqDropWeight = 0;
    double gpuFreqDropWeight = 0;
    double gpuFreqRampWeight = 0;
    double warningThreshold = 0;
    double horizonSeconds = 0;
    std::vector<FanCurveKnot> fanCurveKnots;
    double learnedLagMs = 0;
    std::vector<std::int64_t> trainedRunIDs;
    AdaptiveModelScoreMetrics metrics;

    // The nine weights added in declaration order; the order is part of the
    // result (the default weights sum to exactly 1.0 only this way).
    double weightSum() const;

    bool operator==(const AdaptiveLeadModel&) const = default;
};

// The verdict of the fan-curve checks: valid exactly when no reason was given.
struct AdaptiveModelValidationResult {
    bool isValid = false;
    std::vector<std::string> reasons;

    bool operator==(const AdaptiveModelValidationResult&) const = default;
};

// The same predictor with its nine weights in one map keyed by weight name.
struct AdaptiveLeadModelV2 {
    std::string predictorName;
    double warningThreshold = 0;
    double horizonSeconds = 0;
    double learnedLagMs = 0;
    std::vector<FanCurveKnot> fanCurveKnots;
    std::map<std::string, double> featureWeights;
    std::vector<std::int64_t> trainedRunIDs;
    AdaptiveModelScoreMetrics metrics;
    std::int64_t version = 0;

    static AdaptiveLeadModelV2 from(const AdaptiveLeadModel& model);

    bool operator==(const AdaptiveLeadModelV2&) const = default;
};

void to_json(Json& json, const FanCurveKnot& knot);
void from_json(const Json& json, FanCurveKnot& knot);
void to_json(Json& json, const AdaptiveModelScoreMetrics& metrics);
// "missRate", "lateWarningRate" and "quietPinningRate" read as 0.0 when missing or null.
void from_json(const Json& json, AdaptiveModelScoreMetrics& metrics);
void to_json(Json& json, const AdaptiveLeadModel& model);
void from_json(const Json& json, AdaptiveLeadModel& model);
void to_json(Json& json, const AdaptiveLeadModelV2& model);
void from_json(const Json& json, AdaptiveLeadModelV2& model);

}  // namespace ordax
