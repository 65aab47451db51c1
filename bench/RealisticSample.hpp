#pragma once

#include <string>

#include "shared/TelemetrySample.hpp"

namespace ordax::bench {

// A sample shaped like the ones the live machine produces: two fans and a full
// set of raw power channels in its probes.
inline TelemetrySample realisticSample(Date timestamp = dateNow()) {
    TelemetrySample s;
    s.timestamp = timestamp;
    s.cpuTempC = 62.5;
    s.gpuTempC = 58.25;
    s.pClusterUtilPct = 80;
    s.fanActualRPM = {2400, 2450};
    s.fanTargetRPM = {2500, 2500};
    s.fanMaxRPM = {6000, 6000};
    ExperimentalTelemetryProbes probes;
    for (int i = 0; i < 24; ++i) {
        probes.rawPowerChannelsW["channel " + std::to_string(i)] = i * 0.5;
    }
    s.experimentalProbes = probes;
    return s;
}

}  // namespace ordax::bench
