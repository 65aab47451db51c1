#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "control_loop/ControlLoopState.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/ControlMode.hpp"
#include "shared/TelemetrySample.hpp"

// The start-up controller: observe while the machine is calm, anticipate when
// risk or power rise past this machine's usual levels, settle in steady once
// the risk is high, anticipation has lasted or the context is well known, and
// go back to observe at low load. The policy shapes its decision by the state.
// Thresholds come from the learnt controller parameters, or from the recent
// risk series and window when none are held. A state is kept for a dwell time
// before it may change, and a tick changes it at most once.
namespace ordax {

// The statistics of the recent risk series and the context window that the
// thresholds are derived from. The quantiles follow the loop's percentile
// rule (positive values only); each is absent when nothing positive is there.
struct StartupStatistics {
    std::optional<double> riskP20;
    std::optional<double> riskP55;
    std::optional<double> riskP65;
    std::optional<double> riskP85;
    double riskStandardDeviation = 0;
    // Of the window's total power and of its max(CPU, GPU) utilisation.
    std::optional<double> windowPowerP35;
    std::optional<double> windowPeakUtilP35;
    std::size_t windowCount = 0;
    // Mean of the floored intervals between neighbouring entries; absent with
    // fewer than two entries.
    std::optional<double> meanTickIntervalS;
};

struct StartupInputs {
    const std::optional<AdaptiveControllerParameters>& controllerParameters;
    const std::optional<AdaptiveLeadModel>& adaptiveModel;
    const std::optional<ControlContextSnapshot>& snapshot;
    double riskEMA = 0;
    StartupStatistics statistics;
};

// The eight thresholds in force for one tick.
StartupTransitionParams startupThresholds(const StartupInputs& inputs,
                                          const TelemetrySample& sample, double risk);

// How long a state holds before it may change, seconds.
double startupDwellSeconds(const StartupInputs& inputs, double anticipatoryMaxSecondsMultiplier);
// The shortest stretch in a state, seconds: the mean tick interval times
// max(0.5 √n, 2).
double startupMinimumDwellSeconds(const StartupStatistics& statistics);

// Advances the machine once for a tick with this sample and policy risk.
// Returns the new state when it changed (the caller reports it), absent
// otherwise. No mode gate: a caller in system-automatic mode holds it instead.
std::optional<StartupControlState> advanceStartupState(StartupProgressState& state,
                                                       const StartupInputs& inputs,
                                                       const TelemetrySample& sample, double risk);

// System-automatic: observe, with the start of the stretch forgotten; the
// time of the last change is kept.
void holdStartupInObserve(StartupProgressState& state);

// "Startup controller state changed to steady", no full stop.
std::string startupStateChangedText(StartupControlState state);

}  // namespace ordax
