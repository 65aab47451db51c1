#pragma once

#include "shared/TelemetrySample.hpp"

namespace ordax::test {

// A sample from a machine under clean, full load: P cluster and GPU busy at
// their top clocks, no public limit, and GPU probes that report top demand
// granted in full.
inline TelemetrySample cleanTopLoadSample() {
    TelemetrySample sample;
    sample.timestamp = dateFromUnixSeconds(1'700'000'000.0);
    sample.cpuUtilPct = 90;
    sample.gpuUtilPct = 99;
    sample.pFreqMHz = 3000;
    sample.pMaxFreqMHz = 3200;
    sample.eFreqMHz = 2000;
    sample.eMaxFreqMHz = 2000;
    sample.gpuFreqMHz = 1398;
    sample.gpuMaxFreqMHz = 1398;
    sample.systemThermalWarning = SystemThermalWarningLevel::normal;
    ExperimentalTelemetryProbes probes;
    probes.gpuBoostRequestedAvgLevel = 9;
    probes.gpuBoostRequestedDominantLevel = 9;
    probes.gpuSoftwareGrantedAvgLevel = 9;
    probes.gpuSoftwareGrantedDominantLevel = 9;
    probes.gpuGrantDeficitLevel = 0;
    sample.experimentalProbes = probes;
    return sample;
}

}  // namespace ordax::test
