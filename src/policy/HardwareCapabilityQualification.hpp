#pragma once

#include <cstdint>
#include <optional>

#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// Which samples may teach the capability calibration, when the calibration is
// ready to judge clocks, and which GPU conditions count as credible throttle
// demand or a hidden budget constraint. Pure functions: no state, no failure.
//
// Tests that look at the CPU limits compare the available processors with the
// number active now; that count is a parameter so tests can choose it.
namespace HardwareCapabilityQualification {

// Requested and granted GPU level that counts as a top state for high-band learning.
inline constexpr double gpuTopStateFloor = 8.5;
// Requested level that counts as top demand.
inline constexpr double gpuTopRequestedDemandFloor = 8.0;
// Granted level at or below which the probe reports no granted state.
inline constexpr double gpuGrantedStatePresentFloor = 0.5;
// Largest grant deficit that still counts as a full grant.
inline constexpr double gpuGrantDeficitTolerance = 0.25;
inline constexpr std::int64_t gpuReadyDwellSamples = 4;
inline constexpr std::int64_t gpuJudgmentDwellSamples = 4;
inline constexpr std::int64_t gpuGrantedStateTrustObservationThreshold = 3;
inline constexpr std::int64_t gpuGrantedStateTrustMargin = 2;
inline constexpr double gpuProbeFullClockToleranceMHz = 3.0;
inline constexpr std::int64_t cpuReadyObservationCount = 3;
inline constexpr double cpuCandidateResetRatio = 1.02;
inline constexpr double cpuNearBestRatio = 0.97;

enum class GPUGrantedStateTrustObservation { none, coherent, incoherent };

// One P-cluster clock judged against the current high-band candidate.
struct CPUHighBandObservation {
    enum class Kind { newCandidate, nearBest, none };

    Kind kind = Kind::none;
    double clockMHz = 0;  // meaningful for newCandidate and nearBest only

    static CPUHighBandObservation newCandidate(double mhz) { return {Kind::newCandidate, mhz}; }
    static CPUHighBandObservation nearBest(double mhz) { return {Kind::nearBest, mhz}; }
    static CPUHighBandObservation none() { return {}; }

    bool operator==(const CPUHighBandObservation& other) const {
        return kind == other.kind && (kind == Kind::none || clockMHz == other.clockMHz);
    }
};

bool gpuReadyForJudgment(const std::optional<GPUClockCapabilityCalibration>& calibration);
bool cpuReadyForJudgment(const std::optional<CPUClockCapabilityCalibration>& calibration);

bool qualifiesCPUForClockJudgment(const TelemetrySample& sample);
bool qualifiesGPUForClockJudgment(const TelemetrySample& sample);

// Absent without probes; otherwise the larger of the average and dominant level.
std::optional<double> gpuRequestedLevel(const TelemetrySample& sample);
std::optional<double> gpuGrantedLevel(const TelemetrySample& sample);

bool isGPUActive(const TelemetrySample& sample);
bool isCPUActive(const TelemetrySample& sample);

// The GPU power target holds the GPU back: reported (above 0) and binding as
// any system limit binds.
bool gpuPowerTargetBinding(const ExperimentalTelemetryProbes& probes);

bool gpuHasCredibleThrottleDemand(const TelemetrySample& sample,
                                  std::int64_t activeProcessors = activeProcessorCount());

// The GPU is held back by a budget that no public limit shows: a trusted probe
// reports top demand granted at least one whole level short.
bool gpuHiddenBudgetConstraintActive(
    const TelemetrySample& sample,
    const std::optional<GPUGrantedStateTrustCalibration>& grantedStateTrust,
    std::int64_t activeProcessors = activeProcessorCount());

bool qualifiesGPUForHighBandLearning(const TelemetrySample& sample,
                                     std::int64_t activeProcessors = activeProcessorCount());

GPUGrantedStateTrustObservation classifyGPUGrantedStateTrustObservation(
    const TelemetrySample& sample, double fullSpeedReferenceMHz);

GPUGrantedStateTrustCalibration updatedGPUGrantedStateTrust(
    GPUGrantedStateTrustCalibration trust, GPUGrantedStateTrustObservation observation);

GPUProbeTrustVerdict recomputeGPUGrantedStateTrustVerdict(
    const GPUGrantedStateTrustCalibration& trust);

CPUHighBandObservation classifyCPUHighBandObservation(
    const TelemetrySample& sample, double currentCandidateHighMHz,
    std::int64_t activeProcessors = activeProcessorCount());

}  // namespace HardwareCapabilityQualification

}  // namespace ordax
