/*
 * Adapts a native sampling layer that reports status codes to a sampler that answers even when the
 * layer fails. A call initialises the layer if that has not succeeded yet, has it fill a record,
 * and converts the record into the C++ sample. Two records take turns: one is filled while the
 * other holds the last good result to fall back on. The channel texts inside a record are JSON and
 * are parsed into maps during the conversion.
 */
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

// Both records are allocated and zeroed up front, so that sample() allocates none and its swap
// exchanges only two pointers.
IOReportSampler::IOReportSampler(IOReportNativeCalls native)
    : native_(std::move(native)),
      record_(std::make_unique<ordax_ioreport_record>()),
      lastGoodRecord_(std::make_unique<ordax_ioreport_record>()) {}

// Runs even when no sample was taken or initialisation failed, so the supplied shutdown call has
// to accept a layer that was never initialised.
IOReportSampler::~IOReportSampler() {
    if (native_.shutdown) {
        native_.shutdown();
    }
}

IOReportSample IOReportSampler::sample() {
    std::lock_guard guard(lock_);
    if (!initialized_) {
        // A failed initialisation leaves the flag unset, so the next call tries again. Once it has
        // succeeded it is not repeated, even if later samples fail.
        if (!native_.initialize || native_.initialize() != 0) {
            return lastSample();
        }
        initialized_ = true;
    }
    // The native call zeroes the record itself before anything else; zeroing
    // its 64 KB here as well would only double the cost.
    if (!native_.sample || native_.sample(record_.get()) != 0 || !record_->valid) {
        // The swap is skipped here, so whatever the failed call left in record_ never replaces the
        // last good record. A status of 0 without the valid flag counts as a failure too.
        return lastSample();
    }
    // The record just filled becomes the last good one; the other is filled next.
    std::swap(record_, lastGoodRecord_);
    hasLastGood_ = true;
    return sampleOf(*lastGoodRecord_);
}

// Expects lock_ to be held by the caller. It must not take the lock itself, because sample() calls
// it while holding that non-recursive mutex.
IOReportSample IOReportSampler::lastSample() const {
    return hasLastGood_ ? sampleOf(*lastGoodRecord_) : IOReportSample::zero();
}

IOReportSample IOReportSampler::sampleOf(const ordax_ioreport_record& record) {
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

    // DRAM and ANE power are stored twice, on the sample itself and among the probes; both copies
    // come from the same record fields.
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

    return next;
}

namespace {

// Reads a JSON object of numbers straight into the map, without building the
// document first: it answers four times a second. Anything but numbers one
// level down stops the reading.
class NumberMapReader {
  public:
    explicit NumberMapReader(std::map<std::string, double>& values) : values_(values) {}

    // Only the outermost object is accepted: the first brace arrives at depth 0, while the inner
    // one of {"a":{"b":1}} arrives at depth 1, and the false answer stops the parse.
    bool start_object(std::size_t) { return depth_++ == 0; }
    bool end_object() {
        --depth_;
        return true;
    }
    // The parser reports a key before its value, so the key waits here until number() stores the
    // pair.
    bool key(Json::string_t& key) {
        key_.assign(key);
        return true;
    }
    bool number_integer(Json::number_integer_t value) { return number(static_cast<double>(value)); }
    bool number_unsigned(Json::number_unsigned_t value) {
        return number(static_cast<double>(value));
    }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return number(value); }
    bool null() { return false; }
    bool boolean(bool) { return false; }
    bool string(Json::string_t&) { return false; }
    bool binary(Json::binary_t&) { return false; }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // The three numeric callbacks end here. A bare top-level number such as 5 arrives at depth 0,
    // outside any object, and is refused.
    bool number(double value) {
        // JSON has no infinities, but a number beyond the 64-bit range reads as
        // one, and a non-finite value would make every record holding it unwritable.
        if (depth_ != 1 || !std::isfinite(value)) {
            return false;
        }
        // A repeated key keeps its last value.
        values_.insert_or_assign(key_, value);
        return true;
    }

    std::map<std::string, double>& values_;
    std::string key_;
    int depth_ = 0;
};

}  // namespace

std::map<std::string, double> readDoubleDictionaryJSON(std::string_view json) {
    std::map<std::string, double> values;
    if (json.empty()) {
        return values;
    }
    NumberMapReader reader(values);
    // The result is all or nothing. For {"a":1,"b":"x"} the entry for a is already in the map when
    // the string stops the parse, so the map has to be cleared.
    if (!Json::sax_parse(json, &reader)) {
        values.clear();
    }
    return values;
}

std::string textOfFixedField(const char* field, std::size_t capacity) {
    return repairedUTF8(std::string_view(field, strnlen(field, capacity)));
}

}  // namespace ordax
