#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/HardwareCapabilityCalibration.hpp"
#include "shared/Json.hpp"
#include "shared/MachineIdentity.hpp"

namespace ordax {

// machine.json of a run export: the machine as the run saw it. Every list of
// texts is sorted by bytes without duplicates, every list of integers
// ascending. The JSON keys are the field names; an absent optional is left
// out. Reading back is strict: a key that cannot be absent must be present
// with the right type, and no key has a default.

// One fan seen in the rows or in the live inventory.
struct ExportedObservedFanInventory {
    std::int64_t fanID = 0;
    double observedMinRPM = 0;
    double observedMaxRPM = 0;
    std::optional<double> observedMinTargetRPM;
    std::optional<double> observedMaxTargetRPM;
    std::optional<double> reportedMaxRPM;

    bool operator==(const ExportedObservedFanInventory&) const = default;
};

// Clocks in MHz; a clock without data is absent.
struct ExportedMachineClockTelemetry {
    std::optional<double> observedMaxEFreqMHz;
    std::optional<double> observedMaxPFreqMHz;
    std::optional<double> observedMaxGPUFreqMHz;
    std::optional<double> observedMinActiveEFreqMHz;
    std::optional<double> observedMinActivePFreqMHz;
    std::optional<double> observedMinActiveGPUFreqMHz;
    std::optional<double> reportedMaxGPUFreqMHz;
    bool distinctCPUClusterClockTelemetryObserved = false;

    bool operator==(const ExportedMachineClockTelemetry&) const = default;
};

struct ExportedMachinePowerManagementSupport {
    std::vector<std::string> systemThermalWarningValuesObserved;
    bool cpuSpeedLimitTelemetryObserved = false;
    bool cpuAvailableCPUsTelemetryObserved = false;
    bool cpuSchedulerLimitTelemetryObserved = false;
    bool graphicsPerformanceLimitTelemetryObserved = false;
    bool performanceWarningSupportedObserved = false;
    std::vector<std::int64_t> performanceWarningCodesObserved;

    bool operator==(const ExportedMachinePowerManagementSupport&) const = default;
};

struct ExportedMachineFieldAvailability {
    bool eFreqTelemetryObserved = false;
    bool pFreqTelemetryObserved = false;
    bool gpuFreqTelemetryObserved = false;
    bool gpuReportedMaxFreqObserved = false;
    bool fanActualTelemetryObserved = false;
    bool fanTargetTelemetryObserved = false;
    bool fanMaxTelemetryObserved = false;
    bool publicConstraintTelemetryObserved = false;
    bool experimentalProbesObserved = false;

    bool operator==(const ExportedMachineFieldAvailability&) const = default;
};

struct ExportedMachineExperimentalProbeSnapshot {
    std::int64_t sampleCountWithProbes = 0;
    GPUGrantedStateTrustCalibration grantedStateTrustObserved;
    double maxRequestedLevelObserved = 0;
    double maxGrantedLevelObserved = 0;
    double maxGrantDeficitObserved = 0;
    double maxCLTMConstrainedPctObserved = 0;
    double maxLostPerformancePctObserved = 0;
    std::vector<std::string> lostPerformanceReasonsObserved;
    std::vector<std::string> rawPowerChannelNamesObserved;
    std::vector<std::string> rawIOReportTemperatureKeysObserved;
    std::vector<std::string> rawSMCTemperatureKeysObserved;

    bool operator==(const ExportedMachineExperimentalProbeSnapshot&) const = default;
};

struct ExportedMachineSnapshot {
    MachineCapabilityIdentity identity;
    std::optional<HardwareCapabilityCalibration> capabilityCalibration;
    std::vector<ExportedObservedFanInventory> observedFans;  // ascending by fan id
    ExportedMachineClockTelemetry clockTelemetry;
    ExportedMachinePowerManagementSupport powerManagementSupport;
    ExportedMachineFieldAvailability fieldAvailability;
    ExportedMachineExperimentalProbeSnapshot experimentalProbes;

    bool operator==(const ExportedMachineSnapshot&) const = default;
};

void to_json(Json& json, const ExportedObservedFanInventory& fan);
void from_json(const Json& json, ExportedObservedFanInventory& fan);
void to_json(Json& json, const ExportedMachineClockTelemetry& clocks);
void from_json(const Json& json, ExportedMachineClockTelemetry& clocks);
void to_json(Json& json, const ExportedMachinePowerManagementSupport& support);
void from_json(const Json& json, ExportedMachinePowerManagementSupport& support);
void to_json(Json& json, const ExportedMachineFieldAvailability& availability);
void from_json(const Json& json, ExportedMachineFieldAvailability& availability);
void to_json(Json& json, const ExportedMachineExperimentalProbeSnapshot& probes);
void from_json(const Json& json, ExportedMachineExperimentalProbeSnapshot& probes);
void to_json(Json& json, const ExportedMachineSnapshot& snapshot);
void from_json(const Json& json, ExportedMachineSnapshot& snapshot);

}  // namespace ordax
