#pragma once

#include <cstdint>

#include "shared/Json.hpp"

namespace ordax {

// One fan's reading, as every fan controller returns it.
struct FanLimits {
    std::int64_t fanID = 0;
    double minRPM = 0;
    double maxRPM = 0;
    double currentRPM = 0;
    double targetRPM = 0;
    // Whether the fan is in manual mode at the time of reading.
    bool supportsManual = false;

    bool operator==(const FanLimits&) const = default;
};

void to_json(Json& json, const FanLimits& fan);
void from_json(const Json& json, FanLimits& fan);

}  // namespace ordax
