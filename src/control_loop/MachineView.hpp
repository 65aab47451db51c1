#pragma once

#include <optional>

#include "shared/AdaptiveControlState.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/TelemetrySample.hpp"

// What the biases, the quiet-hybrid authority and its guards read of the
// loop's picture of the machine: the learnt model and the estimates the loop
// keeps of this machine. A shadow controller reads the same picture as the
// live one, so this is shared, not part of either controller's state.
namespace ordax {

// Below both bounds counts as low load.
struct LowLoadThresholds {
    double powerW = 0;
    double utilPct = 0;
};

// The learnt low-load bounds, kept within 6..18 W above the quiet power and
// 18..51 %; without parameters 10 W above the quiet power and 49 %.
LowLoadThresholds sessionLowLoadThresholds(
    const std::optional<ControlContextSnapshot>& snapshot,
    const std::optional<AdaptiveControllerParameters>& controllerParameters);

struct MachineView {
    const LearnedModel& model;
    const std::optional<AdaptiveNormalizerState>& normalizers;
    const std::optional<AdaptiveControllerParameters>& controllerParameters;
    const std::optional<ControlContextSnapshot>& snapshot;
    const std::optional<ThrottleBoundaryEstimate>& boundary;

    // The estimate's cautious low end when one is held, else the learnt
    // throttle temperature.
    double boundaryP10TempC() const;
    // The estimate's median when one is held, else the learnt throttle temperature.
    double boundaryP50TempC() const;
    // The snapshot's quiet power, 0 without a snapshot.
    double quiescentPowerW() const;
    LowLoadThresholds lowLoadThresholds() const;
};

// The greater of the CPU and GPU temperatures.
inline double hotTempC(const TelemetrySample& sample) {
    return sample.cpuTempC < sample.gpuTempC ? sample.gpuTempC : sample.cpuTempC;
}

// The greater of the CPU and GPU utilisations.
inline double peakUtilPct(const TelemetrySample& sample) {
    return sample.cpuUtilPct < sample.gpuUtilPct ? sample.gpuUtilPct : sample.cpuUtilPct;
}

}  // namespace ordax
