/*
 * Sorts single telemetry samples by what they can show about the GPU and CPU clocks: whether a
 * unit is active, whether demand is high enough to judge or learn from, and whether a limit is in
 * the way. Limits are tested in two groups, public ones read from the sample and probe ones read
 * from the optional experimental probes, and the GPU predicates combine both with the requested
 * and granted levels. Trust observations add up to a verdict, which the hidden-budget test then
 * requires. Nothing is kept between calls, so streaks, candidates and counts belong to the caller.
 */
#include "policy/HardwareCapabilityQualification.hpp"

#include <algorithm>
#include <cmath>

#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax::HardwareCapabilityQualification {

namespace {

bool gpuLostPerformanceActive(const ExperimentalTelemetryProbes& probes) {
    // Written as a negated test so that a value that is not a number would count as no loss too.
    if (!(probes.gpuLostPerformancePct > 0)) {
        return false;
    }
    // Trimmed and uppercased first, so that " none" is dismissed just like "NONE"; a loss without
    // a stated reason does not count.
    const std::string reason =
        asciiUppercased(trimmingWhitespaceAndNewlines(probes.gpuLostPerformanceReason));
    return !reason.empty() && reason != "NONE" && reason != "INVALID";
}

bool publicLimitsClear(const TelemetrySample& sample, std::int64_t activeProcessors) {
    return !sample.publicThermalConstraintActive() &&
           !sample.cpuConstraintActive(activeProcessors) && !sample.graphicsConstraintActive() &&
           !sample.performanceWarningActive();
}

bool probeConstraintsClear(const ExperimentalTelemetryProbes& probes) {
    return probes.gpuCLTMConstrainedPct <= 0 && probes.gpuCLTMLevel < 1 &&
           !gpuPowerTargetBinding(probes) && !gpuLostPerformanceActive(probes);
}

// Evidence alone is not enough: a count can reach its threshold while no usable clock has been
// learnt, and then there is nothing to judge against.
bool readyForJudgment(const std::optional<double>& learnedHighMHz, std::int64_t evidence,
                      std::int64_t needed) {
    return learnedHighMHz && isUsableClock(*learnedHighMHz) && evidence >= needed;
}

// An absent level fails every floor, so a sample without probes never passes as showing demand or
// a grant.
bool atLeast(const std::optional<double>& level, double floor) {
    return level && *level >= floor;
}

}  // namespace

bool gpuReadyForJudgment(const std::optional<GPUClockCapabilityCalibration>& calibration) {
    return calibration &&
           readyForJudgment(calibration->learnedHighQualifiedMHz,
                            calibration->readinessEvidenceCount, gpuReadyDwellSamples);
}

// Readiness can be lost again: the tracker sets the evidence back to 1 at a new candidate clock,
// and two more near-best samples are then needed to reach 3, although the learnt clock stays.
bool cpuReadyForJudgment(const std::optional<CPUClockCapabilityCalibration>& calibration) {
    return calibration &&
           readyForJudgment(calibration->learnedHighQualifiedMHz,
                            calibration->readinessEvidenceCount, cpuReadyObservationCount);
}

bool gpuPowerTargetBinding(const ExperimentalTelemetryProbes& probes) {
    return probes.gpuPowerTargetPct > 0 && limitBinding(probes.gpuPowerTargetPct);
}

bool qualifiesCPUForClockJudgment(const TelemetrySample& sample) {
    return isUsableClock(sample.pFreqMHz) && usableUtilization(sample.cpuUtilPct) >= 70;
}

bool qualifiesGPUForClockJudgment(const TelemetrySample& sample) {
    return isUsableClock(sample.gpuFreqMHz) &&
           usableUtilization(sample.gpuUtilPct) >= Defaults::gpuThrottleUtilThresholdPct;
}

std::optional<double> gpuRequestedLevel(const TelemetrySample& sample) {
    if (!sample.experimentalProbes) {
        return std::nullopt;
    }
    const auto& p = *sample.experimentalProbes;
    // An average of 7.2 with a dominant level of 9 gives 9, which passes the 8.0 demand floor that
    // the average alone would miss.
    return std::max(p.gpuBoostRequestedAvgLevel,
                    static_cast<double>(p.gpuBoostRequestedDominantLevel));
}

