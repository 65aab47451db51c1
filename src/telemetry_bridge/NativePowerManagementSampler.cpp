/*
 * Gathers the system's power-management signals into one flat record and turns that record into a
 * sample whose absent values stay unset. NativePowerManagement::sample() asks for the thermal
 * level, then the CPU status dictionary, then the optional performance-warning function, and a
 * signal that fails leaves its flag false without stopping the rest. NativePowerManagementSampler
 * reaches this through a replaceable function and copies over the values whose flags are set. The
 * looked-up warning function is kept between calls, and a mutex guards it.
 */
#include "telemetry_bridge/NativePowerManagementSampler.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace ordax {

namespace {

using platform::IOReturn;
using platform::PowerDictionary;

// The number under key, looked up directly or, failing that, inside the
// dictionary under nestedKey: systems differ in where they put the limits.
const PowerDictionary* ordax_pm_number_value(const PowerDictionary& dictionary, const char* key,
                                             const char* nestedKey) {
    auto direct = dictionary.find(key);
    // An entry of the wrong type counts as missing here, so a text under key still leads on to the
    // nested dictionary. The pointer returned points into dictionary and holds only while that is
    // alive and unchanged.
    if (direct != dictionary.end() && direct->is_number()) {
        return &*direct;
    }
    if (nestedKey == nullptr) {
        return nullptr;
    }
    auto nested = dictionary.find(nestedKey);
    if (nested == dictionary.end() || !nested->is_object()) {
        return nullptr;
    }
    auto inner = nested->find(key);
    if (inner == nested->end() || !inner->is_number()) {
        return nullptr;
    }
    return &*inner;
}

// Writes out only when a number is found. On false the caller's field keeps its earlier value,
// which in sample() is the zero from the memset.
bool ordax_pm_read_double(const PowerDictionary& dictionary, const char* key, const char* nestedKey,
                          double* out) {
    const PowerDictionary* number = ordax_pm_number_value(dictionary, key, nestedKey);
    if (number == nullptr) {
        return false;
    }
    *out = number->get<double>();
    return true;
}

// A count of processors: only a whole number that fits is taken; a fraction
// or an out-of-range number is not a count.
bool ordax_pm_read_int32(const PowerDictionary& dictionary, const char* key, const char* nestedKey,
                         std::int32_t* out) {
    const PowerDictionary* number = ordax_pm_number_value(dictionary, key, nestedKey);
    if (number == nullptr) {
        return false;
    }
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    if (number->is_number_integer()) {
        // Unsigned values are tested before the signed read: taken as int64, 18446744073709551615
        // would turn into -1 and pass the range check.
        if (number->is_number_unsigned()) {
            const auto value = number->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(high)) {
                return false;
            }
            *out = static_cast<std::int32_t>(value);
            return true;
        }
        const auto value = number->get<std::int64_t>();
        if (value < low || value > high) {
            return false;
        }
        *out = static_cast<std::int32_t>(value);
        return true;
    }
    const double value = number->get<double>();
    // The range is checked before the cast because converting a double that does not fit is
    // undefined in C++. So 8.0 gives 8, while 7.5, NaN and 3e9 are refused.
    if (!std::isfinite(value) || value != std::trunc(value) || value < low || value > high) {
        return false;
    }
    *out = static_cast<std::int32_t>(value);
    return true;
}

NativePowerManagement& systemPowerManagement() {
    // Lives for the whole process: samplers on any thread may reach it until exit.
    static NativePowerManagement* layer =
        new NativePowerManagement(NativePowerManagement::Environment{
            &platform::IOPMGetThermalWarningLevel,
            &platform::IOPMCopyCPUPowerStatus,
            [](const char* name) -> NativePowerManagement::LevelFunction {
                if (auto function = platform::findPowerManagementFunction(name)) {
                    return function;
                }
                return {};
            },
        });
    return *layer;
}

}  // namespace

NativePowerManagement::NativePowerManagement(Environment environment)
    : environment_(std::move(environment)) {}

