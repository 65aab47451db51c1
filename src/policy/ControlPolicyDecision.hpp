#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "policy/PolicyContext.hpp"
#include "policy/RiskBreakdown.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/LearnedModel.hpp"

// From risk to fan speeds: the decision and the one line that explains it.
// Pure functions that never throw.
namespace ordax::ControlPolicy {

// One target per fan, its reason, confidence and risk, and what shaped it. The
// early answers (system mode, no fans, serious thermal pressure) carry no
// attribution and, without fans, no targets.
ControlDecision decide(const PolicyContext& context);

// The one-line reason a decision computed from the fan curve carries: which
// pressure dominates this evaluation.
std::string reason(const PolicyContext& context, const RiskBreakdown& breakdown);

// The same with the active processor count the breakdown was made with.
std::string reason(const PolicyContext& context, const RiskBreakdown& breakdown,
                   std::int64_t activeProcessors);

// The risk at which the fans start to pre-cool: the adaptive model's, else the
// learnt controller parameters', else the default model's.
double warningThreshold(const PolicyContext& context);

// The burst component above which a burst counts as active: the learnt entry
// "burstActivationRisk", else the warning threshold. Not yet bounded to 0..1.
double burstActivationRisk(const PolicyContext& context);

// The pieces below are the decision's own; they are declared here for tests.

// An estimate resting on enough observations, narrow enough and not far below
// the model's own boundary.
bool isTrustedBoundaryEstimate(const std::optional<ThrottleBoundaryEstimate>& estimate,
                               const LearnedModel& model);

// 0..1: how far the fans may be led by the estimate rather than by risk alone.
double boundaryConfidence(const std::optional<ThrottleBoundaryEstimate>& estimate,
                          const LearnedModel& model);

// Extra margin below the boundary for a SoC already warm above its quiet level
// or heating quickly per watt; -1..2.5 °C.
double contextAwareMarginOffset(const PolicyContext& context, const RiskBreakdown& breakdown);

// The fan fraction of the curve at the given risk, linear between knots sorted
// by risk; clamp01(risk) without knots.
double fanTargetFraction(double risk, const std::vector<FanCurveKnot>& fanCurveKnots);
// fanTargetFraction of each risk, in order, with the curve sorted once.
std::vector<double> fanTargetFractions(std::span<const double> risks,
                                       const std::vector<FanCurveKnot>& fanCurveKnots);

// The machine has settled near its quiet power, so a load tail may hold the
// fans on a lower threshold.
bool quietLowPowerTailHoldActive(const PolicyContext& context);

// While a collapsed load is being held, the fraction the fans should not drop
// under while the machine is still warm; never above the previous fraction.
std::optional<double> quietLoadCollapseTempTrackedFloorScalar(const PolicyContext& context,
                                                              double tailSuppression,
                                                              double previousScalar);

// The least fan fraction under SoC soft-cap pressure in the quiet modes.
double quietSoCSoftCapFloorFraction(const PolicyContext& context, double softCapComponent);

// After a GPU grant deficit, the fraction to unwind from slowly while the GPU
// stays busy in the quiet modes.
std::optional<double> gpuGrantDeficitRecoveryHoldFloorScalar(const PolicyContext& context,
                                                             std::span<const double> minByFan,
                                                             std::span<const double> maxByFan);

}  // namespace ordax::ControlPolicy
