/*
 * Judges on each sample whether heat is holding the CPU or GPU clock down.
 * evaluatePerformanceThrottle asks both processors in turn; each compares its current clock with a
 * reference, then also demands a load that explains the verdict and a thermally plausible cause.
 * With a capability tracker the reference is the calibrated clock, otherwise it comes from recent
 * near-full readings and the learnt baselines. The caller's NearFullClockWindows is the only state
 * changed here, and it ages by sample timestamps, so samples should arrive in time order. The
 * recovery checks at the end reread the clocks in a finished evaluation.
 */
#include "control_loop/StrictClockThrottleSignals.hpp"

#include <algorithm>
#include <cmath>

#include "policy/ClockThrottleSignals.hpp"
#include "policy/HardwareCapabilityQualification.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

constexpr std::int64_t cpuReadinessEvidence = 3;
constexpr std::int64_t gpuReadinessEvidence = 4;
constexpr std::size_t gpuNearFullSamplesNeeded = 4;
constexpr double onsetCapBelowBoundaryC = 2;

ClockThrottleEvaluation notThrottled() {
    return {};
}

// Reports the clock without floor or reference when no judgement is possible. The recovery checks
// further down then find nothing to compare and do not hold recovery back.
ClockThrottleEvaluation currentOnly(double currentMHz) {
    return {.isThrottled = false,
            .currentMHz = currentMHz,
            .floorMHz = std::nullopt,
            .referenceMaxMHz = std::nullopt};
}

bool underThermalPressure(const TelemetrySample& sample) {
    return sample.thermalState == ThermalPressureLevel::serious ||
           sample.thermalState == ThermalPressureLevel::critical;
}

// Turns a stored but unusable clock into an absent one, so callers have a single case to test.
std::optional<double> usableLearntClock(const std::optional<double>& mhz) {
    if (mhz && isUsableClock(*mhz)) {
        return mhz;
    }
    return std::nullopt;
}

// Appends the reading (when asked) and forgets what is older than the
// reference window or is no clock at all.
void keepRecent(std::deque<NearFullClockReading>& window, const TelemetrySample& sample,
                std::optional<double> appendMHz) {
    // The append comes before the sweep so that a new reading that is no usable clock is dropped
    // again at once.
    if (appendMHz) {
        window.push_back({sample.timestamp, *appendMHz});
    }
    const Date cutoff = sample.timestamp - Seconds(Defaults::strictThrottleReferenceWindowSeconds);
    std::erase_if(window, [cutoff](const NearFullClockReading& reading) {
        return reading.timestamp < cutoff || !isUsableClock(reading.freqMHz);
    });
}

// An empty window gives 0, which lets callers take a maximum with other candidates and reject the
// result if nothing was found.
double largestClock(const std::deque<NearFullClockReading>& window) {
    double largest = 0;
    for (const NearFullClockReading& reading : window) {
        largest = std::max(largest, reading.freqMHz);
    }
    return largest;
}

// A GPU-bound load lowers the P-cluster clock by itself; only a CPU that
// carries the load can be throttled by it.
bool cpuDominates(const TelemetrySample& sample) {
    // Any one sign is enough. A CPU at 60 % beside a GPU at 50 % passes on utilisation; a CPU
    // drawing 10 W of 30 W passes on its share of 0.33, even if the GPU draws more.
    return sample.gpuUtilPct + 10 <= sample.cpuUtilPct || sample.gpuPowerW <= sample.cpuPowerW ||
           (sample.totalPowerW > 0 && sample.cpuPowerW / sample.totalPowerW >= 0.3);
}

// The floor and reference are filled in even when the verdict is negative, because the
// post-recovery check compares the clock with the floor and ignores the flag.
ClockThrottleEvaluation cpuVerdict(const ClockThrottleInputs& inputs, const TelemetrySample& sample,
                                   double referenceMHz) {
    const bool throttled =
        CPUClockThrottleSignal::isThrottled(sample.pFreqMHz, referenceMHz, sample.cpuUtilPct) &&
        cpuDominates(sample) && performanceThrottleThermallyPlausible(inputs, sample);
    return {.isThrottled = throttled,
            .currentMHz = sample.pFreqMHz,
            .floorMHz = CPUClockThrottleSignal::floorRatio * referenceMHz,
            .referenceMaxMHz = referenceMHz};
}

