#pragma once

#include <string>

#include "core/PolicyContext.hpp"
#include "core/RiskBreakdown.hpp"

// From risk to fan speeds: the decision and the one line that explains it.
// Pure functions that never throw.
namespace ordax::ControlPolicy {

// The one-line reason a decision computed from the fan curve carries: which
// pressure dominates this evaluation.
std::string reason(const PolicyContext& context, const RiskBreakdown& breakdown);

// The risk at which the fans start to pre-cool: the adaptive model's, else the
// learnt controller parameters', else the default model's.
double warningThreshold(const PolicyContext& context);

// The burst component above which a burst counts as active: the learnt entry
// "burstActivationRisk", else the warning threshold. Not yet bounded to 0..1.
double burstActivationRisk(const PolicyContext& context);

}  // namespace ordax::ControlPolicy
