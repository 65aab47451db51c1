/*
 * Holds one throttling reading and declares its JSON conversion; a default-made signal means
 * nominal pressure, zero droop and no throttle event.
 */
#pragma once

#include "shared/ThermalLevels.hpp"

namespace ordax {

struct ThrottleSignal {
    ThermalPressureLevel thermalPressureLevel = ThermalPressureLevel::nominal;
    double cpuFreqDroopPct = 0;
    double gpuFreqDroopPct = 0;
    bool throttleEventBool = false;

    bool operator==(const ThrottleSignal&) const = default;
};

void to_json(Json& json, const ThrottleSignal& signal);
void from_json(const Json& json, ThrottleSignal& signal);

}  // namespace ordax
