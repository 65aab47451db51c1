#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "control_loop/ControlLoopState.hpp"
#include "control_loop/LoadBiases.hpp"
#include "control_loop/MachineView.hpp"
#include "control_loop/StartupController.hpp"
#include "policy/PolicyContext.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/FanLimits.hpp"
#include "shared/TelemetrySample.hpp"

// While the system drives the fans, a shadow of the quiet-hybrid controller
// runs on the same telemetry and shows what the loop would do: when it would
// take the fans, what it would command after its guards, and when it would
// hand them back. It runs the live controller's own functions on its own copy
// of the controller state (SystemPreviewState) and reads the live picture of
// the machine. It never writes a fan, raises an event or writes to the store.
namespace ordax {

// What the system runs a fan at, as the loop reads it: the higher of target
// and speed within the fan's range, a fan showing neither at its minimum.
double observedSystemTarget(const FanLimits& fan);
std::vector<double> observedSystemTargets(const std::vector<FanLimits>& fans);

// The system's own fan targets as a decision ("System fan target baseline",
// confidence 0.2); absent without fans.
std::optional<ControlDecision> syntheticSystemBaselineDecision(const std::vector<FanLimits>& fans,
                                                               double risk, ControlMode mode);

// What the policy reads on one tick of a controller, the live one or its
// shadow: the machine's picture with the given controller parameters, the
// controller's own mode, start-up state and last decision, and the tick's
// readings, slope, burst boost and biases.
PolicyContext policyContext(const MachineView& machine,
                            const std::optional<AdaptiveLeadModel>& adaptiveModel,
                            const std::optional<AdaptiveControllerParameters>& policyParameters,
                            ControlMode mode, StartupControlState startupState,
                            const std::optional<ControlDecision>& previousDecision,
                            const TelemetrySample& sample,
                            const std::optional<TelemetrySample>& previousSample,
                            const std::vector<FanLimits>& fans, double tempSlopeCps,
                            double burstBoost, const SessionLoadBiases& biases);

// While the shadow holds the fans: per fan, the greatest of its speed, its
// target and the shadow's last command (the last one for fans beyond the
// decision). Absent otherwise.
std::optional<std::vector<double>> projectedSystemPreviewShadowRPM(const SystemPreviewState& state,
                                                                   const TelemetrySample& sample);
// The sample with its fan lists replaced by the shadow RPM while there is one.
TelemetrySample systemPreviewSample(const SystemPreviewState& state, const TelemetrySample& sample);
// The same, written over `into`: a sample copied over another reuses its allocations.
void assignSystemPreviewSample(const SystemPreviewState& state, const TelemetrySample& sample,
                               TelemetrySample& into);
// The previous preview sample taken out of the state, to be written over by the next one
// before it is noted (an empty sample when there is none).
TelemetrySample reclaimSystemPreviewSample(SystemPreviewState& state);
// The fans as the shadow sees them: running at the shadow RPM while there is one.
std::vector<FanLimits> projectedSystemPreviewFans(const SystemPreviewState& state,
                                                  const std::vector<FanLimits>& fans,
                                                  const TelemetrySample& sample);
// The newest preview sample becomes the last one, the last one the previous.
void noteSystemPreviewSample(SystemPreviewState& state, TelemetrySample previewSample);

// The live controller's figures the shadow reads, each taken where the live
// controller takes them.
struct SystemPreviewInputs {
    ControlMode loopMode = ControlMode::systemAuto;
    const MachineView& machine;
    const std::optional<AdaptiveLeadModel>& adaptiveModel;
    // The policy's parameters: the preview's own when it has them, else the live ones.
    const std::optional<AdaptiveControllerParameters>& policyParameters;
    // The live start-up statistics, asked with the preview's smoothed risk.
    std::function<StartupStatistics(double riskEMA)> startupStatistics;
    std::size_t liveWindowCount = 0;
    double liveTailSettlingBias = 0;
    double lastInstantTempSlopeCps = 0;
    double emaTempSlopeCps = 0;
    double burstActivationThreshold = 0;
    // The thermal onset floor of the preview sample.
    double thermalOnsetFloorC = 0;
    const std::vector<FanLimits>& cachedFans;
};

// The strict clock-throttle verdicts of the tick as the shadow reads them.
struct SystemPreviewThrottle {
    bool rawCPU = false;
    bool rawGPU = false;
    std::optional<double> rawGPUReferenceMaxMHz;
    // The held verdict: the assessment's clear hold carried into the decision.
    bool held = false;
    bool heldClockRecovered = true;
};

// One shadow tick on the tick's work sample, previous sample, fans and slope:
// absent outside system-automatic mode or without fans; the system baseline
// while the shadow would leave the fans to the system; else its guarded decision.
std::optional<ControlDecision> buildSystemPreviewDecision(
    SystemPreviewState& state, const SystemPreviewInputs& inputs, const TelemetrySample& sample,
    const std::optional<TelemetrySample>& previousSample, const std::vector<FanLimits>& fans,
    double tempSlopeCps, const SystemPreviewThrottle& throttle);
// The same with the tick's preview sample (systemPreviewSample of this state and sample)
// already at hand.
std::optional<ControlDecision> buildSystemPreviewDecision(
    SystemPreviewState& state, const SystemPreviewInputs& inputs, const TelemetrySample& sample,
    const TelemetrySample& preview, const std::optional<TelemetrySample>& previousSample,
    const std::vector<FanLimits>& fans, double tempSlopeCps, const SystemPreviewThrottle& throttle);

}  // namespace ordax
