#pragma once

#include <vector>

#include "shared/ExperimentalTelemetryProbes.hpp"

namespace ordax {

// The SMC part of one telemetry sample: temperatures (°C), the performance
// report's loads (0-100), powers (W) and clocks (MHz), and every fan's actual,
// target and maximum speed (RPM) in fan order.
struct SMCSnapshot {
    double cpuTempC = 0;
    double cpuPeakTempC = 0;
    double gpuTempC = 0;
    double socTempC = 0;
    double gpuUtilPct = 0;
    double eClusterUtilPct = 0;
    double pClusterUtilPct = 0;
    double cpuPowerW = 0;
    double gpuPowerW = 0;
    double totalPowerW = 0;
    double eFreqMHz = 0;
    double pFreqMHz = 0;
    double eMaxFreqMHz = 0;
    double pMaxFreqMHz = 0;
    double gpuFreqMHz = 0;
    double gpuMaxFreqMHz = 0;
    ExperimentalTelemetryProbes experimentalProbes;
    std::vector<double> fanActualRPM;
    std::vector<double> fanTargetRPM;
    std::vector<double> fanMaxRPM;

    bool operator==(const SMCSnapshot&) const = default;
};

// A source of snapshots; it does not fail.
class SMCSnapshotSampling {
  public:
    virtual ~SMCSnapshotSampling() = default;
    virtual SMCSnapshot sample() = 0;
};

}  // namespace ordax
