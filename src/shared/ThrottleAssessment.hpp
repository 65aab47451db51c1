#pragma once

#include <optional>
#include <string>

#include "shared/Json.hpp"

namespace ordax {

// The control loop's per-tick verdict on throttling.
struct ThrottleAssessment {
    bool isWarning = false;
    bool thermalPressureActive = false;
    bool strictCPUClockThrottleActive = false;
    bool strictGPUClockThrottleActive = false;
    bool systemConstraintActive = false;
    std::optional<std::string> reason;
    std::optional<double> currentPFreqMHz;
    std::optional<double> cpuClockFloorMHz;
    std::optional<double> cpuClockReferenceMaxMHz;
    std::optional<double> currentGPUFreqMHz;
    std::optional<double> gpuClockFloorMHz;
    std::optional<double> gpuClockReferenceMaxMHz;

    bool strictPerformanceThrottleActive() const {
        return strictCPUClockThrottleActive || strictGPUClockThrottleActive;
    }

    // Only the five flags and the reason take part: views are republished on a
    // change of verdict, not on every change of clock values.
    bool operator==(const ThrottleAssessment& other) const {
        return isWarning == other.isWarning &&
               thermalPressureActive == other.thermalPressureActive &&
               strictCPUClockThrottleActive == other.strictCPUClockThrottleActive &&
               strictGPUClockThrottleActive == other.strictGPUClockThrottleActive &&
               systemConstraintActive == other.systemConstraintActive && reason == other.reason;
    }
};

void to_json(Json& json, const ThrottleAssessment& assessment);
// Tolerant: any key may be missing or null (flags false, the rest absent); a wrong type still
// fails.
void from_json(const Json& json, ThrottleAssessment& assessment);

}  // namespace ordax
