#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/Date.hpp"
#include "shared/ExperimentalTelemetryProbes.hpp"
#include "shared/Json.hpp"
#include "shared/ThermalLevels.hpp"

namespace ordax {

// The number of processors the system reports active. Derived values that
// compare with it take it as a parameter so tests can choose it. Reading it
// costs system calls, and the control loop evaluates several times a tick, so a
// reading is kept for at most a second before it is taken afresh.
std::int64_t activeProcessorCount();

// A limit the system imposes (100 = none) binds only below 99.5 %; a
// not-a-number never binds.
bool limitBinding(double limitPct);

// The same for a limit the sample may not report: an absent limit is none.
bool systemLimitActive(const std::optional<double>& limitPct);

// Raw readings turned into usable ones, so every judgement treats a reading the
// samplers could not make (not a number, infinite, negative, a clock of 0) alike.

// A clock is usable only when it is finite and above 0.
inline bool isUsableClock(double mhz) {
    return std::isfinite(mhz) && mhz > 0;
}

// A usable clock, or 0 for one that is not: arithmetic that reads an unusable
// clock sees no clock at all.
inline double usableClockMHz(double mhz) {
    return isUsableClock(mhz) ? mhz : 0;
}

// A utilisation that is not finite or is negative counts as 0.
inline double usableUtilization(double pct) {
    return std::isfinite(pct) && pct > 0 ? pct : 0;
}

// The levels of the power-management warning that count as a public thermal constraint.
bool isPublicThermalConstraint(SystemThermalWarningLevel level);

// One complete reading of the machine. Units follow the names: °C, %, W, MHz, RPM.
// There is deliberately no equality: two samples are never "the same reading".
struct TelemetrySample {
    Date timestamp{};
    double cpuTempC = 0;
    double cpuPeakTempC = 0;
    double gpuTempC = 0;
    double socTempC = 0;
    double cpuUtilPct = 0;
    double gpuUtilPct = 0;
    std::optional<double> eClusterUtilPct;
    std::optional<double> pClusterUtilPct;
    std::optional<double> cpuCapacityUtilPct;
    std::optional<double> gpuCapacityUtilPct;
    double cpuPowerW = 0;
    double gpuPowerW = 0;
    double totalPowerW = 0;
    double eFreqMHz = 0;
    double pFreqMHz = 0;
    double eMaxFreqMHz = 0;
    double pMaxFreqMHz = 0;
    double gpuFreqMHz = 0;
    double gpuMaxFreqMHz = 0;
    ThermalPressureLevel thermalState = ThermalPressureLevel::nominal;
    SystemThermalWarningLevel systemThermalWarning = SystemThermalWarningLevel::unavailable;
    std::optional<double> cpuSpeedLimitPct;
    std::optional<std::int64_t> cpuAvailableCPUs;
    std::optional<double> cpuSchedulerLimitPct;
    std::optional<double> graphicsPerformanceLimitPct;
    std::optional<std::int64_t> performanceWarningCode;
    bool performanceWarningSupported = false;
    std::vector<double> fanActualRPM;
    std::vector<double> fanTargetRPM;
    std::vector<double> fanMaxRPM;
    std::optional<ExperimentalTelemetryProbes> experimentalProbes;

    double hottestTempC() const;
    double cpuHotTempC() const;
    double cpuControlUtilPct() const;
    double primaryControlUtilPct() const;
    bool performanceWarningActive() const;
    bool publicThermalConstraintActive() const;

    bool cpuConstraintActive(std::int64_t activeProcessors = activeProcessorCount()) const;
    bool graphicsConstraintActive() const;
    bool systemConstraintActive(std::int64_t activeProcessors = activeProcessorCount()) const;
    double systemConstraintSeverity(std::int64_t activeProcessors = activeProcessorCount()) const;
    std::optional<std::string> systemConstraintSummary(
        std::int64_t activeProcessors = activeProcessorCount()) const;

    // The copy the control loop keeps in its context window: no raw probe maps.
    TelemetrySample compactedForControlContext() const;
    // The copy the dashboard keeps for its trend: one fan value per list and the trend probes only.
    TelemetrySample compactedForTrendHistory() const;
};

void to_json(Json& json, const TelemetrySample& sample);
void from_json(const Json& json, TelemetrySample& sample);

}  // namespace ordax