std::optional<double> gpuGrantedLevel(const TelemetrySample& sample) {
    if (!sample.experimentalProbes) {
        return std::nullopt;
    }
    const auto& p = *sample.experimentalProbes;
    return std::max(p.gpuSoftwareGrantedAvgLevel,
                    static_cast<double>(p.gpuSoftwareGrantedDominantLevel));
}

bool isGPUActive(const TelemetrySample& sample) {
    if (!isUsableClock(sample.gpuFreqMHz)) {
        return false;
    }
    if (usableUtilization(sample.gpuUtilPct) > 0) {
        return true;
    }
    // With no utilization to go by, a requested or granted average above 0 still shows activity;
    // the dominant levels are not consulted here.
    const auto& probes = sample.experimentalProbes;
    return probes &&
           std::max(probes->gpuBoostRequestedAvgLevel, probes->gpuSoftwareGrantedAvgLevel) > 0;
}

bool isCPUActive(const TelemetrySample& sample) {
    // The bar is lower than the 70 percent for judging, so a clock at 40 percent load may still
    // teach the calibration without being judged.
    return isUsableClock(sample.pFreqMHz) && usableUtilization(sample.cpuUtilPct) >= 25;
}

// Goes from the strongest sign to the weakest: a limit that is already active settles the matter
// whatever the demand, and only an unconstrained sample with probes has to show top demand.
bool gpuHasCredibleThrottleDemand(const TelemetrySample& sample, std::int64_t activeProcessors) {
    if (sample.publicThermalConstraintActive() || sample.cpuConstraintActive(activeProcessors) ||
        sample.graphicsConstraintActive() || sample.performanceWarningActive()) {
        return true;
    }
    // Without probes nothing can show the demand is idle, so every sample counts.
    if (!sample.experimentalProbes) {
        return true;
    }
    const auto& p = *sample.experimentalProbes;
    if (p.gpuCLTMConstrainedPct > 0 || p.gpuCLTMLevel >= 1 || gpuPowerTargetBinding(p) ||
        gpuLostPerformanceActive(p)) {
        return true;
    }
    return atLeast(gpuRequestedLevel(sample), gpuTopRequestedDemandFloor);
}

// The other limits must all be clear, otherwise the missing grant could be put down to one of
// them. With top demand and a trusted verdict, a deficit of 1.0 counts and one of 0.9 does not.
bool gpuHiddenBudgetConstraintActive(
    const TelemetrySample& sample,
    const std::optional<GPUGrantedStateTrustCalibration>& grantedStateTrust,
    std::int64_t activeProcessors) {
    return sample.experimentalProbes && grantedStateTrust &&
           isTrusted(grantedStateTrust->verdict) &&
           atLeast(gpuRequestedLevel(sample), gpuTopRequestedDemandFloor) &&
           sample.experimentalProbes->gpuGrantDeficitLevel >= 1.0 &&
           publicLimitsClear(sample, activeProcessors) &&
           probeConstraintsClear(*sample.experimentalProbes);
}

// Stricter than the demand tests: both levels must reach 8.5, not 8.0. A request of 9 granted at
// 8.75 with a deficit of 0.25 passes; any active limit rules the sample out, since its clock would
// not show what the GPU can reach.
bool qualifiesGPUForHighBandLearning(const TelemetrySample& sample, std::int64_t activeProcessors) {
    return isUsableClock(sample.gpuFreqMHz) && publicLimitsClear(sample, activeProcessors) &&
           sample.experimentalProbes && atLeast(gpuRequestedLevel(sample), gpuTopStateFloor) &&
           atLeast(gpuGrantedLevel(sample), gpuTopStateFloor) &&
           sample.experimentalProbes->gpuGrantDeficitLevel <= gpuGrantDeficitTolerance &&
           probeConstraintsClear(*sample.experimentalProbes);
}

