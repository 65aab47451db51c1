#pragma once

#include <string>

namespace ordax {

// One stored throttle_events row as learning and the exports read it.
struct ThrottleRow {
    double ts = 0;     // seconds since 1970
    std::string type;  // "thermal_pressure", "freq_droop" or "burst_ramp"
    std::string severity;
    double cpuTemp = 0;  // °C; 0 when not recorded
    double gpuTemp = 0;
    double cpuFreqDrop = 0;  // fractions of the reference clock
    double gpuFreqDrop = 0;

    bool operator==(const ThrottleRow&) const = default;
};

}  // namespace ordax
