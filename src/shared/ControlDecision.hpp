#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/ControlMode.hpp"
#include "shared/Json.hpp"

namespace ordax {

// Why a decision came out as it did; the policy owns the keys and texts.
struct DecisionAttribution {
    std::map<std::string, double> riskComponents;
    std::map<std::string, double> normalizersUsed;
    std::vector<std::string> constraintsApplied;  // in the order applied
    double tempPathContribution = 0;
    double adaptivePathContribution = 0;
    std::vector<std::string> fallbackFlags;

    bool operator==(const DecisionAttribution&) const = default;
};

// One output of the control policy: per-fan targets, in fan order.
struct ControlDecision {
    ControlMode mode = ControlMode::systemAuto;
    std::vector<double> requestedRPM;
    std::vector<double> clampedRPM;  // what is written to the fans and recorded as applied
    std::string reason;
    double confidence = 0;
    double risk = 0;
    std::optional<DecisionAttribution> attribution;

    bool operator==(const ControlDecision&) const = default;
};

void to_json(Json& json, const DecisionAttribution& attribution);
void from_json(const Json& json, DecisionAttribution& attribution);
void to_json(Json& json, const ControlDecision& decision);
void from_json(const Json& json, ControlDecision& decision);

}  // namespace ordax
