/*
 * Learns the temperature at which throttling sets in, and describes the machine at rest. Each
 * update derives a temperature floor, checks for thermal pressure or a lasting clock droop,
 * records the hot temperature if such a signal is due, and recomputes the percentiles and
 * uncertainty from the stored observations. The two halves meet in the held context snapshot: its
 * quiescent SoC temperature helps to set the floor of the next update.
 */
#include "control_loop/ThrottleBoundaryEstimator.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "policy/ClockThrottleSignals.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

// The drop is a fraction of the baseline: 4000 MHz falling to 3400 MHz gives 0.15. A clock above
// its baseline gives 0, and the divisor of at least 1 keeps a zero baseline from dividing by zero.
double clockDrop(double baselineMHz, double currentMHz) {
    return std::max(0.0, (baselineMHz - currentMHz) / std::max(baselineMHz, 1.0));
}

bool underThermalPressure(const TelemetrySample& sample) {
    return sample.thermalState == ThermalPressureLevel::serious ||
           sample.thermalState == ThermalPressureLevel::critical;
}

}  // namespace

void ThrottleBoundaryEstimator::seed(const ThrottleBoundaryEstimate& estimate) {
    throttleBoundaryEstimate = estimate;
    // The median becomes the single observation, so the next update has something to estimate from
    // even before any signal. The time of the last observation is left alone.
    throttleBoundaryObservations = {estimate.p50TempC};
}

std::optional<RuntimeEvent> updateThrottleBoundaryEstimate(
    ThrottleBoundaryEstimator& estimator, const TelemetrySample& sample,
    const ControlContextWindow& window, const LearnedModel& model,
    const std::optional<ControlContextSnapshot>& heldSnapshot, const Clock& clock) {
    const double cpuDrop = clockDrop(model.baselinePFreqMHz, sample.pFreqMHz);
    const double gpuDrop = clockDrop(model.baselineGPUFreqMHz, sample.gpuFreqMHz);
    const bool pressure = underThermalPressure(sample);
    const double droop =
        DroopSignal::peakAlignedDroop(cpuDrop, gpuDrop, sample.cpuUtilPct, sample.gpuUtilPct);
    const double hot = sample.hottestTempC();

    const double typicalHot = window.hotTemps().value(0.75).value_or(hot);
    const double quiescentSoC = heldSnapshot ? heldSnapshot->quiescentSoCTempC : sample.socTempC;
    // The highest of three bounds wins: a typical hot value of 85, a learnt throttle temperature
    // of 96 and a quiescent SoC of 45 give 77, 78 and 63, so the floor is 78. It gates the droop
    // test and also bounds what is recorded and estimated.
    const double floor =
        std::max({typicalHot - 8, model.learnedThrottleTempC - 18, quiescentSoC + 18});

    const bool droopCondition = std::max(sample.cpuUtilPct, sample.gpuUtilPct) >= 70 &&
                                droop >= DroopSignal::significantDroopThreshold &&
                                sample.totalPowerW >= 45 && hot >= floor;
    // One tick that misses any of the four conditions starts the count again, so the signal below
    // needs the fourth droop tick in a row. Thermal pressure needs no streak.
    estimator.boundaryDroopStreak = droopCondition ? estimator.boundaryDroopStreak + 1 : 0;

    const bool signal = pressure || estimator.boundaryDroopStreak > 3;
    const Date now = sample.timestamp;
    bool record = false;
    if (!signal) {
        estimator.ticksSinceBoundarySignal += 1;
    } else if (!estimator.boundaryLastObservationAt) {
        record = true;
    } else {
        // Pressure is the system's own verdict, so it may be sampled densely; a
        // droop is an inference and needs spacing to not count one episode many times.
        const double spacing = pressure ? 0.75 : 5.0;
        // The spacing is measured between sample timestamps, not on the clock passed in, which
        // serves only the event.
        if ((now - *estimator.boundaryLastObservationAt).count() >= spacing) {
            record = true;
        } else {
            // A signal that comes too soon is not recorded, but it still shows the boundary is
            // current, so staleness starts again from zero.
            estimator.ticksSinceBoundarySignal = 0;
        }
    }
    std::vector<double>& observations = estimator.throttleBoundaryObservations;
    if (record) {
        // Raising to the floor matters only under pressure, because a droop already requires a
        // temperature at or above it. Pressure at 60 with a floor of 78 is recorded as 78.
        observations.push_back(std::max(floor, hot));
        if (observations.size() > throttleBoundaryObservationCapacity) {
            // Drops from the front, so the newest 64 remain: at 65 entries exactly the oldest one
            // goes.
            observations.erase(observations.begin(),
                               observations.end() - static_cast<std::ptrdiff_t>(
                                                        throttleBoundaryObservationCapacity));
        }
        estimator.boundaryLastObservationAt = now;
        estimator.ticksSinceBoundarySignal = 0;
    }
    if (observations.empty()) {
        return std::nullopt;
    }

    const auto n = static_cast<double>(observations.size());
    const double mean = statistics::mean(observations);
    statistics::PositivePercentileLookup lookup(observations);
    ThrottleBoundaryEstimate next;
    // Each value is bounded by the one before it, which keeps floor, P10, P50 and mean in
    // ascending order. The floor is this tick's, so the estimate can move without a new
    // observation.
    next.p10TempC = std::max(floor, lookup.value(0.1).value_or(mean));
    next.p50TempC = std::max({floor, lookup.value(0.5).value_or(mean), next.p10TempC});
    next.meanTempC = std::max(mean, next.p50TempC);
    // Staleness adds 1 °C after 180 ticks without a signal and stops growing at 2 °C after 360.
    const double staleness =
        std::min(static_cast<double>(estimator.ticksSinceBoundarySignal) / 180, 2.0);
    // More observations narrow the estimate: fresh, one gives 1 + 1.2 = 2.2 and 64 give 0.125 +
    // 1.2 = 1.325.
    next.uncertaintyC = std::clamp(1 / std::max(std::sqrt(n), 1.0) + 1.2 + staleness, 0.8, 4.5);
    next.sampleCount = static_cast<std::int64_t>(observations.size());
    next.updatedAt = sample.timestamp;

    std::optional<RuntimeEvent> event;
    // Must run before the new estimate is stored below, or it would be compared with itself.
    if (shouldEmitBoundaryUpdate(estimator.throttleBoundaryEstimate, next)) {
        event = makeRuntimeEvent(
            clock,
            fmt::format("Adaptive boundary updated: P10 {:.2f}C, uncertainty {:.2f}C ({} samples)",
                        next.p10TempC, next.uncertaintyC, next.sampleCount),
            EventLevel::info, RuntimeEventType::boundaryUpdated);
    }
    estimator.throttleBoundaryEstimate = next;
    return event;
}

