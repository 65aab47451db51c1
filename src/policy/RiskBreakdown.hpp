#pragma once

#include <map>
#include <string>
#include <vector>

namespace ordax {

// One risk evaluation of the fan policy, taken apart. Never stored: its maps and
// flags reach the outside through DecisionAttribution.
struct RiskBreakdown {
    double score = 0;       // 0..1
    double hotTemp = 0;     // the hotter of CPU and GPU
    double predTemp5s = 0;  // hotTemp five seconds ahead at the current (non-negative) slope
    double slopeCps = 0;    // the context's slope, unclamped
    double headroomComponent = 0;
    double droopComponent = 0;
    double utilizationComponent = 0;
    double burstComponent = 0;
    double softCapComponent = 0;
    double thermalDebtComponent = 0;  // 0..sessionThermalDebtMaxBoost
    double tailSuppressionComponent = 0;
    double systemConstraintComponent = 0;
    double grantDeficitComponent = 0;  // before weighting
    // "headroom", "slope", "droop", "utilization", "burst", "softCap",
    // "thermalDebt", "tailSettling", "systemConstraint", "grantDeficit", "thermalBoost".
    std::map<std::string, double> riskComponents;
    // The raw scales of the normaliser state in use, keyed in snake case.
    std::map<std::string, double> normalizersUsed;
    std::vector<std::string> fallbackFlags;  // empty or {"normalizer_fallback"}
    double adaptivePathContribution = 0;

    bool operator==(const RiskBreakdown&) const = default;
};

}  // namespace ordax
