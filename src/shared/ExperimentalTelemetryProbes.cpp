#include "shared/ExperimentalTelemetryProbes.hpp"

#include <type_traits>

#include "shared/TextTrimming.hpp"

namespace ordax {

namespace {

// The one list of the 36 fields in their order, shared by the writer and the reader.
template <class Probes, class Visit>
void forEachField(Probes& p, Visit&& visit) {
    visit("dramPowerW", p.dramPowerW);
    visit("anePowerW", p.anePowerW);
    visit("avePowerW", p.avePowerW);
    visit("ispPowerW", p.ispPowerW);
    visit("displayPowerW", p.displayPowerW);
    visit("displayExtPowerW", p.displayExtPowerW);
    visit("pciePowerW", p.pciePowerW);
    visit("gpuSramPowerW", p.gpuSramPowerW);
    visit("gpuPowerTargetPct", p.gpuPowerTargetPct);
    visit("gpuBoostRequestedAvgLevel", p.gpuBoostRequestedAvgLevel);
    visit("gpuBoostRequestedDominantLevel", p.gpuBoostRequestedDominantLevel);
    visit("gpuBoostRequestedOffPct", p.gpuBoostRequestedOffPct);
    visit("gpuSoftwareGrantedAvgLevel", p.gpuSoftwareGrantedAvgLevel);
    visit("gpuSoftwareGrantedDominantLevel", p.gpuSoftwareGrantedDominantLevel);
    visit("gpuSoftwareGrantedOffPct", p.gpuSoftwareGrantedOffPct);
    visit("gpuGrantDeficitLevel", p.gpuGrantDeficitLevel);
    visit("gpuPowerControllerWeightedIndex", p.gpuPowerControllerWeightedIndex);
    visit("gpuPowerControllerDominantIndex", p.gpuPowerControllerDominantIndex);
    visit("gpuCLTMConstrainedPct", p.gpuCLTMConstrainedPct);
    visit("gpuCLTMLevel", p.gpuCLTMLevel);
    visit("gpuLostPerformancePct", p.gpuLostPerformancePct);
    visit("gpuLostPerformanceReason", p.gpuLostPerformanceReason);
    visit("gpuPowerZonePct", p.gpuPowerZonePct);
    visit("gpuPowerZone", p.gpuPowerZone);
    visit("gpuThrottleCounterTotal", p.gpuThrottleCounterTotal);
    visit("gpuThrottleCounterDPE", p.gpuThrottleCounterDPE);
    visit("gpuThrottleCounterHWPI", p.gpuThrottleCounterHWPI);
    visit("gpuThrottleCounterIVDM", p.gpuThrottleCounterIVDM);
    visit("gpuThrottleCounterMisc", p.gpuThrottleCounterMisc);
    visit("gpuThrottleIVDMMaxPct", p.gpuThrottleIVDMMaxPct);
    visit("gpuThrottleIVDMMinActivePct", p.gpuThrottleIVDMMinActivePct);
    visit("gpuUVWarnActive", p.gpuUVWarnActive);
    visit("gpuUVWarnInstances", p.gpuUVWarnInstances);
    visit("rawPowerChannelsW", p.rawPowerChannelsW);
    visit("rawIOReportTemperaturesC", p.rawIOReportTemperaturesC);
    visit("rawSMCTemperaturesC", p.rawSMCTemperaturesC);
}

}  // namespace

const ExperimentalTelemetryProbes& ExperimentalTelemetryProbes::zero() {
    static const ExperimentalTelemetryProbes value{};
    return value;
}

ExperimentalTelemetryProbes ExperimentalTelemetryProbes::droppingRawProbeMaps() const {
    ExperimentalTelemetryProbes copy = *this;
    copy.rawPowerChannelsW.clear();
    copy.rawIOReportTemperaturesC.clear();
    copy.rawSMCTemperaturesC.clear();
    return copy;
}

ExperimentalTelemetryProbes ExperimentalTelemetryProbes::compactedForTrendHistory() const {
    ExperimentalTelemetryProbes trend;
    trend.gpuPowerTargetPct = gpuPowerTargetPct;
    trend.gpuBoostRequestedAvgLevel = gpuBoostRequestedAvgLevel;
    trend.gpuBoostRequestedDominantLevel = gpuBoostRequestedDominantLevel;
    trend.gpuSoftwareGrantedAvgLevel = gpuSoftwareGrantedAvgLevel;
    trend.gpuSoftwareGrantedDominantLevel = gpuSoftwareGrantedDominantLevel;
    trend.gpuGrantDeficitLevel = gpuGrantDeficitLevel;
    trend.gpuCLTMConstrainedPct = gpuCLTMConstrainedPct;
    trend.gpuCLTMLevel = gpuCLTMLevel;
    // The trend only needs to know that some lost-performance state was active.
    const std::string reason =
        asciiUppercased(trimmingWhitespaceAndNewlines(gpuLostPerformanceReason));
    if (gpuLostPerformancePct > 0 && !reason.empty() && reason != "NONE" && reason != "INVALID") {
        trend.gpuLostPerformancePct = gpuLostPerformancePct;
        trend.gpuLostPerformanceReason = "ACTIVE";
    }
    return trend;
}

void to_json(Json& json, const ExperimentalTelemetryProbes& probes) {
    JsonWriter writer;
    forEachField(probes, [&writer](std::string_view key, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, double>) {
            writer.number(key, value);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            writer.integer(key, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            writer.text(key, value);
        } else {
            writer.numberMap(key, value);
        }
    });
    json = writer.take();
}

void from_json(const Json& json, ExperimentalTelemetryProbes& probes) {
    JsonReader reader(json, "ExperimentalTelemetryProbes");
    forEachField(probes, [&reader](std::string_view key, auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, double>) {
            value = reader.number(key);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            value = reader.integer(key);
        } else if constexpr (std::is_same_v<T, std::string>) {
            value = reader.text(key);
        } else {
            value = reader.numberMap(key);
        }
    });
}

}  // namespace ordax