bool shouldEmitBoundaryUpdate(const std::optional<ThrottleBoundaryEstimate>& previous,
                              const ThrottleBoundaryEstimate& next) {
    if (!previous) {
        return true;
    }
    // Tenths of a degree are not exact in binary: 88.6 - 88 comes out just
    // under 0.6, and a move of the threshold itself must still be announced.
    constexpr double rounding = 1e-9;
    // Any one condition is enough. Uncertainty and P10 count in both directions, the sample count
    // only upwards.
    return next.sampleCount >= previous->sampleCount + 4 ||
           std::abs(next.uncertaintyC - previous->uncertaintyC) >= 0.5 - rounding ||
           std::abs(next.p10TempC - previous->p10TempC) >= 0.6 - rounding;
}

ControlContextSnapshot buildControlContextSnapshot(
    const TelemetrySample& sample, double tempSlopeCps, const ControlContextWindow& window,
    const std::optional<ControlContextSnapshot>& heldSnapshot, std::size_t observationCount) {
    // Used when the window has no quiescent percentile. With no held snapshot, an SoC at 70 gives
    // 62, one at 55 gives 50, and one at 40 stays 40, so the guess is never above the reading.
    const double fallbackSoC = heldSnapshot
                                   ? heldSnapshot->quiescentSoCTempC
                                   : std::min(sample.socTempC, std::max(sample.socTempC - 8, 50.0));
    const double fallbackPower =
        heldSnapshot ? heldSnapshot->quiescentTotalPowerW : std::min(sample.totalPowerW, 18.0);

    ControlContextSnapshot snapshot;
    snapshot.quiescentSoCTempC = window.quiescentSoCTemps().value(0.3).value_or(fallbackSoC);
    snapshot.quiescentTotalPowerW = window.quiescentPowers().value(0.3).value_or(fallbackPower);
    // Zero power gives 0, and below 1 W the divisor stays 1 so that a tiny load does not inflate
    // the ratio.
    snapshot.recentCoolingEfficiency =
        sample.totalPowerW > 0 ? tempSlopeCps / std::max(sample.totalPowerW, 1.0) : 0;

    // Both evidence targets grow with the square root of the window size: 100 entries ask for 40
    // observations and 100 quiescent entries. Having 20 and 50 of them gives 0.5 each, and a
    // confidence of 0.5.
    const double rootW = std::sqrt(static_cast<double>(std::max<std::size_t>(window.size(), 1)));
    const double observationTerm =
        std::min(static_cast<double>(observationCount) / (4 * rootW), 1.0);
    const double quiescentTerm =
        std::min(static_cast<double>(window.quiescentCount()) / std::max(10 * rootW, 1.0), 1.0);
    snapshot.contextConfidence = clamp01((observationTerm + quiescentTerm) * 0.5);
    snapshot.updatedAt = sample.timestamp;
    return snapshot;
}

}  // namespace ordax
