#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy/ClockThrottleSignals.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/TelemetrySample.hpp"
#include "shared/ThermalLevels.hpp"

namespace ordax {

// One throttle occurrence seen in the live samples of a capture, to be stored
// against the capture's run. The drops are those of the sample it was seen in.
struct ThrottleEvent {
    std::string type;
    std::string severity;
    double cpuFreqDrop = 0;
    double gpuFreqDrop = 0;

    bool operator==(const ThrottleEvent&) const = default;
};

// Watches the samples of one capture for three kinds of throttle evidence:
// serious or critical thermal pressure, a sustained clock droop under load near
// the learnt throttle temperature, and a sudden GPU clock and power ramp near
// it. Each occurrence is reported once: the tracking moves on as it is
// reported, so a lost recording is never reported again.
class ThrottleEventDetector {
  public:
    static constexpr double droopThreshold = DroopSignal::significantDroopThreshold;
    static constexpr double droopLoadPct = 70;
    static constexpr double droopPowerW = 45;
    static constexpr double heatMarginC = 18;
    static constexpr std::int64_t droopStreak = 8;
    static constexpr double burstGPUClockRateMHzPerS = 1800;
    static constexpr double burstGPUUtilPct = 80;
    static constexpr double burstGPUUtilRisePct = 18;
    static constexpr double burstPowerRateWPerS = 45;
    static constexpr double burstSmallestStepS = 0.05;
    static constexpr double burstSpacingS = 2.0;

    // The events the sample shows against the capture's baseline model (the
    // loop's model when the capture started), in the order thermal, droop, burst.
    std::vector<ThrottleEvent> evaluate(const TelemetrySample& sample,
                                        const LearnedModel& baseline);

    // No capture runs: the next capture's first sample has no predecessor.
    void forgetPreviousSample() { previousSample_.reset(); }
    // A capture starts, resumes or stops.
    void reset();

    std::int64_t droopConsecutiveSamples() const { return droopConsecutiveSamples_; }

  private:
    bool burstRamp(const TelemetrySample& sample, const LearnedModel& baseline);

    std::optional<ThermalPressureLevel> lastThermalThrottleState_;
    std::int64_t droopConsecutiveSamples_ = 0;
    bool droopEventLatched_ = false;
    std::optional<TelemetrySample> previousSample_;
    std::optional<Date> lastBurstEventAt_;
};

}  // namespace ordax
