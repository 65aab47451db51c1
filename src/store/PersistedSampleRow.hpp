#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/TelemetrySample.hpp"
#include "store/PersistedFanSample.hpp"

namespace ordax {

// One decoded samples row: the 30 stored columns in order, and the joined probe text.
struct PersistedSampleRow {
    // Stored fan ids size the rebuilt fan lists, so ids at or beyond this bound
    // (from a damaged or hostile file) are skipped instead of allocated for.
    static constexpr std::int64_t kMaxRebuiltFanCount = 64;

    double ts = 0;  // seconds since 1970
    std::string mode;
    std::string controlAuthority;
    double cpuTemp = 0;
    double gpuTemp = 0;
    double socTemp = 0;
    double cpuUtil = 0;
    double gpuUtil = 0;
    double cpuPower = 0;
    double gpuPower = 0;
    double totalPower = 0;
    double eFreq = 0;
    double pFreq = 0;
    double gpuFreq = 0;
    double gpuMaxFreq = 0;
    std::string thermalState;
    std::string systemThermalWarning;
    std::optional<double> cpuSpeedLimit;
    std::optional<std::int64_t> cpuAvailableCPUs;
    std::optional<double> cpuSchedulerLimit;
    std::optional<double> graphicsPerformanceLimit;
    std::optional<std::int64_t> performanceWarningCode;
    bool performanceWarningSupported = false;
    double fan0RPM = 0;
    double fan1RPM = 0;
    double fan0Target = 0;
    double fan1Target = 0;
    double fan0MaxRPM = 0;
    double fan1MaxRPM = 0;
    std::optional<std::string> fansJSON;
    std::optional<std::string> experimentalProbesJSON;

    // The fans with telemetry, from fans_json sorted by id; from the two legacy
    // fan columns when fans_json is missing, unreadable or an empty array.
    std::vector<PersistedFanSample> recordedFanSamples() const;

    // The sample as far as the row allows; fields the table does not keep are 0 or absent.
    TelemetrySample telemetrySample() const;
    // The same sample from the row's texts already decoded: recordedFans as recordedFanSamples()
    // gives them, probes as the probe text decodes (absent when it does not).
    TelemetrySample telemetrySample(const std::vector<PersistedFanSample>& recordedFans,
                                    std::optional<ExperimentalTelemetryProbes> probes) const;

    // A probe text is stored and is not blank.
    bool hasProbePayload() const;

    bool publicThermalConstraintActive() const;
    bool systemConstraintActive(std::int64_t activeProcessors = activeProcessorCount()) const;

    bool operator==(const PersistedSampleRow&) const = default;
};

}  // namespace ordax