// The caller must have computed floorMHz from this same reference and ratio, since the floor is
// only reported here while the test works from the other two.
ClockThrottleEvaluation gpuVerdict(const ClockThrottleInputs& inputs, const TelemetrySample& sample,
                                   double referenceMHz, double floorMHz,
                                   std::optional<double> ratio) {
    const bool throttled =
        GPUClockThrottleSignal::isThrottled(sample.gpuFreqMHz, referenceMHz, ratio) &&
        HardwareCapabilityQualification::gpuHasCredibleThrottleDemand(sample) &&
        performanceThrottleThermallyPlausible(inputs, sample);
    return {.isThrottled = throttled,
            .currentMHz = sample.gpuFreqMHz,
            .floorMHz = floorMHz,
            .referenceMaxMHz = referenceMHz};
}

CPUClockThrottleEvaluation legacyCPUSignal(NearFullClockWindows& windows,
                                           const ClockThrottleInputs& inputs,
                                           const TelemetrySample& sample) {
    // An unusable clock returns before the window is touched, so nothing is aged on such a tick.
    if (!isUsableClock(sample.pFreqMHz)) {
        return notThrottled();
    }
    keepRecent(windows.cpu, sample,
               sample.cpuUtilPct >= DroopSignal::cpuLoadFullPct
                   ? std::optional<double>(sample.pFreqMHz)
                   : std::nullopt);
    // The baseline counts only once a reference model has been learnt. With a window maximum of
    // 3900 MHz and a baseline of 4050 MHz the reference is 4050 MHz; with neither, no floor can be
    // given.
    const double reference =
        std::max(largestClock(windows.cpu),
                 inputs.hasLearnedReferenceModel ? inputs.model.baselinePFreqMHz : 0.0);
    if (!isUsableClock(reference)) {
        return currentOnly(sample.pFreqMHz);
    }
    return cpuVerdict(inputs, sample, reference);
}

GPUClockThrottleEvaluation legacyGPUSignal(NearFullClockWindows& windows,
                                           const ClockThrottleInputs& inputs,
                                           const TelemetrySample& sample) {
    // The negated comparison also turns away NaN, which a plain test for zero or less would let
    // through.
    if (!(sample.gpuFreqMHz > 0)) {
        return notThrottled();
    }
    const bool nearFull = sample.gpuUtilPct >= Defaults::gpuThrottleUtilThresholdPct;
    // The sweep runs before the return for light load, so old readings expire even while the GPU
    // is not near full.
    keepRecent(windows.gpu, sample,
               nearFull ? std::optional<double>(sample.gpuFreqMHz) : std::nullopt);
    if (!nearFull) {
        return notThrottled();
    }
    const double reference = GPUClockThrottleSignal::referenceMax(
        largestClock(windows.gpu), sample.gpuMaxFreqMHz > 0 ? sample.gpuMaxFreqMHz : 0,
        inputs.hasLearnedReferenceModel ? inputs.model.baselineGPUFreqMHz : 0);
    const std::optional<double> ratio =
        strictGPUClockFloorRatio(inputs.adaptiveControllerParameters);
    const double floor = GPUClockThrottleSignal::floorMHz(reference, ratio);
    if (!(reference > 0) || !(floor > 0)) {
        return notThrottled();
    }
    return gpuVerdict(inputs, sample, reference, floor, ratio);
}

}  // namespace

// Returns a copy in which a throttle the assessment still holds active stays set although this
// sample alone would clear it. Clocks and floors remain those of this sample, so a held flag can
// stand beside a clock above its floor.
PerformanceThrottleEvaluation PerformanceThrottleEvaluation::heldBy(
    const ThrottleAssessment& assessment) const {
    PerformanceThrottleEvaluation held = *this;
    held.cpu.isThrottled = cpu.isThrottled || assessment.strictCPUClockThrottleActive;
    held.gpu.isThrottled = gpu.isThrottled || assessment.strictGPUClockThrottleActive;
    return held;
}

