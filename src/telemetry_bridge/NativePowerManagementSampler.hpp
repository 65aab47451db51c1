#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/power_management/PowerManagement.hpp"
#include "telemetry_bridge/PowerManagementSample.hpp"

// The native power-management layer: one call gathers the thermal warning
// level, the CPU power status limits and, where the system offers it, the
// performance-warning level. Each value comes with a flag saying whether the
// system gave it.
struct ordax_power_management_record {
    std::uint32_t thermalWarningLevel;
    bool hasThermalWarningLevel;
    double cpuSpeedLimitPct;
    bool hasCpuSpeedLimit;
    std::int32_t cpuAvailableCPUs;
    bool hasCpuAvailableCPUs;
    double cpuSchedulerLimitPct;
    bool hasCpuSchedulerLimit;
    double graphicsPerformanceLimitPct;
    bool hasGraphicsPerformanceLimit;
    std::uint32_t performanceWarningLevel;
    bool performanceWarningSupported;
    bool hasPerformanceWarningLevel;
};

// kIOReturnBadArgument for a null record, else 0 with the record filled as far
// as the system allows. Safe to call from any thread.
ordax::platform::IOReturn ordax_power_management_sample(ordax_power_management_record* record);

namespace ordax {

// The layer over power-management functions of the caller's choosing (tests);
// ordax_power_management_sample uses one instance over the system's.
class NativePowerManagement {
  public:
    using LevelFunction = std::function<platform::IOReturn(std::uint32_t* level)>;

    struct Environment {
        LevelFunction thermalWarningLevel;
        std::function<platform::IOReturn(platform::PowerDictionary* status)> copyCPUPowerStatus;
        // The function of that name among the code already loaded, or an empty one.
        std::function<LevelFunction(const char* name)> findFunction;
    };

    explicit NativePowerManagement(Environment environment);

    platform::IOReturn sample(ordax_power_management_record* record);

  private:
    Environment environment_;
    // Guards only the lookup of the performance-warning function, made once the
    // system answers (see sample()).
    std::mutex lookupLock_;
    bool performanceWarningResolved_ = false;
    LevelFunction performanceWarning_;
};

// The system's power-management signals as a sample. Holds no state; safe to
// share between threads.
class NativePowerManagementSampler final : public PowerManagementSampling {
  public:
    using NativeSample = std::function<platform::IOReturn(ordax_power_management_record*)>;

    // Over ordax_power_management_sample.
    NativePowerManagementSampler();
    explicit NativePowerManagementSampler(NativeSample native);

    PowerManagementSample sample() override;

  private:
    NativeSample native_;
};

}  // namespace ordax
