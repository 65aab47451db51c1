#pragma once

#include "shared/ExperimentalTelemetryProbes.hpp"

namespace ordax {

// One reduced performance-report sample: component powers (W), the extra
// probes, GPU and cluster utilisations (0-100) and clocks (MHz) with their
// table maxima.
struct IOReportSample {
    double cpuPowerW = 0;
    double gpuPowerW = 0;
    double anePowerW = 0;
    double dramPowerW = 0;
    ExperimentalTelemetryProbes experimentalProbes;
    double gpuUtilPct = 0;
    double eClusterUtilPct = 0;
    double pClusterUtilPct = 0;
    double eFreqMHz = 0;
    double pFreqMHz = 0;
    double eMaxFreqMHz = 0;
    double pMaxFreqMHz = 0;
    double gpuFreqMHz = 0;
    double gpuMaxFreqMHz = 0;

    // Every number 0, the zero probes.
    static const IOReportSample& zero();

    bool operator==(const IOReportSample&) const = default;
};

// A source of performance-report samples. It does not fail: when no new sample
// can be taken it answers its last good one (zero at first).
class IOReportSampling {
  public:
    virtual ~IOReportSampling() = default;
    virtual IOReportSample sample() = 0;
};

}  // namespace ordax
