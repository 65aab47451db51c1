#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shared/Json.hpp"

namespace ordax {

// Extra power rails, GPU performance-state, power-controller and throttle-counter
// readings, and the raw channel maps. Percentages of residency are the share of
// the sampling interval spent in the counted states.
struct ExperimentalTelemetryProbes {
    double dramPowerW = 0;
    double anePowerW = 0;
    double avePowerW = 0;
    double ispPowerW = 0;
    double displayPowerW = 0;
    double displayExtPowerW = 0;
    double pciePowerW = 0;
    double gpuSramPowerW = 0;
    double gpuPowerTargetPct = 0;
    double gpuBoostRequestedAvgLevel = 0;
    std::int64_t gpuBoostRequestedDominantLevel = 0;
    double gpuBoostRequestedOffPct = 0;
    double gpuSoftwareGrantedAvgLevel = 0;
    std::int64_t gpuSoftwareGrantedDominantLevel = 0;
    double gpuSoftwareGrantedOffPct = 0;
    double gpuGrantDeficitLevel = 0;
    double gpuPowerControllerWeightedIndex = 0;
    std::int64_t gpuPowerControllerDominantIndex = 0;
    double gpuCLTMConstrainedPct = 0;
    std::int64_t gpuCLTMLevel = 0;
    double gpuLostPerformancePct = 0;
    std::string gpuLostPerformanceReason;
    double gpuPowerZonePct = 0;
    std::string gpuPowerZone;
    std::int64_t gpuThrottleCounterTotal = 0;
    std::int64_t gpuThrottleCounterDPE = 0;
    std::int64_t gpuThrottleCounterHWPI = 0;
    std::int64_t gpuThrottleCounterIVDM = 0;
    std::int64_t gpuThrottleCounterMisc = 0;
    double gpuThrottleIVDMMaxPct = 0;
    double gpuThrottleIVDMMinActivePct = 0;
    std::int64_t gpuUVWarnActive = 0;
    std::int64_t gpuUVWarnInstances = 0;
    std::map<std::string, double> rawPowerChannelsW;
    std::map<std::string, double> rawIOReportTemperaturesC;
    std::map<std::string, double> rawSMCTemperaturesC;

    // Every number 0, both texts empty, all maps empty; built once.
    static const ExperimentalTelemetryProbes& zero();

    ExperimentalTelemetryProbes droppingRawProbeMaps() const;

    // The probes a trend-history copy keeps: the GPU performance-state levels and
    // the lost-performance pair reduced to "ACTIVE" or nothing.
    ExperimentalTelemetryProbes compactedForTrendHistory() const;

    bool operator==(const ExperimentalTelemetryProbes&) const = default;
};

void to_json(Json& json, const ExperimentalTelemetryProbes& probes);
void from_json(const Json& json, ExperimentalTelemetryProbes& probes);

}  // namespace ordax