bool cpuConstraintFlag(const TelemetrySample& sample) {
    // The processor count matters only against a reported number of available CPUs.
    return sample.cpuAvailableCPUs ? sample.cpuConstraintActive() : sample.cpuConstraintActive(1);
}

bool systemConstraintFlag(const TelemetrySample& sample) {
    return sample.publicThermalConstraintActive() || cpuConstraintFlag(sample) ||
           sample.graphicsConstraintActive();
}

// Chooses by the same test as cpuConstraintFlag, so flag and text treat a missing CPU count alike.
std::optional<std::string> systemConstraintText(const TelemetrySample& sample) {
    return sample.cpuAvailableCPUs ? sample.systemConstraintSummary()
                                   : sample.systemConstraintSummary(1);
}

// On the tracker path the CPU window is neither read nor filled; the calibrated clock alone is the
// reference.
CPUClockThrottleEvaluation strictCPUClockThrottleSignal(NearFullClockWindows& windows,
                                                        const ClockThrottleInputs& inputs,
                                                        const TelemetrySample& sample) {
    if (!inputs.hasCapabilityTracker) {
        return legacyCPUSignal(windows, inputs, sample);
    }
    if (!isUsableClock(sample.pFreqMHz)) {
        return notThrottled();
    }
    const std::optional<double> reference =
        inputs.calibration ? usableLearntClock(inputs.calibration->cpu.learnedHighQualifiedMHz)
                           : std::nullopt;
    // A reference exists only if the calibration does, so the order of these tests guards the
    // reads of the calibration. Below full load a low clock proves nothing, and no floor is
    // reported.
    if (!reference || inputs.calibration->cpu.readinessEvidenceCount < cpuReadinessEvidence ||
        sample.cpuUtilPct < DroopSignal::cpuLoadFullPct) {
        return currentOnly(sample.pFreqMHz);
    }
    return cpuVerdict(inputs, sample, *reference);
}

GPUClockThrottleEvaluation strictGPUClockThrottleSignal(NearFullClockWindows& windows,
                                                        const ClockThrottleInputs& inputs,
                                                        const TelemetrySample& sample) {
    if (!inputs.hasCapabilityTracker) {
        return legacyGPUSignal(windows, inputs, sample);
    }
    if (!(sample.gpuFreqMHz > 0)) {
        return notThrottled();
    }
    const bool appended = std::isfinite(sample.gpuFreqMHz) &&
                          sample.gpuUtilPct >= Defaults::gpuThrottleUtilThresholdPct;
    // Filling the window does not wait for the calibration, so the load proof may already be
    // complete when the evidence count reaches four. A lighter sample adds nothing but does not
    // clear the window either: the four need not be consecutive.
    keepRecent(windows.gpu, sample,
               appended ? std::optional<double>(sample.gpuFreqMHz) : std::nullopt);

    const std::optional<double> reference =
        inputs.calibration ? usableLearntClock(inputs.calibration->gpu.learnedHighQualifiedMHz)
                           : std::nullopt;
    // The window's clocks do not set the reference: they only prove that the
    // load has been near full for four samples of the last minute, this one included.
    if (!reference || inputs.calibration->gpu.readinessEvidenceCount < gpuReadinessEvidence ||
        !appended || windows.gpu.size() < gpuNearFullSamplesNeeded) {
        return currentOnly(sample.gpuFreqMHz);
    }
    const std::optional<double> ratio =
        strictGPUClockFloorRatio(inputs.adaptiveControllerParameters);
    const double floor = GPUClockThrottleSignal::floorMHz(*reference, ratio);
    if (!(floor > 0)) {
        return currentOnly(sample.gpuFreqMHz);
    }
    return gpuVerdict(inputs, sample, *reference, floor, ratio);
}

// Call this once per sample. A second call would append the same GPU reading again and could reach
// the four near-full samples too early.
PerformanceThrottleEvaluation evaluatePerformanceThrottle(NearFullClockWindows& windows,
                                                          const ClockThrottleInputs& inputs,
                                                          const TelemetrySample& sample) {
    PerformanceThrottleEvaluation evaluation;
    evaluation.cpu = strictCPUClockThrottleSignal(windows, inputs, sample);
    evaluation.gpu = strictGPUClockThrottleSignal(windows, inputs, sample);
    return evaluation;
}

