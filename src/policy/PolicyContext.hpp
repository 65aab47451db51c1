#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/AdaptiveControlState.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Defaults.hpp"
#include "shared/FanLimits.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// Everything one evaluation of the fan policy sees. The control loop fills every
// field from its own state; the policy remembers nothing between calls, so the
// same context always gives the same result.
struct PolicyContext {
    TelemetrySample sample;
    std::optional<TelemetrySample> previousSample;  // absent on the first evaluation
    ControlMode mode = ControlMode::systemAuto;
    LearnedModel model = Defaults::defaultModel();
    std::optional<AdaptiveLeadModel> adaptiveModel;
    std::optional<ThrottleBoundaryEstimate> throttleBoundaryEstimate;
    std::optional<ControlContextSnapshot> controlContextSnapshot;
    std::optional<AdaptiveNormalizerState> adaptiveNormalizerState;
    std::optional<AdaptiveControllerParameters> adaptiveControllerParameters;
    StartupControlState startupState = StartupControlState::observe;
    std::vector<FanLimits> fans;  // the decision has one target per fan, in this order
    std::optional<ControlDecision> previousDecision;
    std::int64_t sampleIntervalMs = Defaults::tickIntervalMs;
    double tempSlopeCps = 0;  // smoothed by the loop; may be negative
    double externalBurstBoost = 0;
    double externalThermalDebtBoost = 0;
    double externalTailSettlingBias = 0;
    double externalGrantDeficitReleaseHoldBias = 0;
};

}  // namespace ordax
