#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "shared/Json.hpp"

namespace ordax {

// Relative weights of the four risk components the policy combines when no
// adaptive lead model is active.
struct RiskWeights {
    double headroom = 0;
    double slope = 0;
    double droop = 0;
    double utilization = 0;

    bool operator==(const RiskWeights&) const = default;
};

// What the system has learnt about one machine's thermal behaviour. The control
// loop replaces it as a whole; it never changes in place.
struct LearnedModel {
    double quietTempTargetC = 0;
    double performanceTempTargetC = 0;
    double learnedThrottleTempC = 0;
    double baselineEFreqMHz = 0;
    double baselinePFreqMHz = 0;    // pFreqDropPct is measured against it
    double baselineGPUFreqMHz = 0;  // gpuFreqDropPct is measured against it
    double fanResponseLagMs = 0;
    RiskWeights riskWeights;
    double quietFanCapRatio = 0;  // of a fan's maximum, in the quiet modes

    bool operator==(const LearnedModel&) const = default;
};

// One row of inputs of a lead-risk predictor, built from a stored sample and the
// one before it. The two drop fields are fractions (0.25 = a quarter below the
// baseline), never percentages, and never negative.
struct LeadSignalFeatures {
    double hotTempC = 0;
    double tempSlopeCps = 0;
    double totalPowerW = 0;
    double powerRampWps = 0;
    double cpuUtilPct = 0;
    double gpuUtilPct = 0;
    double pFreqMHz = 0;
    double gpuFreqMHz = 0;
    double pFreqDropPct = 0;
    double gpuFreqDropPct = 0;
    double gpuFreqRampMHzps = 0;

    bool operator==(const LeadSignalFeatures&) const = default;
};

enum class ThrottleOutcomeLabel { confirmedThrottle, likelyThrottle, noThrottle };

template <>
struct EnumTraits<ThrottleOutcomeLabel> {
    static constexpr std::array<std::pair<ThrottleOutcomeLabel, std::string_view>, 3> cases{{
        {ThrottleOutcomeLabel::confirmedThrottle, "confirmedThrottle"},
        {ThrottleOutcomeLabel::likelyThrottle, "likelyThrottle"},
        {ThrottleOutcomeLabel::noThrottle, "noThrottle"},
    }};
};

void to_json(Json& json, const RiskWeights& weights);
void from_json(const Json& json, RiskWeights& weights);
void to_json(Json& json, const LearnedModel& model);
void from_json(const Json& json, LearnedModel& model);
void to_json(Json& json, const LeadSignalFeatures& features);
void from_json(const Json& json, LeadSignalFeatures& features);
// A bare JSON string holding the raw text.
void to_json(Json& json, ThrottleOutcomeLabel label);
void from_json(const Json& json, ThrottleOutcomeLabel& label);

}  // namespace ordax
