/*
 * Makes reduced copies of the probe readings and converts the full set to and from JSON. Both JSON
 * directions walk the fields through forEachProbeField and choose the call by the field's type,
 * which keeps keys and order in one place.
 */
#include "shared/ExperimentalTelemetryProbes.hpp"

#include <type_traits>

#include "shared/ExperimentalTelemetryProbesFields.hpp"
#include "shared/TextTrimming.hpp"

namespace ordax {

const ExperimentalTelemetryProbes& ExperimentalTelemetryProbes::zero() {
    // The empty braces apply the member defaults. The static outlives the call, so returning a
    // reference is valid.
    static const ExperimentalTelemetryProbes value{};
    return value;
}

ExperimentalTelemetryProbes ExperimentalTelemetryProbes::droppingRawProbeMaps() const {
    // Works on a copy and clears three maps, so a newly added field is kept unless it is cleared
    // here too.
    ExperimentalTelemetryProbes copy = *this;
    copy.rawPowerChannelsW.clear();
    copy.rawIOReportTemperaturesC.clear();
    copy.rawSMCTemperaturesC.clear();
    return copy;
}

ExperimentalTelemetryProbes ExperimentalTelemetryProbes::compactedForTrendHistory() const {
    // Starts from defaults and copies chosen fields, so a newly added field stays out of the trend
    // until it is listed here.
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
    // Percentage and reason are set together or not at all. With 12.5 and " none ", the reason
    // normalises to "NONE", so the trend keeps 0 and an empty text.
    if (gpuLostPerformancePct > 0 && !reason.empty() && reason != "NONE" && reason != "INVALID") {
        trend.gpuLostPerformancePct = gpuLostPerformancePct;
        trend.gpuLostPerformanceReason = "ACTIVE";
    }
    return trend;
}

void to_json(Json& json, const ExperimentalTelemetryProbes& probes) {
    JsonWriter writer;
    forEachProbeField(probes, [&writer](std::string_view key, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The branches are resolved at compile time, so each call has to compile just for its own
        // field type.
        if constexpr (std::is_same_v<T, double>) {
            writer.number(key, value);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            writer.integer(key, value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            writer.text(key, value);
        } else {
            // Takes whatever is not one of the three types above, so a field of a new type needs
            // its own branch.
            writer.numberMap(key, value);
        }
    });
    json = writer.take();
}

void from_json(const Json& json, ExperimentalTelemetryProbes& probes) {
    JsonReader reader(json, "ExperimentalTelemetryProbes");
    // The value is taken by non-const reference, so the assignments land in the probes themselves.
    forEachProbeField(probes, [&reader](std::string_view key, auto& value) {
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
