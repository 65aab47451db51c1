/*
 * Builders that turn short literals into the row types learning reads. A test names only the
 * columns it cares about in the values struct, and the two functions fill in the remaining text
 * fields with fixed neutral values.
 */
#pragma once

#include <optional>
#include <string>

#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"

namespace ordax::test {

// The sample columns learning reads, named so a table of rows stays readable.
struct SampleValues {
    // The numeric columns start at 0, so an unnamed one reads as zero in the row, not as absent.
    double ts = 0;
    double cpuTemp = 0;
    double gpuTemp = 0;
    double cpuUtil = 0;
    double gpuUtil = 0;
    double totalPower = 0;
    double pFreq = 0;
    double gpuFreq = 0;
    double gpuMaxFreq = 0;
    double eFreq = 0;
    double fan0RPM = 0;
    double fan0Target = 0;
    double fan0MaxRPM = 0;
    double fan1Target = 0;
    std::string mode = "quiet";
    // Left unset, the row carries no probes at all, which differs from an empty JSON text.
    std::optional<std::string> probesJSON{};
};

inline PersistedSampleRow sampleRow(const SampleValues& v) {
    PersistedSampleRow row;
    row.ts = v.ts;
    row.mode = v.mode;
    row.cpuTemp = v.cpuTemp;
    row.gpuTemp = v.gpuTemp;
    row.cpuUtil = v.cpuUtil;
    row.gpuUtil = v.gpuUtil;
    row.totalPower = v.totalPower;
    row.pFreq = v.pFreq;
    row.gpuFreq = v.gpuFreq;
    row.gpuMaxFreq = v.gpuMaxFreq;
    row.eFreq = v.eFreq;
    row.fan0RPM = v.fan0RPM;
    row.fan0Target = v.fan0Target;
    row.fan0MaxRPM = v.fan0MaxRPM;
    row.fan1Target = v.fan1Target;
    // Fixed for each row built here; a test that needs another warning level must change the
    // returned row.
    row.systemThermalWarning = "normal";
    row.experimentalProbesJSON = v.probesJSON;
    return row;
}

// The drops default to 0, so temperature-only events stay short.
inline ThrottleRow throttleEvent(double ts, std::string type, double cpuTemp, double gpuTemp = 0,
                                 double cpuFreqDrop = 0, double gpuFreqDrop = 0) {
    return ThrottleRow{.ts = ts,
                       .type = std::move(type),
                       .severity = "warning",
                       .cpuTemp = cpuTemp,
                       .gpuTemp = gpuTemp,
                       .cpuFreqDrop = cpuFreqDrop,
                       .gpuFreqDrop = gpuFreqDrop};
}

}  // namespace ordax::test
