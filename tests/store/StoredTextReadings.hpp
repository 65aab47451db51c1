#pragma once

#include <array>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shared/ExperimentalTelemetryProbes.hpp"
#include "shared/Json.hpp"
#include "store/PersistedFanSample.hpp"
#include "store/ProbeTextDecoder.hpp"

// The JSON document reads of stored texts that the one-pass decoders are held to, shared by their
// tests and the stored-text fuzz target so both judge a decoder by the same rule. A parser or
// type failure of the document read is an absent result.
namespace ordax::test {

struct ProbeReading {
    std::optional<ExperimentalTelemetryProbes> probes;
    std::set<std::string> keys;

    bool operator==(const ProbeReading&) const = default;
};

inline ProbeReading documentProbeReading(const std::string& text) {
    ProbeReading reading;
    try {
        const Json document = parseJSON(text);
        if (document.is_object()) {
            for (const auto& [key, _] : document.items()) {
                reading.keys.insert(key);
            }
        }
        reading.probes = document.get<ExperimentalTelemetryProbes>();
    } catch (const std::exception&) {
        reading.probes.reset();
    }
    return reading;
}

inline ProbeReading onePassProbeReading(const std::string& text) {
    ProbeTextDecoder decoded = ProbeTextDecoder::decode(text);
    const std::vector<std::string> keys = decoded.topLevelKeys();
    return {std::move(decoded.probes), std::set<std::string>(keys.begin(), keys.end())};
}

// A probe text read for its raw maps' keys only: the record without its maps, the top-level keys,
// and the keys each map held when the record decoded.
struct ProbeKeysReading {
    ProbeReading reading;
    std::array<std::set<std::string>, RawProbeMapKeys::kMapCount> mapKeys;

    bool operator==(const ProbeKeysReading&) const = default;
};

inline ProbeKeysReading documentProbeKeysReading(const std::string& text) {
    ProbeKeysReading result{documentProbeReading(text), {}};
    if (std::optional<ExperimentalTelemetryProbes>& probes = result.reading.probes) {
        const std::map<std::string, double>* maps[] = {&probes->rawPowerChannelsW,
                                                       &probes->rawIOReportTemperaturesC,
                                                       &probes->rawSMCTemperaturesC};
        for (std::size_t map = 0; map < RawProbeMapKeys::kMapCount; ++map) {
            for (const auto& [key, _] : *maps[map]) {
                result.mapKeys[map].insert(key);
            }
        }
        probes = probes->droppingRawProbeMaps();
    }
    return result;
}

// `mapKeys` is handed from text to text, as a run's decoding does, so that what an earlier text
// left in it would show.
inline ProbeKeysReading onePassProbeKeysReading(const std::string& text, RawProbeMapKeys& mapKeys) {
    ProbeTextDecoder decoded = ProbeTextDecoder::decode(text, mapKeys);
    const std::vector<std::string> keys = decoded.topLevelKeys();
    ProbeKeysReading result{
        {std::move(decoded.probes), std::set<std::string>(keys.begin(), keys.end())}, {}};
    if (result.reading.probes) {
        for (std::size_t map = 0; map < RawProbeMapKeys::kMapCount; ++map) {
            result.mapKeys[map].insert(mapKeys.keys(map).begin(), mapKeys.keys(map).end());
        }
    }
    return result;
}

inline std::optional<std::vector<PersistedFanSample>> documentFans(const std::string& text) {
    try {
        const Json json = parseJSON(text);
        if (!json.is_array() || json.empty()) {
            return std::nullopt;
        }
        return json.get<std::vector<PersistedFanSample>>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline std::optional<std::vector<std::string>> documentTexts(const std::string& text) {
    try {
        const Json json = parseJSON(text);
        if (!json.is_array()) {
            return std::nullopt;
        }
        std::vector<std::string> texts;
        for (const auto& element : json) {
            if (!element.is_string()) {
                return std::nullopt;
            }
            texts.push_back(element.get<std::string>());
        }
        return texts;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ordax::test
