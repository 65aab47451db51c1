/*
 * Each tick turns the telemetry sample and the clock evaluation into one throttle verdict, in
 * three steps. The raw assessment depends on those two inputs alone, stabilising may replace it
 * with the previous one while a warning is about to clear, and the result is compared with that
 * previous one to decide on an event. The state between ticks lives in the assessor passed in: the
 * last emitted assessment and the time of a pending clear. The comparison has to come before the
 * new assessment is stored, or no transition would be seen.
 */
#include "control_loop/ThrottleAssessor.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shared/Defaults.hpp"
#include "shared/EnumText.hpp"

namespace ordax {

namespace {

constexpr const char* systemConstraintFallbackText = "System performance constraint active";

// A missing current clock falls back to the sample's own reading, while a missing floor or
// reference prints as 0. A full part reads "CPU 3200 MHz, floor 3600 MHz, ref 4000 MHz, util 92%".
std::string channelPart(const char* channel, const std::optional<double>& current,
                        double sampleCurrent, const std::optional<double>& floor,
                        const std::optional<double>& reference, double utilPct) {
    return fmt::format("{} {:.0f} MHz, floor {:.0f} MHz, ref {:.0f} MHz, util {:.0f}%", channel,
                       current.value_or(sampleCurrent), floor.value_or(0), reference.value_or(0),
                       utilPct);
}

}  // namespace

ThrottleAssessment rawThrottleAssessment(const TelemetrySample& sample,
                                         const PerformanceThrottleEvaluation& evaluation) {
    ThrottleAssessment a;
    a.thermalPressureActive = sample.thermalState == ThermalPressureLevel::serious ||
                              sample.thermalState == ThermalPressureLevel::critical;
    a.strictCPUClockThrottleActive = evaluation.cpu.isThrottled;
    a.strictGPUClockThrottleActive = evaluation.gpu.isThrottled;
    a.systemConstraintActive = systemConstraintFlag(sample);
    // This flag is the OR of the four above, and the hold and the event choice look at it alone. A
    // new cause has to be added here too, or it would raise no warning.
    a.isWarning = a.thermalPressureActive || a.strictCPUClockThrottleActive ||
                  a.strictGPUClockThrottleActive || a.systemConstraintActive;

    // The order of the parts is fixed, because the joined reason takes part in the equality test:
    // the same causes in another order would count as a change. CPU and GPU together give "CPU
    // clock below learned high-load floor + GPU clock below learned high-load floor".
    std::vector<std::string> parts;
    if (a.thermalPressureActive) {
        parts.push_back(fmt::format("Thermal pressure {}", toString(sample.thermalState)));
    }
    if (a.strictCPUClockThrottleActive) {
        parts.emplace_back("CPU clock below learned high-load floor");
    }
    if (a.strictGPUClockThrottleActive) {
        parts.emplace_back("GPU clock below learned high-load floor");
    }
    if (a.systemConstraintActive) {
        const auto summary = systemConstraintText(sample);
        // The fallback text is a whole sentence of its own, so it goes in without the "System
        // constraint " prefix.
        parts.push_back(summary ? "System constraint " + *summary : systemConstraintFallbackText);
    }
    // With no active cause the reason stays unset instead of becoming an empty string, so the
    // summary can fall back to its own wording.
    if (!parts.empty()) {
        a.reason = fmt::format("{}", fmt::join(parts, " + "));
    }

    // The clocks are copied with or without a warning, and an absent value stays absent.
    a.currentPFreqMHz = evaluation.cpu.currentMHz;
    a.cpuClockFloorMHz = evaluation.cpu.floorMHz;
    a.cpuClockReferenceMaxMHz = evaluation.cpu.referenceMaxMHz;
    a.currentGPUFreqMHz = evaluation.gpu.currentMHz;
    a.gpuClockFloorMHz = evaluation.gpu.floorMHz;
    a.gpuClockReferenceMaxMHz = evaluation.gpu.referenceMaxMHz;
    return a;
}

ThrottleAssessment stabilizedThrottleAssessment(ThrottleAssessor& assessor,
                                                const ThrottleAssessment& raw, const Clock& clock) {
    // Only the step from warning to no warning is held back. A warning that changes its causes
    // passes at once, as does a new one.
    if (assessor.lastEmittedThrottleAssessment.isWarning && !raw.isWarning) {
        const Instant now = clock.monotonicNow();
        if (!assessor.throttleWarningClearCandidateAt) {
            // The first tick without a warning only starts the hold. If that is at 10.0 s, a tick
            // at 10.5 s still returns the old assessment, and one at 10.75 s lets the clear
            // through, since 0.75 is no longer below the hold.
            assessor.throttleWarningClearCandidateAt = now;
            return assessor.lastEmittedThrottleAssessment;
        }
        if ((now - *assessor.throttleWarningClearCandidateAt).count() <
            Defaults::throttleWarningClearHoldSeconds) {
            return assessor.lastEmittedThrottleAssessment;
        }
    }
    // Reached when the raw assessment warns, when there was no warning to clear, or when the hold
    // is over. Without the reset, a later clear would be measured from this old time and could
    // pass without any hold.
    assessor.throttleWarningClearCandidateAt.reset();
    return raw;
}

AssessedThrottle buildThrottleAssessment(ThrottleAssessor& assessor, const TelemetrySample& sample,
                                         const PerformanceThrottleEvaluation& evaluation,
                                         const Clock& clock) {
    const ThrottleAssessment stabilized =
        stabilizedThrottleAssessment(assessor, rawThrottleAssessment(sample, evaluation), clock);
    // This is a reference into the assessor, not a copy, so everything that needs the previous
    // verdict must run before the assignment at the end.
    const ThrottleAssessment& previous = assessor.lastEmittedThrottleAssessment;

    // During a held clear the stabilised assessment is the previous one itself, so the comparison
    // below finds no change and no event is made.
    AssessedThrottle result{stabilized, std::nullopt};
    // Equality covers the flags and the reason only: new clock values alone are no transition.
    if (!(stabilized == previous)) {
        const std::string summary = throttleAssessmentSummary(stabilized, sample);
        if (!previous.isWarning && stabilized.isWarning) {
            result.event = makeRuntimeEvent(clock, "Throttle warning entered: " + summary,
                                            EventLevel::warning);
        } else if (previous.isWarning && stabilized.isWarning) {
            result.event = makeRuntimeEvent(clock, "Throttle warning updated: " + summary,
                                            EventLevel::warning);
        } else if (previous.isWarning) {
            result.event = makeRuntimeEvent(clock, "Throttle warning cleared", EventLevel::info);
        }
    }
    assessor.lastEmittedThrottleAssessment = stabilized;
    assessor.latestThrottleAssessment = stabilized;
    return result;
}

// Clock throttling takes precedence over thermal pressure, and that over a system constraint, in
// choosing which figures are appended. The reason itself still names all active causes, so a
// thermal cause is not lost when the clock branch is taken.
std::string throttleAssessmentSummary(const ThrottleAssessment& a, const TelemetrySample& sample) {
    if (a.strictCPUClockThrottleActive || a.strictGPUClockThrottleActive) {
        std::vector<std::string> channels;
        if (a.strictCPUClockThrottleActive) {
            channels.push_back(channelPart("CPU", a.currentPFreqMHz, sample.pFreqMHz,
                                           a.cpuClockFloorMHz, a.cpuClockReferenceMaxMHz,
                                           sample.cpuUtilPct));
        }
        if (a.strictGPUClockThrottleActive) {
            channels.push_back(channelPart("GPU", a.currentGPUFreqMHz, sample.gpuFreqMHz,
                                           a.gpuClockFloorMHz, a.gpuClockReferenceMaxMHz,
                                           sample.gpuUtilPct));
        }
        // With both channels active the figures are separated by "; " within one pair of brackets
        // after the reason.
        return fmt::format("{} ({})", a.reason.value_or("Performance throttle"),
                           fmt::join(channels, "; "));
    }
    if (a.thermalPressureActive) {
        return fmt::format("{} (hot {:.1f}C)", a.reason.value_or("Thermal pressure"),
                           sample.hottestTempC());
    }
    if (a.systemConstraintActive) {
        if (a.reason) {
            return *a.reason;
        }
        return systemConstraintText(sample).value_or(systemConstraintFallbackText);
    }
    return a.reason.value_or("No active throttle classification");
}

}  // namespace ordax
