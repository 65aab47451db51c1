/*
 * Turns a clock's shortfall against its reference into a throttling verdict or a load-weighted
 * figure. The CPU side scales the clamped relative drop by load and compares it with the
 * significance threshold. The GPU side compares the clock with a floor in MHz and takes no load,
 * so its caller must already know that the GPU is busy. Nothing is kept between calls.
 */
#include "policy/ClockThrottleSignals.hpp"

#include <algorithm>
#include <cmath>

#include "policy/PolicyMath.hpp"

namespace ordax {

namespace DroopSignal {

double cpuAlignedDroop(double rawDrop, double cpuUtilPct) {
    return clamp01(rawDrop) * loadRamp(cpuUtilPct, cpuLoadStartPct, cpuLoadFullPct);
}

double gpuAlignedDroop(double rawDrop, double gpuUtilPct) {
    return clamp01(rawDrop) * loadRamp(gpuUtilPct, gpuLoadStartPct, gpuLoadFullPct);
}

double peakAlignedDroop(double cpuDrop, double gpuDrop, double cpuUtilPct, double gpuUtilPct) {
    return std::max(cpuAlignedDroop(cpuDrop, cpuUtilPct), gpuAlignedDroop(gpuDrop, gpuUtilPct));
}

// The weights cancel when only one side is loaded, so a drop of 0.3 there stays 0.3 even at light
// load. With ramps of 1 and 0.5 and drops of 0.2 and 0.1 the result is 0.25 / 1.5, about 0.17.
double weightedAlignedDroop(double cpuDrop, double gpuDrop, double cpuUtilPct, double gpuUtilPct) {
    const double cpuWeight = loadRamp(cpuUtilPct, cpuLoadStartPct, cpuLoadFullPct);
    const double gpuWeight = loadRamp(gpuUtilPct, gpuLoadStartPct, gpuLoadFullPct);
    const double total = cpuWeight + gpuWeight;
    if (total <= 0.0001) {
        return 0;
    }
    return clamp01((clamp01(cpuDrop) * cpuWeight + clamp01(gpuDrop) * gpuWeight) / total);
}

bool isSignificant(double cpuDrop, double gpuDrop, double cpuUtilPct, double gpuUtilPct) {
    return peakAlignedDroop(cpuDrop, gpuDrop, cpuUtilPct, gpuUtilPct) >= significantDroopThreshold;
}

}  // namespace DroopSignal

namespace CPUClockThrottleSignal {

double floorMHz(double referenceMaxMHz) {
    return isUsableClock(referenceMaxMHz) ? floorRatio * referenceMaxMHz : 0;
}

// At full load a 4000 MHz reference and a 3500 MHz clock give a drop of 0.125, which passes 0.12;
// 3600 MHz gives 0.1 and does not. A clock above its reference gives a negative drop, clamped to
// 0.
bool isThrottled(double currentPFreqMHz, double referenceMaxMHz, double cpuUtilPct) {
    if (!isUsableClock(currentPFreqMHz) || !isUsableClock(referenceMaxMHz)) {
        return false;
    }
    const double difference = referenceMaxMHz - currentPFreqMHz;
    // Below 1 MHz a division would blow a rounding error up into a drop.
    const double relativeDrop = referenceMaxMHz >= 1 ? difference / referenceMaxMHz : difference;
    return DroopSignal::cpuAlignedDroop(relativeDrop, cpuUtilPct) >=
           DroopSignal::significantDroopThreshold;
}

}  // namespace CPUClockThrottleSignal

namespace GPUClockThrottleSignal {

namespace {

std::optional<double> usableRatio(std::optional<double> ratio) {
    if (ratio && std::isfinite(*ratio) && *ratio > 0 && *ratio < 1) {
        return ratio;
    }
    return std::nullopt;
}

// A reference of 12 MHz or less gives 0, which isThrottled treats as no floor at all.
double baseFloor(double referenceMaxMHz) {
    return std::max(referenceMaxMHz - floorOffsetMHz, 0.0);
}

}  // namespace

double floorMHz(double referenceMaxMHz, std::optional<double> strictFloorRatio) {
    if (!isUsableClock(referenceMaxMHz)) {
        return 0;
    }
    const double base = baseFloor(referenceMaxMHz);
    // The ratio can only lower the floor: at 1400 MHz the base is 1388, and a ratio of 0.999
    // (1398.6) leaves it there.
    if (const auto ratio = usableRatio(strictFloorRatio)) {
        return std::min(base, *ratio * referenceMaxMHz);
    }
    return base;
}

bool isThrottled(double currentGPUFreqMHz, double referenceMaxMHz,
                 std::optional<double> strictFloorRatio) {
    if (!isUsableClock(currentGPUFreqMHz) || !isUsableClock(referenceMaxMHz)) {
        return false;
    }
    const double base = baseFloor(referenceMaxMHz);
    if (const auto ratio = usableRatio(strictFloorRatio)) {
        // With a reference of 1405 MHz and a ratio of 0.9 the floor is 1264.5, cut to 1264, so
        // only clocks under 1263 MHz count as throttled.
        const double floor = std::min(base, *ratio * referenceMaxMHz);
        if (floor <= 0) {
            return false;
        }
        // A learnt ratio floor is fuzzy, so it is judged on whole MHz with a
        // little tolerance.
        return currentGPUFreqMHz + ratioFloorToleranceMHz < std::floor(floor);
    }
    if (base <= 0) {
        return false;
    }
    return currentGPUFreqMHz < base;
}

double referenceMax(double rollingNearFullLoadMaxMHz, double telemetryMaxMHz,
                    double baselineGPUFreqMHz) {
    return std::max({usableClockMHz(rollingNearFullLoadMaxMHz), usableClockMHz(telemetryMaxMHz),
                     usableClockMHz(baselineGPUFreqMHz)});
}

}  // namespace GPUClockThrottleSignal

}  // namespace ordax
