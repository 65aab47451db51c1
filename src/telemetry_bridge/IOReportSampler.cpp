#include "telemetry_bridge/IOReportSampler.hpp"

#include <cmath>
#include <cstring>

#include "shared/Json.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

IOReportNativeCalls IOReportNativeCalls::processWide() {
    return {&ordax_ioreport_initialize, &ordax_ioreport_sample, &ordax_ioreport_shutdown};
}

IOReportNativeCalls IOReportNativeCalls::of(NativeIOReport& layer) {
    return {
        [&layer] { return layer.initialize(); },
        [&layer](ordax_ioreport_record* record) { return layer.sample(record); },
        [&layer] { layer.shutdown(); },
    };
}

IOReportSampler::IOReportSampler() : IOReportSampler(IOReportNativeCalls::processWide()) {}

IOReportSampler::IOReportSampler(IOReportNativeCalls native)
    : native_(std::move(native)), record_(std::make_unique<ordax_ioreport_record>()) {}

IOReportSampler::~IOReportSampler() {
    if (native_.shutdown) {
        native_.shutdown();
    }
}

IOReportSample IOReportSampler::sample() {
    std::lock_guard guard(lock_);
    if (!initialized_) {
        if (!native_.initialize || native_.initialize() != 0) {
            return lastSample_;
        }
        initialized_ = true;
    }
    // The native call zeroes the record itself before anything else; zeroing
    // its 64 KB here as well would only double the cost.
    ordax_ioreport_record& record = *record_;
    if (!native_.sample || native_.sample(&record) != 0 || !record.valid) {
        return lastSample_;
    }

    IOReportSample next;
    next.cpuPowerW = record.cpuPowerW;
    next.gpuPowerW = record.gpuPowerW;
    next.anePowerW = record.anePowerW;
    next.dramPowerW = record.dramPowerW;
    next.gpuUtilPct = record.gpuUtilPct;
    next.eClusterUtilPct = record.eClusterUtilPct;
    next.pClusterUtilPct = record.pClusterUtilPct;
    next.eFreqMHz = record.eFreqMHz;
    next.pFreqMHz = record.pFreqMHz;
    next.eMaxFreqMHz = record.eMaxFreqMHz;
    next.pMaxFreqMHz = record.pMaxFreqMHz;
    next.gpuFreqMHz = record.gpuFreqMHz;
    next.gpuMaxFreqMHz = record.gpuMaxFreqMHz;

    ExperimentalTelemetryProbes& probes = next.experimentalProbes;
    probes.dramPowerW = record.dramPowerW;
    probes.anePowerW = record.anePowerW;
    probes.avePowerW = record.avePowerW;
    probes.ispPowerW = record.ispPowerW;
    probes.displayPowerW = record.displayPowerW;
    probes.displayExtPowerW = record.displayExtPowerW;
    probes.pciePowerW = record.pciePowerW;
    probes.gpuSramPowerW = record.gpuSramPowerW;
    probes.gpuPowerTargetPct = record.gpuPowerTargetPct;
    probes.gpuBoostRequestedAvgLevel = record.gpuBoostRequestedAvgLevel;
    probes.gpuBoostRequestedDominantLevel = record.gpuBoostRequestedDominantLevel;
    probes.gpuBoostRequestedOffPct = record.gpuBoostRequestedOffPct;
    probes.gpuSoftwareGrantedAvgLevel = record.gpuSoftwareGrantedAvgLevel;
    probes.gpuSoftwareGrantedDominantLevel = record.gpuSoftwareGrantedDominantLevel;
    probes.gpuSoftwareGrantedOffPct = record.gpuSoftwareGrantedOffPct;
    probes.gpuGrantDeficitLevel = record.gpuGrantDeficitLevel;
    probes.gpuPowerControllerWeightedIndex = record.gpuPowerControllerWeightedIndex;
    probes.gpuPowerControllerDominantIndex = record.gpuPowerControllerDominantIndex;
    probes.gpuCLTMConstrainedPct = record.gpuCLTMConstrainedPct;
    probes.gpuCLTMLevel = record.gpuCLTMLevel;
    probes.gpuLostPerformancePct = record.gpuLostPerformancePct;
    probes.gpuLostPerformanceReason =
        textOfFixedField(record.gpuLostPerformanceReason, sizeof record.gpuLostPerformanceReason);
    probes.gpuPowerZonePct = record.gpuPowerZonePct;
    probes.gpuPowerZone = textOfFixedField(record.gpuPowerZone, sizeof record.gpuPowerZone);
    probes.gpuThrottleCounterTotal = record.gpuThrottleCounterTotal;
    probes.gpuThrottleCounterDPE = record.gpuThrottleCounterDPE;
    probes.gpuThrottleCounterHWPI = record.gpuThrottleCounterHWPI;
    probes.gpuThrottleCounterIVDM = record.gpuThrottleCounterIVDM;
    probes.gpuThrottleCounterMisc = record.gpuThrottleCounterMisc;
    probes.gpuThrottleIVDMMaxPct = record.gpuThrottleIVDMMaxPct;
    probes.gpuThrottleIVDMMinActivePct = record.gpuThrottleIVDMMinActivePct;
    probes.gpuUVWarnActive = record.gpuUVWarnActive;
    probes.gpuUVWarnInstances = record.gpuUVWarnInstances;
    // The channel texts are terminated by the layer; a text filling its whole
    // buffer is read no further than the buffer.
    probes.rawPowerChannelsW = readDoubleDictionaryJSON(std::string_view(
        record.rawPowerJSON, strnlen(record.rawPowerJSON, sizeof record.rawPowerJSON)));
    probes.rawIOReportTemperaturesC = readDoubleDictionaryJSON(
        std::string_view(record.rawTemperatureJSON,
                         strnlen(record.rawTemperatureJSON, sizeof record.rawTemperatureJSON)));

    lastSample_ = std::move(next);
    return lastSample_;
}

std::map<std::string, double> readDoubleDictionaryJSON(std::string_view json) {
    if (json.empty()) {
        return {};
    }
    const Json parsed = Json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        return {};
    }
    std::map<std::string, double> values;
    for (const auto& [key, value] : parsed.items()) {
        // JSON has no infinities, but a number beyond the 64-bit range reads as
        // one, and a non-finite value would make every record holding it unwritable.
        if (!value.is_number() || !std::isfinite(value.get<double>())) {
            return {};
        }
        values.emplace(key, value.get<double>());
    }
    return values;
}

std::string textOfFixedField(const char* field, std::size_t capacity) {
    return repairedUTF8(std::string_view(field, strnlen(field, capacity)));
}

}  // namespace ordax