GPUGrantedStateTrustObservation classifyGPUGrantedStateTrustObservation(
    const TelemetrySample& sample, double fullSpeedReferenceMHz) {
    using Observation = GPUGrantedStateTrustObservation;
    if (!sample.experimentalProbes || !isUsableClock(sample.gpuFreqMHz) ||
        !isUsableClock(fullSpeedReferenceMHz)) {
        return Observation::none;
    }
    if (!atLeast(gpuRequestedLevel(sample), gpuTopRequestedDemandFloor)) {
        return Observation::none;
    }
    const double fullClockFloor = fullSpeedReferenceMHz - gpuProbeFullClockToleranceMHz;
    // The extra 1 MHz widens the tolerance: for a reference of 1400 the floor is 1397, and a clock
    // of 1396 still counts as full. A reference below 3 MHz gives a negative floor, which any
    // clock meets.
    const bool fullClock = fullClockFloor < 0 || fullClockFloor <= sample.gpuFreqMHz + 1;
    if (!fullClock) {
        return Observation::none;
    }
    // The level is absent only without probes, which the first check has ruled out, so it can be
    // dereferenced.
    const double granted = *gpuGrantedLevel(sample);
    const double deficit = sample.experimentalProbes->gpuGrantDeficitLevel;
    // A negative deficit can support the probe but never counts against it.
    if (deficit < 0) {
        return granted >= gpuTopRequestedDemandFloor ? Observation::coherent : Observation::none;
    }
    if (deficit <= gpuGrantDeficitTolerance && granted >= gpuTopRequestedDemandFloor) {
        return Observation::coherent;
    }
    // A granted level above 0.5 that was not coherent is ambiguous, so it casts no vote either
    // way.
    if (granted > gpuGrantedStatePresentFloor) {
        return Observation::none;
    }
    // Full clock under top demand, yet the probe reports no granted state and a
    // deficit of eight levels or more: the probe contradicts what the GPU does.
    if (deficit >= gpuTopRequestedDemandFloor) {
        return Observation::incoherent;
    }
    return Observation::none;
}

GPUGrantedStateTrustCalibration updatedGPUGrantedStateTrust(
    GPUGrantedStateTrustCalibration trust, GPUGrantedStateTrustObservation observation) {
    if (observation == GPUGrantedStateTrustObservation::coherent) {
        trust.coherentObservationCount += 1;
    } else if (observation == GPUGrantedStateTrustObservation::incoherent) {
        trust.incoherentObservationCount += 1;
    }
    // Recomputed even when nothing was counted, so the verdict always agrees with the counts it is
    // returned with.
    trust.verdict = recomputeGPUGrantedStateTrustVerdict(trust);
    return trust;
}

GPUProbeTrustVerdict recomputeGPUGrantedStateTrustVerdict(
    const GPUGrantedStateTrustCalibration& trust) {
    const std::int64_t c = trust.coherentObservationCount;
    const std::int64_t i = trust.incoherentObservationCount;
    // Both verdicts need three observations and a lead of two, so they cannot hold together. Three
    // coherent against one incoherent is trusted; three against two is unknown. A verdict is not
    // final: later observations can take it back to unknown or turn it round.
    if (i >= gpuGrantedStateTrustObservationThreshold && i >= c + gpuGrantedStateTrustMargin) {
        return GPUProbeTrustVerdict::incoherent;
    }
    if (c >= gpuGrantedStateTrustObservationThreshold && c >= i + gpuGrantedStateTrustMargin) {
        return GPUProbeTrustVerdict::trusted;
    }
    return GPUProbeTrustVerdict::unknown;
}

CPUHighBandObservation classifyCPUHighBandObservation(const TelemetrySample& sample,
                                                      double currentCandidateHighMHz,
                                                      std::int64_t activeProcessors) {
    const double p = sample.pFreqMHz;
    // A clock held under a binding CPU limit says nothing about what the cluster can hold.
    if (!isCPUActive(sample) || !publicLimitsClear(sample, activeProcessors)) {
        return CPUHighBandObservation::none();
    }
    const double k = currentCandidateHighMHz;
    // With a candidate of 4000, a clock of 4100 starts a new candidate, 3900 and 4050 are near
    // best, and 3800 says nothing. A candidate of 0, the tracker's starting value, lets the first
    // active clock take its place.
    if (!isUsableClock(k) || k * cpuCandidateResetRatio <= p) {
        return CPUHighBandObservation::newCandidate(p);
    }
    if (k * cpuNearBestRatio > p) {
        return CPUHighBandObservation::none();
    }
    return CPUHighBandObservation::nearBest(p);
}

}  // namespace ordax::HardwareCapabilityQualification
