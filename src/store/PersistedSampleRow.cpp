/*
 * Rebuilds a telemetry sample from a stored row and answers questions about its fans, probe text
 * and thermal limits. The parameterless telemetrySample() decodes the fan and probe texts and
 * hands them to its overload, which copies the plain columns and spreads the fans over three lists
 * indexed by fan id. The methods only read the row, so they need no order of calls between them.
 */
#include "store/PersistedSampleRow.hpp"

#include <algorithm>
#include <cmath>

#include "shared/TextTrimming.hpp"
#include "store/FanTextDecoder.hpp"

namespace ordax {

namespace {

// Turns a column's 0, which is also the field's default, into an absent value, so a fan whose
// three columns are all 0 has no telemetry and is left out.
std::optional<double> legacyValue(double stored) {
    if (std::isfinite(stored) && stored > 0) {
        return stored;
    }
    return std::nullopt;
}

// Nothing when the text is not a JSON array of fan records, or is an empty one.
std::optional<std::vector<PersistedFanSample>> decodedFans(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return FanTextDecoder::decode(*text);
}

}  // namespace

std::vector<PersistedFanSample> PersistedSampleRow::recordedFanSamples() const {
    std::vector<PersistedFanSample> result;
    if (auto fans = decodedFans(fansJSON)) {
        std::copy_if(fans->begin(), fans->end(), std::back_inserter(result),
                     [](const PersistedFanSample& fan) { return fan.hasTelemetry(); });
        // Stability keeps records with the same id in stored order, which decides whose values
        // telemetrySample() ends up with.
        std::stable_sort(result.begin(), result.end(),
                         [](const PersistedFanSample& a, const PersistedFanSample& b) {
                             return a.fanID < b.fanID;
                         });
        // Returns even when the filter left nothing: a readable, non-empty array of fans without
        // telemetry gives an empty list and does not fall through to the legacy columns.
        return result;
    }
    const PersistedFanSample legacy[] = {
        {0, legacyValue(fan0RPM), legacyValue(fan0Target), legacyValue(fan0MaxRPM)},
        {1, legacyValue(fan1RPM), legacyValue(fan1Target), legacyValue(fan1MaxRPM)},
    };
    for (const auto& fan : legacy) {
        if (fan.hasTelemetry()) {
            result.push_back(fan);
        }
    }
    return result;
}

TelemetrySample PersistedSampleRow::telemetrySample() const {
    std::optional<ExperimentalTelemetryProbes> probes;
    if (experimentalProbesJSON) {
        try {
            probes = decodeJSONText<ExperimentalTelemetryProbes>(*experimentalProbesJSON);
        } catch (const std::exception&) {
            // A probe text that fails to decode costs the sample its probes only; the columns and
            // fans are still delivered.
            probes.reset();
        }
    }
    return telemetrySample(recordedFanSamples(), std::move(probes));
}

TelemetrySample PersistedSampleRow::telemetrySample(
    const std::vector<PersistedFanSample>& recordedFans,
    std::optional<ExperimentalTelemetryProbes> probes) const {
    TelemetrySample sample;
    sample.timestamp = dateFromUnixSeconds(ts);
    sample.cpuTempC = cpuTemp;
    sample.gpuTempC = gpuTemp;
    sample.socTempC = socTemp;
    sample.cpuUtilPct = cpuUtil;
    sample.gpuUtilPct = gpuUtil;
    sample.cpuPowerW = cpuPower;
    sample.gpuPowerW = gpuPower;
    sample.totalPowerW = totalPower;
    sample.eFreqMHz = eFreq;
    sample.pFreqMHz = pFreq;
    sample.gpuFreqMHz = gpuFreq;
    sample.gpuMaxFreqMHz = gpuMaxFreq;
    // A stored text that names no known level reads as nominal here, and as unavailable for the
    // warning below.
    sample.thermalState =
        fromString<ThermalPressureLevel>(thermalState).value_or(ThermalPressureLevel::nominal);
    sample.systemThermalWarning = fromString<SystemThermalWarningLevel>(systemThermalWarning)
                                      .value_or(SystemThermalWarningLevel::unavailable);
    sample.cpuSpeedLimitPct = cpuSpeedLimit;
    sample.cpuAvailableCPUs = cpuAvailableCPUs;
    sample.cpuSchedulerLimitPct = cpuSchedulerLimit;
    sample.graphicsPerformanceLimitPct = graphicsPerformanceLimit;
    sample.performanceWarningCode = performanceWarningCode;
    sample.performanceWarningSupported = performanceWarningSupported;

    const auto& fans = recordedFans;
    // Negative ids must go too: cast to an unsigned index, -1 would land far outside the lists.
    const auto placeable = [](const PersistedFanSample& fan) {
        return fan.fanID >= 0 && fan.fanID < kMaxRebuiltFanCount;
    };
    // Starting at -1 makes the count below 0, and the three lists empty, when no fan is placeable.
    std::int64_t largestID = -1;
    for (const auto& fan : fans) {
        if (placeable(fan)) {
            largestID = std::max(largestID, fan.fanID);
        }
    }
    // The lists reach up to the largest id, gaps included: fans 0 and 3 give four entries, with
    // 0.0 at positions 1 and 2.
    const auto count = static_cast<std::size_t>(largestID + 1);
    sample.fanActualRPM.assign(count, 0.0);
    sample.fanTargetRPM.assign(count, 0.0);
    sample.fanMaxRPM.assign(count, 0.0);
    for (const auto& fan : fans) {
        if (!placeable(fan)) {
            continue;
        }
        const auto index = static_cast<std::size_t>(fan.fanID);
        // Of two records with the same id, the later one overwrites all three values, putting 0.0
        // where its own are absent.
        sample.fanActualRPM[index] = fan.actualRPM.value_or(0.0);
        sample.fanTargetRPM[index] = fan.targetRPM.value_or(0.0);
        sample.fanMaxRPM[index] = fan.maxRPM.value_or(0.0);
    }

    sample.experimentalProbes = std::move(probes);
    return sample;
}

bool PersistedSampleRow::hasProbePayload() const {
    if (!experimentalProbesJSON) {
        return false;
    }
    const std::string_view text = *experimentalProbesJSON;
    // A text that opens with a visible ASCII character is not blank, and the stored ones all do:
    // only the others are trimmed (a copy of the whole text) to tell.
    const auto first = text.empty() ? 0 : static_cast<unsigned char>(text.front());
    return (first > 0x20 && first < 0x7F) || !trimmingWhitespaceAndNewlines(text).empty();
}

bool PersistedSampleRow::publicThermalConstraintActive() const {
    return isPublicThermalConstraint(fromString<SystemThermalWarningLevel>(systemThermalWarning)
                                         .value_or(SystemThermalWarningLevel::unavailable));
}

bool PersistedSampleRow::systemConstraintActive(std::int64_t activeProcessors) const {
    // Any one sign is enough. An absent CPU count says nothing, while 8 available of 10 active
    // processors counts as a constraint.
    return publicThermalConstraintActive() || systemLimitActive(cpuSpeedLimit) ||
           systemLimitActive(cpuSchedulerLimit) ||
           (cpuAvailableCPUs && *cpuAvailableCPUs < activeProcessors) ||
           systemLimitActive(graphicsPerformanceLimit);
}

}  // namespace ordax