bool performanceThrottleThermallyPlausible(const ClockThrottleInputs& inputs,
                                           const TelemetrySample& sample) {
    if (sample.publicThermalConstraintActive() || cpuConstraintFlag(sample) ||
        sample.graphicsConstraintActive() || underThermalPressure(sample)) {
        return true;
    }
    // A boundary of 0 gives an onset of at most -2, so the test for a positive onset keeps
    // temperature alone from explaining a throttle while no boundary is known.
    const double onset = performanceThrottleThermalOnsetFloorC(inputs, sample);
    return onset > 0 && (onset <= sample.socTempC || onset <= sample.hottestTempC());
}

// The onset starts a fixed headroom below the boundary, moves up when the machine's coolest level
// is already near that point, and stops 2 °C short of the boundary. If headroom were 10 and rise
// 6, a boundary of 95 would give 85 for a coolest level of 60, 88 for 82 and 91 for 90.
double performanceThrottleThermalOnsetFloorC(const ClockThrottleInputs& inputs,
                                             const TelemetrySample& sample) {
    const double boundary = inputs.throttleBoundaryEstimate
                                ? inputs.throttleBoundaryEstimate->p10TempC
                                : inputs.model.learnedThrottleTempC;
    const double coolest = inputs.window.socTemps().value(0).value_or(sample.socTempC);
    // The snapshot can only lower the base, so a window recorded entirely under load does not pass
    // for the machine's resting level.
    const double base = inputs.controlContextSnapshot
                            ? std::min(coolest, inputs.controlContextSnapshot->quiescentSoCTempC)
                            : coolest;
    const double lowest = boundary - Defaults::gpuThrottleThermalOnsetHeadroomC;
    const double floor = std::min(lowest, base) + Defaults::gpuThrottleThermalOnsetSoCRiseC;
    return std::min(std::max(floor, lowest), boundary - onsetCapBelowBoundaryC);
}

std::optional<double> strictGPUClockFloorRatio(
    const std::optional<AdaptiveControllerParameters>& parameters) {
    if (!parameters) {
        return std::nullopt;
    }
    const double ratio = parameters->strictGPUClockFloorRatio;
    // Values outside the open range from 0 to 1, both ends and NaN included, count as no learnt
    // ratio, so callers pass on an absent value instead of an unusable one.
    if (std::isfinite(ratio) && ratio > 0 && ratio < 1) {
        return ratio;
    }
    return std::nullopt;
}

// Judges by the clock alone, without the demand and heat conditions of gpuVerdict. A GPU that is
// still slow therefore counts as not recovered even if its throttle flag is already clear, whereas
// missing clocks count as recovered.
bool gpuClockRecoveredForPostRecoveryProbe(const GPUClockThrottleEvaluation& gpu,
                                           std::optional<double> gpuFloorRatio) {
    if (gpu.currentMHz && gpu.referenceMaxMHz && isUsableClock(*gpu.currentMHz) &&
        isUsableClock(*gpu.referenceMaxMHz)) {
        return !GPUClockThrottleSignal::isThrottled(*gpu.currentMHz, *gpu.referenceMaxMHz,
                                                    gpuFloorRatio);
    }
    return true;
}

bool performanceThrottleRecoveredForPostRecoveryProbe(
    const PerformanceThrottleEvaluation& evaluation, std::optional<double> gpuFloorRatio) {
    const ClockThrottleEvaluation& cpu = evaluation.cpu;
    // The comparison is strict: with a floor of 3000 MHz, 2999 holds recovery back and 3000 does
    // not. The flag is not consulted, so a cool CPU below its floor still blocks.
    if (cpu.currentMHz && cpu.floorMHz && isUsableClock(*cpu.currentMHz) &&
        isUsableClock(*cpu.floorMHz) && *cpu.currentMHz < *cpu.floorMHz) {
        return false;
    }
    return gpuClockRecoveredForPostRecoveryProbe(evaluation.gpu, gpuFloorRatio);
}

}  // namespace ordax
