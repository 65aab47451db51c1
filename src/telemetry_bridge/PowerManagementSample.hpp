#pragma once

#include <cstdint>
#include <optional>

#include "shared/ThermalLevels.hpp"

namespace ordax {

// The operating system's power-management signals at one moment. Each limit is
// absent when the system does not report it.
struct PowerManagementSample {
    SystemThermalWarningLevel systemThermalWarning = SystemThermalWarningLevel::unavailable;
    std::optional<double> cpuSpeedLimitPct;
    std::optional<std::int64_t> cpuAvailableCPUs;
    std::optional<double> cpuSchedulerLimitPct;
    std::optional<double> graphicsPerformanceLimitPct;
    std::optional<std::int64_t> performanceWarningCode;
    // Whether the system offers the performance-warning query at all.
    bool performanceWarningSupported = false;

    // No thermal warning level, no limits, no performance-warning query.
    static const PowerManagementSample& unavailable();

    bool operator==(const PowerManagementSample&) const = default;
};

// A source of power-management samples; it does not fail.
class PowerManagementSampling {
  public:
    virtual ~PowerManagementSampling() = default;
    virtual PowerManagementSample sample() = 0;
};

}  // namespace ordax
