#pragma once

#include <optional>

// Whether a clock below its reference is a sign of throttling. A lower clock on
// an idle processor is ordinary power saving, so every judgement weighs the drop
// by how busy the processor is at that moment. All of it is stateless and never
// fails: unusable clocks and loads give "not throttled" or 0.
//
// A relative drop is (reference - current) / reference: 0 at the reference, 1
// when the clock is gone; values outside [0, 1] are clamped.

namespace ordax::DroopSignal {

inline constexpr double cpuLoadStartPct = 25.0;
inline constexpr double cpuLoadFullPct = 70.0;
inline constexpr double gpuLoadStartPct = 55.0;
inline constexpr double gpuLoadFullPct = 85.0;
inline constexpr double significantDroopThreshold = 0.12;

double cpuAlignedDroop(double rawDrop, double cpuUtilPct);
double gpuAlignedDroop(double rawDrop, double gpuUtilPct);
// The larger of the two aligned droops.
double peakAlignedDroop(double cpuDrop, double gpuDrop, double cpuUtilPct, double gpuUtilPct);
// The two clamped drops averaged with their load ramps as weights; 0 when
// neither side is loaded.
double weightedAlignedDroop(double cpuDrop, double gpuDrop, double cpuUtilPct, double gpuUtilPct);
bool isSignificant(double cpuDrop, double gpuDrop, double cpuUtilPct, double gpuUtilPct);

}  // namespace ordax::DroopSignal

namespace ordax::CPUClockThrottleSignal {

// A fully loaded CPU reaches the significant droop at 88 % of its reference.
inline constexpr double floorRatio = 0.88;

// The strict P-cluster floor; 0 for an unusable reference.
double floorMHz(double referenceMaxMHz);
bool isThrottled(double currentPFreqMHz, double referenceMaxMHz, double cpuUtilPct);

}  // namespace ordax::CPUClockThrottleSignal

namespace ordax::GPUClockThrottleSignal {

inline constexpr double floorOffsetMHz = 12.0;
inline constexpr double ratioFloorToleranceMHz = 1.0;

// reference - 12 MHz, lowered to ratio x reference when a ratio strictly
// between 0 and 1 is given; 0 for an unusable reference.
double floorMHz(double referenceMaxMHz, std::optional<double> strictFloorRatio = std::nullopt);
bool isThrottled(double currentGPUFreqMHz, double referenceMaxMHz,
                 std::optional<double> strictFloorRatio = std::nullopt);
// The largest usable clock of the three candidates; 0 when none is usable.
double referenceMax(double rollingNearFullLoadMaxMHz, double telemetryMaxMHz,
                    double baselineGPUFreqMHz);

}  // namespace ordax::GPUClockThrottleSignal
