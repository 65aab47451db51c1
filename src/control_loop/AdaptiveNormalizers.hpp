#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "control_loop/ControlContextWindow.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/TelemetrySample.hpp"

// The typical size of each lead-risk feature on this machine under its recent
// load, so that "high" means high for this machine; and the proxy risk that
// the loop computes for every past window entry from those scales.
namespace ordax {

// What the adaptive estimators read of the loop's learnt state. The live loop
// passes its own fields; the system-auto preview passes its own window with
// the live rest.
struct AdaptiveEstimatorInputs {
    const ControlContextWindow& window;
    const LearnedModel& model;
    const std::optional<AdaptiveLeadModel>& adaptiveModel;
    const std::optional<ThrottleBoundaryEstimate>& throttleBoundaryEstimate;
    const std::optional<AdaptiveNormalizerState>& adaptiveNormalizerState;
    const std::optional<AdaptiveControllerParameters>& adaptiveControllerParameters;
    double riskEMA = 0;

    // The estimate's median when one is held, else the learnt throttle temperature.
    double boundaryTempC() const;
};

// Absent while the window holds fewer than two entries (the held record then
// stays in force).
std::optional<AdaptiveNormalizerState> buildAdaptiveNormalizerState(
    const AdaptiveEstimatorInputs& inputs, const TelemetrySample& currentSample,
    double tempSlopeCps);

// 0..1: the mean of the entry's headroom, slope, power and utilisation terms,
// each against its scale. index must lie inside the window.
double proxyRisk(const AdaptiveEstimatorInputs& inputs, std::size_t index,
                 const AdaptiveNormalizerState& normalizers);

// proxyRisk of every window entry, oldest first, in one pass.
std::vector<double> proxyRiskSeries(const AdaptiveEstimatorInputs& inputs,
                                    const AdaptiveNormalizerState& normalizers);

// The proxy-risk series when normalisers are held and the window is not empty,
// else the smoothed policy risk alone.
std::vector<double> riskSeriesFallback(const AdaptiveEstimatorInputs& inputs);

// The burst boost above which burst pre-cooling activates, 0.05..0.3: the
// default (or a stored) bar averaged with the high end of recent scaled risk.
double burstActivationRiskThreshold(const AdaptiveEstimatorInputs& inputs);

}  // namespace ordax
