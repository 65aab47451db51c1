#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "policy/PolicyContext.hpp"
#include "policy/RiskBreakdown.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/TelemetrySample.hpp"

// The risk breakdown before it is named. The loop evaluates the policy several
// times a tick: riskScore needs only the score, and the decision builds the
// names straight into its attribution, so neither pays for maps and flags it
// would throw away.
namespace ordax::ControlPolicy {

struct RiskEvaluation {
    RiskBreakdown
        breakdown;  // every number; riskComponents, normalizersUsed and fallbackFlags empty
    double slopeComponent = 0;
    double thermalBoost = 0;
    AdaptiveNormalizerState normalizers;  // the state in use, learnt or instantaneous
    bool normalizerFallback = false;
};

// The processor count to compare available CPUs with. Only a sample that
// reports available CPUs needs it, and reading it may cost system calls, so
// every other sample gets a stand-in that no comparison reads.
std::int64_t activeProcessorsFor(const TelemetrySample& sample);

RiskEvaluation evaluateRisk(const PolicyContext& context, std::int64_t activeProcessors);

// The eleven named components and the six named scales of an evaluation.
std::map<std::string, double> riskComponentsOf(const RiskEvaluation& evaluation);
std::map<std::string, double> normalizersUsedOf(const AdaptiveNormalizerState& normalizers);

inline constexpr const char* kNormalizerFallback = "normalizer_fallback";

}  // namespace ordax::ControlPolicy
