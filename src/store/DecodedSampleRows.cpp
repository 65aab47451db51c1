#include "store/DecodedSampleRows.hpp"

#include <algorithm>
#include <future>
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
    constexpr std::size_t kRowsPerPart = 4096;
    constexpr std::size_t kMostParts = 4;
    const std::size_t parts = std::clamp<std::size_t>(rows.size() / kRowsPerPart, 1, kMostParts);
    const std::span<const PersistedSampleRow> all(rows);
    std::vector<std::future<Part>> later;
    for (std::size_t part = 1; part < parts; ++part) {
        const auto first = all.size() * part / parts;
        const auto last = all.size() * (part + 1) / parts;
        later.push_back(
            std::async(std::launch::async, decodePart, all.subspan(first, last - first)));
    }
    Part whole = decodePart(all.first(all.size() / parts));
    for (auto& pending : later) {
        Part part = pending.get();
        std::move(part.fans.begin(), part.fans.end(), std::back_inserter(whole.fans));
        std::move(part.samples.begin(), part.samples.end(), std::back_inserter(whole.samples));
        whole.keys.merge(part.keys);
    }
    return {std::move(whole.fans), std::move(whole.samples),
            std::vector<std::string>(whole.keys.begin(), whole.keys.end())};
}

}  // namespace ordax
