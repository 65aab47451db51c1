#pragma once

#include <deque>
#include <optional>

#include "control_loop/ControlContextWindow.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/Date.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/TelemetrySample.hpp"
#include "shared/ThrottleAssessment.hpp"

// Whether the CPU performance cluster or the GPU is clock-throttled right now.
// Each signal compares the clock with a reference high-load clock and a floor
// below it, and fires only under enough load, when the other side of the chip
// is not the cause, and when the temperatures make a thermal cause plausible.
// With a capability tracker the reference is the machine's learnt calibration;
// without one, the largest clock seen at near-full load in the last minute and
// the learnt reference model stand in. None of it fails.
namespace ordax {

// One channel's verdict. It carries all three clocks, only the current one, or
// none; it is throttled only with all three.
struct ClockThrottleEvaluation {
    bool isThrottled = false;
    std::optional<double> currentMHz;
    std::optional<double> floorMHz;
    std::optional<double> referenceMaxMHz;

    bool operator==(const ClockThrottleEvaluation&) const = default;
};
using CPUClockThrottleEvaluation = ClockThrottleEvaluation;
using GPUClockThrottleEvaluation = ClockThrottleEvaluation;

struct PerformanceThrottleEvaluation {
    CPUClockThrottleEvaluation cpu;
    GPUClockThrottleEvaluation gpu;

    bool anyThrottled() const { return cpu.isThrottled || gpu.isThrottled; }
    // The same evaluation with a channel also throttled while the assessment
    // still holds its warning, so a decision sees the warning's clear hold.
    PerformanceThrottleEvaluation heldBy(const ThrottleAssessment& assessment) const;

    bool operator==(const PerformanceThrottleEvaluation&) const = default;
};

struct NearFullClockReading {
    Date timestamp{};
    double freqMHz = 0;
};

// The clocks seen at near-full load in the last 60 s, oldest first. They live
// as long as the loop: neither a mode change nor a stop clears them.
struct NearFullClockWindows {
    std::deque<NearFullClockReading> cpu;  // read by the signal without a tracker only
    std::deque<NearFullClockReading> gpu;
};

// What the signals read of the loop's state.
struct ClockThrottleInputs {
    bool hasCapabilityTracker = false;
    const std::optional<HardwareCapabilityCalibration>& calibration;
    bool hasLearnedReferenceModel = false;
    const LearnedModel& model;
    const std::optional<AdaptiveControllerParameters>& adaptiveControllerParameters;
    const std::optional<ThrottleBoundaryEstimate>& throttleBoundaryEstimate;
    const std::optional<ControlContextSnapshot>& controlContextSnapshot;
    const ControlContextWindow& window;
};

// The sample's CPU limits: speed or scheduler below 99.5 %, or fewer CPUs
// available than are active (the processor count is read only when needed).
bool cpuConstraintFlag(const TelemetrySample& sample);
// A public system constraint: a thermal warning, a CPU limit, or a graphics
// limit below 99.5 %.
bool systemConstraintFlag(const TelemetrySample& sample);
// The sample's text of its constraints, absent when there are none.
std::optional<std::string> systemConstraintText(const TelemetrySample& sample);

CPUClockThrottleEvaluation strictCPUClockThrottleSignal(NearFullClockWindows& windows,
                                                        const ClockThrottleInputs& inputs,
                                                        const TelemetrySample& sample);
GPUClockThrottleEvaluation strictGPUClockThrottleSignal(NearFullClockWindows& windows,
                                                        const ClockThrottleInputs& inputs,
                                                        const TelemetrySample& sample);
// Both signals, CPU first.
PerformanceThrottleEvaluation evaluatePerformanceThrottle(NearFullClockWindows& windows,
                                                          const ClockThrottleInputs& inputs,
                                                          const TelemetrySample& sample);

// A system thermal warning or constraint, serious thermal pressure, or a
// temperature at or above the thermal onset floor.
bool performanceThrottleThermallyPlausible(const ClockThrottleInputs& inputs,
                                           const TelemetrySample& sample);

// The temperature from which a clock drop may be thermal: 10 °C above the
// coolest recent SoC, kept between 14 °C and 2 °C below the boundary.
double performanceThrottleThermalOnsetFloorC(const ClockThrottleInputs& inputs,
                                             const TelemetrySample& sample);

// The learnt GPU floor ratio when it is usable (strictly between 0 and 1).
std::optional<double> strictGPUClockFloorRatio(
    const std::optional<AdaptiveControllerParameters>& parameters);

// Have the clocks come back? The GPU answers by its current clock against its
// reference; without both it counts as recovered.
bool gpuClockRecoveredForPostRecoveryProbe(const GPUClockThrottleEvaluation& gpu,
                                           std::optional<double> gpuFloorRatio);
// Not while the CPU clock is under its floor; otherwise as the GPU answers.
bool performanceThrottleRecoveredForPostRecoveryProbe(
    const PerformanceThrottleEvaluation& evaluation, std::optional<double> gpuFloorRatio);

}  // namespace ordax
