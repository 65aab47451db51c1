#include "store/DecodedSampleRows.hpp"

#include <optional>
#include <set>
#include <span>

namespace ordax {

namespace {

struct Part {
    SampleRowFans::RunFanSamples fans;
    std::vector<TelemetrySample> samples;
    std::set<std::string> keys;
};

Part decodePart(std::span<const PersistedSampleRow> rows) {
    Part part;
    part.fans.reserve(rows.size());
    part.samples.reserve(rows.size());
    for (const PersistedSampleRow& row : rows) {
        const std::vector<PersistedFanSample> recorded = row.recordedFanSamples();
        part.fans.push_back(SampleRowFans::usableFanSamples(recorded));
        // The probe text is parsed once for both its keys and its record; the record decodes
        // from the parsed document exactly as from the text.
        std::optional<ExperimentalTelemetryProbes> probes;
        if (row.experimentalProbesJSON) {
            try {
                const Json document = parseJSON(*row.experimentalProbesJSON);
                if (document.is_object()) {
                    for (const auto& [key, _] : document.items()) {
                        part.keys.insert(key);
                    }
                }
                probes = document.get<ExperimentalTelemetryProbes>();
            } catch (const std::exception&) {
                probes.reset();
            }
        }
        part.samples.push_back(row.telemetrySample(recorded, std::move(probes)));
    }
    return part;
}

}  // namespace

DecodedSampleRows DecodedSampleRows::of(const std::vector<PersistedSampleRow>& rows) {
    // One pass on the calling thread: split over threads, the same decoding cost half as much
    // processor time again, and an export runs in the background while the machine is in use.
    Part whole = decodePart(rows);
    return {std::move(whole.fans), std::move(whole.samples),
            std::vector<std::string>(whole.keys.begin(), whole.keys.end())};
}

}  // namespace ordax
