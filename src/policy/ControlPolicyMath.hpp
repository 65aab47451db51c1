#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "policy/PolicyMath.hpp"
#include "shared/TelemetrySample.hpp"

// Arithmetic shared by the fan policy's source files.
namespace ordax::policy_math {

// x divided by s, or by the floor f when s is below it (or not a number).
inline double per(double x, double s, double f) {
    return s >= f ? x / s : x / f;
}

// Raised to 0 when negative.
inline double nonNegative(double x) {
    return x < 0 ? 0 : x;
}

// A scale of the policy's own making: at least its floor, and the floor when
// the readings it came from were not finite, so a scale never carries an
// unusable reading into the decision's attribution.
inline double floorScale(double x, double floor) {
    return std::isfinite(x) && x > floor ? x : floor;
}

// The part of a temperature slope that heats; a slope that is not a number
// heats nothing.
inline double heatingSlope(double slopeCps) {
    return slopeCps >= 0 ? slopeCps : 0;
}

// How far a clock moved since the previous sample; a move needs a usable clock
// at both ends, so a clock that appears or vanishes is no ramp.
inline double clockChange(double currentMHz, double previousMHz) {
    return isUsableClock(currentMHz) && isUsableClock(previousMHz) ? currentMHz - previousMHz : 0;
}

// The busier of CPU and GPU, each reading made usable first.
inline double busiestUtilization(const TelemetrySample& sample) {
    return std::max(usableUtilization(sample.cpuUtilPct), usableUtilization(sample.gpuUtilPct));
}

// A weight map holds a handful of entries; scanning them spares building a key
// string on every lookup.
inline std::optional<double> lookup(const std::map<std::string, double>& map,
                                    std::string_view key) {
    for (const auto& [name, value] : map) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace ordax::policy_math
