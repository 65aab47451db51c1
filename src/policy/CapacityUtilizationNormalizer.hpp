#pragma once

#include <optional>
#include <utility>

#include "policy/CPUCapacityProfile.hpp"
#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// Utilisation as the share of the machine's real clock capacity in use: a core
// busy at half its clock has used half its capacity, and a busy efficiency
// core counts for what its clock is worth against a performance core. Pure
// functions; nothing fails, unusable input falls back to the raw figure.
namespace CapacityUtilizationNormalizer {

// The sample with cpuCapacityUtilPct and gpuCapacityUtilPct filled, every
// other field unchanged.
TelemetrySample normalizedSample(const TelemetrySample& sample,
                                 const std::optional<HardwareCapabilityCalibration>& calibration,
                                 const CPUCapacityProfile& cpuCapacityProfile);
// The same on the sample itself, without a copy of its probes.
void normalize(TelemetrySample& sample,
               const std::optional<HardwareCapabilityCalibration>& calibration,
               const CPUCapacityProfile& cpuCapacityProfile);

// The largest of the learnt high band, the sample's maximum and its current clock.
double cpuReferenceMaxMHz(const TelemetrySample& sample,
                          const std::optional<HardwareCapabilityCalibration>& calibration);
double gpuReferenceMaxMHz(const TelemetrySample& sample,
                          const std::optional<HardwareCapabilityCalibration>& calibration);
double efficiencyReferenceMaxMHz(const TelemetrySample& sample);

// The building blocks of normalizedSample.

// Raw utilisation scaled by the clock against its reference (ratio at most 1);
// the clamped raw figure when either clock is unusable.
double normalizedUtilizationPct(double rawUtilPct, double currentFreqMHz, double referenceMaxMHz);

// The per-cluster CPU figure; absent when the profile or the sample cannot support it.
std::optional<double> normalizedCPUCapacityUtilPct(
    const TelemetrySample& sample, const std::optional<HardwareCapabilityCalibration>& calibration,
    const CPUCapacityProfile& cpuCapacityProfile);

// Shares of the busy-equivalent cores placed on the P and E clusters.
struct BusyPlacement {
    double performanceShare;
    double efficiencyShare;

    bool operator==(const BusyPlacement&) const = default;
};
std::optional<BusyPlacement> cpuBusyPlacement(const TelemetrySample& sample,
                                              double performanceCoreCount,
                                              double efficiencyCoreCount,
                                              double busyEquivalentCores);

}  // namespace CapacityUtilizationNormalizer

}  // namespace ordax
