#pragma once

#include <optional>

#include "control_loop/AdaptiveNormalizers.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// The source text of every parameter record the loop derives itself.
inline constexpr const char* runtimeControllerParametersSource = "runtime_context_derived_v2";

// Re-derives the controller's thresholds, bands and ramp rates from the last
// five minutes: risk quantiles for the thresholds, the fans' own step sizes and
// rates for the bands and ramps. inputs.adaptiveControllerParameters is the
// record held so far (seeded or derived on the previous tick); its two learnt
// settings, the strict GPU floor ratio and the low-load ramp-down multiplier,
// pass on unchanged. Absent while the window holds fewer than two entries or
// no normalisers are held.
std::optional<AdaptiveControllerParameters> buildAdaptiveControllerParameters(
    const AdaptiveEstimatorInputs& inputs, const TelemetrySample& currentSample);

}  // namespace ordax