IOReturn NativePowerManagement::sample(ordax_power_management_record* record) {
    if (record == nullptr) {
        return platform::kIOReturnBadArgument;
    }
    // Clearing first makes each flag false and each number 0, so whatever goes unanswered below
    // reads as absent even when the caller reuses a record.
    std::memset(record, 0, sizeof *record);

    std::uint32_t level = 0;
    if (environment_.thermalWarningLevel &&
        environment_.thermalWarningLevel(&level) == platform::kIOReturnSuccess) {
        record->thermalWarningLevel = level;
        record->hasThermalWarningLevel = true;
    }

    PowerDictionary status;
    const bool statusAnswered =
        environment_.copyCPUPowerStatus &&
        environment_.copyCPUPowerStatus(&status) == platform::kIOReturnSuccess;
    // A status that is not an object yields no limits, yet statusAnswered stays true and still
    // settles the lookup below.
    if (statusAnswered && status.is_object()) {
        record->hasCpuSpeedLimit = ordax_pm_read_double(
            status, "CPU_Speed_Limit", "CPU_Power_Limits", &record->cpuSpeedLimitPct);
        record->hasCpuAvailableCPUs = ordax_pm_read_int32(
            status, "CPU_Available_CPUs", "CPU_Power_Limits", &record->cpuAvailableCPUs);
        record->hasCpuSchedulerLimit = ordax_pm_read_double(
            status, "CPU_Scheduler_Limit", "CPU_Power_Limits", &record->cpuSchedulerLimitPct);
        record->hasGraphicsPerformanceLimit =
            ordax_pm_read_double(status, "Graphics_Power_Performance", "Graphics_Power_Limits",
                                 &record->graphicsPerformanceLimitPct);
    }

    // The lookup's answer is kept, absence included, once it can be trusted: where the
    // system's signals come from a machine that may start after this process, a lookup
    // made while nothing answered says only that the machine was not there yet.
    const bool systemAnswered = record->hasThermalWarningLevel || statusAnswered;
    LevelFunction performanceWarning;
    {
        std::lock_guard lock(lookupLock_);
        if (!performanceWarningResolved_) {
            if (environment_.findFunction) {
                performanceWarning_ = environment_.findFunction("IOPMGetPerformanceWarningLevel");
            }
            // A found function settles the lookup at once. When none is found, it is settled only
            // if the thermal call or the status call succeeded in this round; otherwise the next
            // sample() asks again.
            performanceWarningResolved_ = performanceWarning_ || systemAnswered;
        }
        // Copied under the lock and called after it is released, so a slow call does not hold up
        // other threads here.
        performanceWarning = performanceWarning_;
    }
    if (performanceWarning) {
        // Supported means that the function exists. If the call below then fails, this stays true
        // while hasPerformanceWarningLevel stays false.
        record->performanceWarningSupported = true;
        std::uint32_t warning = 0;
        if (performanceWarning(&warning) == platform::kIOReturnSuccess) {
            record->performanceWarningLevel = warning;
            record->hasPerformanceWarningLevel = true;
        }
    }
    // Success even when nothing answered; the flags tell the caller what was given.
    return platform::kIOReturnSuccess;
}

NativePowerManagementSampler::NativePowerManagementSampler()
    : NativePowerManagementSampler(&ordax_power_management_sample) {}

NativePowerManagementSampler::NativePowerManagementSampler(NativeSample native)
    : native_(std::move(native)) {}

PowerManagementSample NativePowerManagementSampler::sample() {
    ordax_power_management_record record{};
    if (!native_ || native_(&record) != platform::kIOReturnSuccess) {
        return PowerManagementSample::unavailable();
    }
    PowerManagementSample sample;
    sample.systemThermalWarning = systemThermalWarningLevelFrom(
        record.hasThermalWarningLevel ? std::optional<std::uint32_t>(record.thermalWarningLevel)
                                      : std::nullopt);
    // Flags decide, not values: a speed limit reported as 0 is passed on, while a missing one,
    // also 0 in the record, leaves the sample's field as constructed.
    if (record.hasCpuSpeedLimit) {
        sample.cpuSpeedLimitPct = record.cpuSpeedLimitPct;
    }
    if (record.hasCpuAvailableCPUs) {
        sample.cpuAvailableCPUs = record.cpuAvailableCPUs;
    }
    if (record.hasCpuSchedulerLimit) {
        sample.cpuSchedulerLimitPct = record.cpuSchedulerLimitPct;
    }
    if (record.hasGraphicsPerformanceLimit) {
        sample.graphicsPerformanceLimitPct = record.graphicsPerformanceLimitPct;
    }
    if (record.hasPerformanceWarningLevel) {
        sample.performanceWarningCode = static_cast<std::int64_t>(record.performanceWarningLevel);
    }
    sample.performanceWarningSupported = record.performanceWarningSupported;
    return sample;
}

}  // namespace ordax

ordax::platform::IOReturn ordax_power_management_sample(ordax_power_management_record* record) {
    return ordax::systemPowerManagement().sample(record);
}
