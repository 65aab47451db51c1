/*
 * Turns each live sample and the learnt baseline into at most one event of each throttle kind. The
 * thermal and droop kinds are latched, reporting on entry and re-arming once their condition ends,
 * while the burst kind compares the sample with the one before it and is limited by spacing. The
 * latches and the previous sample live in members, so samples must arrive in time order.
 */
#include "profiling/ThrottleEventDetector.hpp"

#include <algorithm>

#include "learning/LearningTerms.hpp"

namespace ordax {

// Pressure or droop that outlasts a reset is reported again, droop only after a full new streak.
void ThrottleEventDetector::reset() {
    lastThermalThrottleState_.reset();
    droopConsecutiveSamples_ = 0;
    droopEventLatched_ = false;
    previousSample_.reset();
    lastBurstEventAt_.reset();
}

std::vector<ThrottleEvent> ThrottleEventDetector::evaluate(const TelemetrySample& sample,
                                                           const LearnedModel& baseline) {
    std::vector<ThrottleEvent> events;
    const double cpuDrop = LearningTerms::clockDrop(baseline.baselinePFreqMHz, sample.pFreqMHz);
    const double gpuDrop = LearningTerms::clockDrop(baseline.baselineGPUFreqMHz, sample.gpuFreqMHz);
    const auto report = [&](std::string type, std::string severity) {
        events.push_back({std::move(type), std::move(severity), cpuDrop, gpuDrop});
    };

    if (sample.thermalState == ThermalPressureLevel::serious ||
        sample.thermalState == ThermalPressureLevel::critical) {
        // An empty optional differs from every level, so the first serious sample reports; a later
        // move to critical, or back to serious, reports again.
        if (lastThermalThrottleState_ != sample.thermalState) {
            lastThermalThrottleState_ = sample.thermalState;
            report("thermal_pressure", std::string(toString(sample.thermalState)));
        }
    } else {
        lastThermalThrottleState_.reset();
    }

    const bool hot =
        std::max(sample.cpuTempC, sample.gpuTempC) >= baseline.learnedThrottleTempC - heatMarginC;
    const double peak =
        DroopSignal::peakAlignedDroop(cpuDrop, gpuDrop, sample.cpuUtilPct, sample.gpuUtilPct);
    const bool droops = peak >= droopThreshold &&
                        std::max(sample.cpuUtilPct, sample.gpuUtilPct) >= droopLoadPct &&
                        sample.totalPowerW >= droopPowerW && hot;
    if (!droops) {
        droopConsecutiveSamples_ = 0;
        droopEventLatched_ = false;
    } else {
        ++droopConsecutiveSamples_;
        // With a streak of 8, the eighth droop sample in a row reports and the ninth stays silent;
        // one sample without droop restarts the count.
        if (droopConsecutiveSamples_ >= droopStreak && !droopEventLatched_) {
            droopEventLatched_ = true;
            report("freq_droop", "moderate");
        }
    }

    if (burstRamp(sample, baseline)) {
        lastBurstEventAt_ = sample.timestamp;
        report("burst_ramp", "high");
    }
    // Stored only after burstRamp, which would otherwise compare the sample with itself and see no
    // rise.
    previousSample_ = sample;
    return events;
}

bool ThrottleEventDetector::burstRamp(const TelemetrySample& sample, const LearnedModel& baseline) {
    if (!previousSample_) {
        return false;
    }
    const TelemetrySample& previous = *previousSample_;
    // The floor keeps equal timestamps from dividing by zero; a 100 MHz rise over 0.01 s counts as
    // 100 / 0.05 = 2000 MHz/s.
    const double dt = std::max((sample.timestamp - previous.timestamp).count(), burstSmallestStepS);
    const bool clockRamp =
        std::max(0.0, sample.gpuFreqMHz - previous.gpuFreqMHz) / dt >= burstGPUClockRateMHzPerS;
    const bool gpuLoaded =
        sample.gpuUtilPct >= burstGPUUtilPct ||
        std::max(0.0, sample.gpuUtilPct - previous.gpuUtilPct) >= burstGPUUtilRisePct;
    const bool powerRamp =
        std::max(0.0, sample.totalPowerW - previous.totalPowerW) / dt >= burstPowerRateWPerS;
    const bool hot =
        std::max(sample.cpuTempC, sample.gpuTempC) >= baseline.learnedThrottleTempC - heatMarginC;
    // The wait runs from the last reported burst, so a ramp held back here does not extend it.
    const bool spaced =
        !lastBurstEventAt_ || (sample.timestamp - *lastBurstEventAt_).count() >= burstSpacingS;
    return clockRamp && gpuLoaded && powerRamp && hot && spaced;
}

}  // namespace ordax
