#pragma once

#include <optional>
#include <vector>

#include "shared/AdaptiveControlState.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "store/RunDataset.hpp"

namespace ordax {

// The fan policy's tuning learnt from recent runs (oldest first): risk
// thresholds from the recorded risks, low-load bounds from power and load,
// hysteresis bands and ramp rates from the steps of the applied and of the
// modelled fan commands, boost weights from the normalisers, and the active
// model's threshold, horizon, weights and curve as seeds. Consecutive control
// events are paired across run boundaries too. The floor ratio is the learnt
// strict GPU clock floor, 0 without one. Source "profiling_refresh". Never fails.
AdaptiveControllerParameters deriveAdaptiveControllerParameters(
    const std::vector<RunDataset>& runs, const AdaptiveLeadModel& activeModel,
    const AdaptiveNormalizerState& normalizers, std::optional<double> strictGPUClockFloorRatio);

}  // namespace ordax
