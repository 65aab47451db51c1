#pragma once

#include "policy/ControlPolicyDecision.hpp"
#include "policy/PolicyContext.hpp"
#include "policy/RiskBreakdown.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/ThermalLevels.hpp"

// The stateless fan policy: from one context, how close the machine is to being
// throttled, and what the fans should do about it. Every function is pure, never
// throws and answers degenerate input (NaN, infinities, zero clocks, no fans)
// with a defined value, so the control loop and its system-auto preview can call
// it on any state.
namespace ordax::ControlPolicy {

// The 0..1 risk of the context.
double riskScore(const PolicyContext& context);

// The pieces below are the policy's own; they are declared here for the
// decision and for tests.

RiskBreakdown riskBreakdown(const PolicyContext& context);

// The boost the system's own thermal pressure level adds to the risk.
double thermalPressureBoost(ThermalPressureLevel level);

// A load ramping up fast from a low base while the temperature is close to the
// boundary: the fans should pre-cool. 0..1.
double burstRampComponent(const PolicyContext& context);

// Quiet modes: the SoC temperature is climbing into a band below the boundary
// under real load. 0..1.
double quietSoCSoftCapComponent(const PolicyContext& context, double boundaryTemp,
                                const AdaptiveNormalizerState& normalizers);

// Quiet modes: the load has just collapsed far from the boundary, so the fans
// may settle. 0..1.
double quietLoadCollapseSeverity(const PolicyContext& context, double predTemp5s,
                                 double droopComponent, double softCapComponent,
                                 double boundaryTemp);

// The GPU asks for a high performance state, is granted less, and is busy. 0..1.
double gpuGrantDeficitComponent(const PolicyContext& context);

}  // namespace ordax::ControlPolicy
