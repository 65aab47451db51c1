#include "telemetry_bridge/AppleSMCSnapshotSampler.hpp"

#include <algorithm>
#include <cmath>

#include "shared/TextTrimming.hpp"
#include "telemetry_bridge/SMCBridge.hpp"

namespace ordax {

namespace {

enum class TemperatureClass { cpu, gpu, other };

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TemperatureClass classifyTemperatureKey(const std::string& key) {
    for (std::string_view prefix : {"Tp", "Te", "TC"}) {
        if (startsWith(key, prefix)) {
            return TemperatureClass::cpu;
        }
    }
    for (std::string_view prefix : {"Tg", "Tf1", "Tf2"}) {
        if (startsWith(key, prefix)) {
            return TemperatureClass::gpu;
        }
    }
    if (startsWith(key, "Tf0") || startsWith(key, "Tf4")) {
        return TemperatureClass::cpu;
    }
    return TemperatureClass::other;
}

std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void sortDistinct(std::vector<std::string>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

struct DiscoveredKeys {
    std::vector<std::string> cpu;
    std::vector<std::string> gpu;
    std::vector<std::string> all;
    // The key count was read: the walk asked for every index it gave.
    bool counted = false;
    // ... and an index answered (or there were none): the lists are the SMC's
    // own, not the built-in ones a missing SMC leaves.
    bool reachedSMC = false;
    // ... and every index answered: the lists hold every key the SMC has.
    bool complete = false;
};

DiscoveredKeys walkTemperatureKeys(SMCKeyValueAccess& bridge) {
    DiscoveredKeys found;
    std::int64_t count = 0;
    bool counted = false;
    try {
        count = bridge.keyCount();
        counted = true;
    } catch (const Error&) {
        count = 0;
    }
    std::int64_t answered = 0;
    for (std::int64_t index = 0; index < count; ++index) {
        std::string key;
        try {
            key = bridge.key(index);
        } catch (const Error&) {
            // A gap in the SMC's index list, or an SMC that stopped answering
            // half way: the lists miss keys.
            continue;
        }
        ++answered;
        if (characterCount(key) != 4 || !startsWith(key, "T")) {
            continue;
        }
        SMCKeyValue value;
        try {
            value = bridge.readKey(key);
        } catch (const Error&) {
            continue;
        }
        if (trimmingWhitespaceAndNewlines(value.dataType) != "flt") {
            continue;
        }
        found.all.push_back(key);
        switch (classifyTemperatureKey(key)) {
            case TemperatureClass::cpu:
                found.cpu.push_back(key);
                break;
            case TemperatureClass::gpu:
                found.gpu.push_back(key);
                break;
            case TemperatureClass::other:
                break;
        }
    }
    found.counted = counted;
    found.reachedSMC = counted && (answered > 0 || count <= 0);
    found.complete = counted && answered == std::max<std::int64_t>(count, 0);
    if (found.cpu.empty()) {
        found.cpu = AppleSMCSnapshotSampler::builtInCPUKeys();
    }
    if (found.gpu.empty()) {
        found.gpu = AppleSMCSnapshotSampler::builtInGPUKeys();
    }
    if (found.all.empty()) {
        found.all = found.cpu;
        found.all.insert(found.all.end(), found.gpu.begin(), found.gpu.end());
    }
    sortDistinct(found.cpu);
    sortDistinct(found.gpu);
    sortDistinct(found.all);
    return found;
}

struct MeanAndPeak {
    double mean = 0;
    double peak = 0;
};

MeanAndPeak meanAndPeak(const std::vector<std::string>& keys,
                        const std::map<std::string, double>& temperatures) {
    double sum = 0;
    double peak = 0;
    int count = 0;
    for (const auto& key : keys) {
        auto found = temperatures.find(key);
        if (found == temperatures.end()) {
            continue;
        }
        sum += found->second;
        peak = count == 0 ? found->second : std::max(peak, found->second);
        ++count;
    }
    return count == 0 ? MeanAndPeak{} : MeanAndPeak{sum / count, peak};
}

// Loads are shares: at most 100, then at least 0; not a number is 0.
double percentage(double value) {
    return std::isnan(value) ? 0.0 : std::max(std::min(value, 100.0), 0.0);
}

// Powers and clocks: negative or not a number is 0.
double nonNegative(double value) {
    return std::isnan(value) || value < 0 ? 0.0 : value;
}

}  // namespace

const std::vector<std::string>& AppleSMCSnapshotSampler::builtInCPUKeys() {
    static const std::vector<std::string> keys = {"Tp0P", "Tp0X", "Tp1t", "Te05", "Tf04", "Tf09",
                                                  "Tf0A", "Tf0B", "Tf44", "Tf49", "Tf4A", "Tf4B"};
    return keys;
}

const std::vector<std::string>& AppleSMCSnapshotSampler::builtInGPUKeys() {
    static const std::vector<std::string> keys = {"Tf14", "Tf18", "Tf19", "Tf1A", "Tf24", "Tf28",
                                                  "Tf29", "Tf2A", "Tg05", "Tg0D", "Tg0L", "Tg0T"};
    return keys;
}

AppleSMCSnapshotSampler::AppleSMCSnapshotSampler(std::shared_ptr<SMCKeyValueAccess> bridge,
                                                 std::shared_ptr<IOReportSampling> ioReportSampler,
                                                 std::shared_ptr<const Clock> clock)
    : bridge_(std::move(bridge)),
      fanService_(bridge_),
      ioReportSampler_(std::move(ioReportSampler)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
    discoverTemperatureKeys();
}

void AppleSMCSnapshotSampler::discoverTemperatureKeys() {
    DiscoveredKeys keys = walkTemperatureKeys(*bridge_);
    lastDiscovery_ = clock_->monotonicNow();
    discoveryCounted_ = keys.counted;
    discoveryComplete_ = keys.complete;
    // Every index that failed cost a request, whether or not another answered.
    if (keys.counted && !keys.complete) {
        ++incompleteWalks_;
    }
    // A walk that missed the SMC found nothing: the lists of the last walk that
    // reached it stay, and the built-in ones until there is such a walk.
    if (keys.reachedSMC || allTempKeys_.empty()) {
        cpuTempKeys_ = std::move(keys.cpu);
        gpuTempKeys_ = std::move(keys.gpu);
        allTempKeys_ = std::move(keys.all);
    }
}

Seconds AppleSMCSnapshotSampler::rediscoveryDelay() const {
    // Asking a missing SMC costs one request; a walk visits every key. A gap
    // that never heals, or indices that never answer at all, would otherwise
    // cost a walk every interval for ever.
    if (!discoveryCounted_ || incompleteWalks_ == 0) {
        return kRediscoveryInterval;
    }
    const int doublings = std::min(incompleteWalks_ - 1, 16);
    return std::min(kRediscoveryInterval * std::ldexp(1.0, doublings), kLongestRediscoveryInterval);
}

std::map<std::string, double> AppleSMCSnapshotSampler::readTemperatures(
    const std::vector<std::string>& keys) {
    std::map<std::string, double> temperatures;
    for (const auto& key : keys) {
        std::optional<double> value;
        try {
            value = SMCBridge::decodeDouble(bridge_->readKey(key));
        } catch (const Error&) {
            continue;
        }
        // Outside (0, 140) °C a reading is a fault or an unplugged sensor.
        if (value && *value > 0 && *value < 140) {
            temperatures.emplace(key, *value);
        }
    }
    return temperatures;
}

SMCSnapshot AppleSMCSnapshotSampler::sample() {
    // An SMC that was missing may have come since: the built-in lists miss the
    // keys of a machine that has none of them (its GPU temperature stayed 0).
    // Discovery visits every SMC key, so samples never make it once a walk has
    // listed them all.
    if (!discoveryComplete_ && clock_->monotonicNow() - lastDiscovery_ >= rediscoveryDelay()) {
        discoverTemperatureKeys();
    }
    auto temperatures = readTemperatures(allTempKeys_);
    const MeanAndPeak cpu = meanAndPeak(cpuTempKeys_, temperatures);
    const MeanAndPeak gpu = meanAndPeak(gpuTempKeys_, temperatures);

    IOReportSample io = ioReportSampler_->sample();

    double reportedTotal = 0;
    try {
        reportedTotal = SMCBridge::decodeDouble(bridge_->readKey("PSTR")).value_or(0.0);
    } catch (const Error&) {
        reportedTotal = 0;
    }

    std::vector<FanLimits> fans;
    try {
        fans = fanService_.readFans();
    } catch (const Error&) {
        fans.clear();
    }

    SMCSnapshot snapshot;
    snapshot.cpuTempC = cpu.mean;
    snapshot.cpuPeakTempC = cpu.peak;
    snapshot.gpuTempC = gpu.mean;
    snapshot.socTempC = cpu.mean > gpu.mean ? cpu.mean : gpu.mean;
    snapshot.gpuUtilPct = percentage(io.gpuUtilPct);
    snapshot.eClusterUtilPct = percentage(io.eClusterUtilPct);
    snapshot.pClusterUtilPct = percentage(io.pClusterUtilPct);
    snapshot.cpuPowerW = nonNegative(io.cpuPowerW);
    snapshot.gpuPowerW = nonNegative(io.gpuPowerW);
    snapshot.eFreqMHz = nonNegative(io.eFreqMHz);
    snapshot.pFreqMHz = nonNegative(io.pFreqMHz);
    snapshot.eMaxFreqMHz = nonNegative(io.eMaxFreqMHz);
    snapshot.pMaxFreqMHz = nonNegative(io.pMaxFreqMHz);
    snapshot.gpuFreqMHz = nonNegative(io.gpuFreqMHz);
    snapshot.gpuMaxFreqMHz = nonNegative(io.gpuMaxFreqMHz);
    if (reportedTotal > 0) {
        snapshot.totalPowerW = reportedTotal;
    } else {
        // The components as the report delivered them, before the clean-up above.
        const auto& probes = io.experimentalProbes;
        snapshot.totalPowerW = io.cpuPowerW + io.gpuPowerW + probes.dramPowerW + probes.anePowerW +
                               probes.avePowerW + probes.ispPowerW + probes.displayPowerW +
                               probes.displayExtPowerW + probes.pciePowerW;
    }
    // Moved, not copied: the maps are the bulk of a sample, and both sources
    // are spent once the means and the total are taken.
    snapshot.experimentalProbes = std::move(io.experimentalProbes);
    snapshot.experimentalProbes.rawSMCTemperaturesC = std::move(temperatures);
    snapshot.fanActualRPM.reserve(fans.size());
    snapshot.fanTargetRPM.reserve(fans.size());
    snapshot.fanMaxRPM.reserve(fans.size());
    for (const auto& fan : fans) {
        snapshot.fanActualRPM.push_back(fan.currentRPM);
        snapshot.fanTargetRPM.push_back(fan.targetRPM);
        snapshot.fanMaxRPM.push_back(fan.maxRPM);
    }
    return snapshot;
}

SMCSnapshot FallbackSMCSnapshotSampler::sample() {
    SMCSnapshot snapshot;
    snapshot.experimentalProbes = ExperimentalTelemetryProbes::zero();
    return snapshot;
}

}  // namespace ordax
