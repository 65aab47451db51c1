#include "store/DecodedSampleRows.hpp"

#include <bitset>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "store/ProbeTextDecoder.hpp"

namespace ordax {

namespace {

struct Part {
    SampleRowFans::RunFanSamples fans;
    std::vector<TelemetrySample> samples;
    std::set<std::string> keys;
    std::array<std::set<std::string>, RawProbeMapKeys::kMapCount> mapKeys;
};

Part decodePart(std::span<const PersistedSampleRow> rows) {
    Part part;
    part.fans.reserve(rows.size());
    part.samples.reserve(rows.size());
    // The maps of one run nearly always name the same keys in the same order as the row before:
    // the sets are touched only when they change.
    RawProbeMapKeys rowMapKeys;
    RawProbeMapKeys lastMapKeys;
    // Likewise the field names, which rows of one run nearly always hold alike.
    std::bitset<ProbeTextDecoder::kFieldCount> lastFieldKeys;
    for (const PersistedSampleRow& row : rows) {
        const std::vector<PersistedFanSample> recorded = row.recordedFanSamples();
        part.fans.push_back(SampleRowFans::usableFanSamples(recorded));
        std::optional<ExperimentalTelemetryProbes> probes;
        if (row.experimentalProbesJSON) {
            ProbeTextDecoder decoded =
                ProbeTextDecoder::decode(*row.experimentalProbesJSON, rowMapKeys);
            if (decoded.fieldKeys != lastFieldKeys) {
                for (std::size_t i = 0; i < ProbeTextDecoder::kFieldCount; ++i) {
                    if (decoded.fieldKeys.test(i)) {
                        part.keys.emplace(ProbeTextDecoder::fieldName(i));
                    }
                }
                lastFieldKeys = decoded.fieldKeys;
            }
            part.keys.insert(std::make_move_iterator(decoded.otherKeys.begin()),
                             std::make_move_iterator(decoded.otherKeys.end()));
            if (decoded.probes && rowMapKeys != lastMapKeys) {
                for (std::size_t map = 0; map < RawProbeMapKeys::kMapCount; ++map) {
                    for (const std::string& key : rowMapKeys.keys(map)) {
                        part.mapKeys[map].insert(key);
                    }
                }
                std::swap(rowMapKeys, lastMapKeys);
            }
            probes = std::move(decoded.probes);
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
    DecodedSampleRows decoded{std::move(whole.fans),
                              std::move(whole.samples),
                              {},
                              std::vector<std::string>(whole.keys.begin(), whole.keys.end())};
    for (std::size_t map = 0; map < RawProbeMapKeys::kMapCount; ++map) {
        decoded.rawProbeMapKeys[map].assign(whole.mapKeys[map].begin(), whole.mapKeys[map].end());
    }
    return decoded;
}

}  // namespace ordax
