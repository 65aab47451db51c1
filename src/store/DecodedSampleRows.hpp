#pragma once

#include <array>
#include <string>
#include <vector>

#include "shared/TelemetrySample.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/RawProbeMapKeys.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax {

// What a run's stored sample rows say in their two JSON texts (fans_json and the probe text),
// each text parsed once, for readers that walk the same rows many times over: a run export hands
// these values to every part it writes instead of letting each part parse the texts again.
struct DecodedSampleRows {
    // Per row, as SampleRowFans::recordedFanSamples(row) gives them.
    SampleRowFans::RunFanSamples fans;
    // Per row, as row.telemetrySample() gives it but with the probe record's three raw maps left
    // empty: nothing that reads these samples reads the maps' values, and a long run's readings
    // would cost a map node each.
    std::vector<TelemetrySample> samples;
    // The keys those maps held, over the rows whose probe record decoded, distinct and ascending,
    // in the order of RawProbeMapKeys.
    std::array<std::vector<std::string>, RawProbeMapKeys::kMapCount> rawProbeMapKeys;
    // The distinct top-level keys of the rows' probe texts that are JSON objects, ascending.
    std::vector<std::string> probePayloadTopLevelKeys;

    // Never fails: a text that does not decode reads as the row's own readers read it.
    static DecodedSampleRows of(const std::vector<PersistedSampleRow>& rows);
};

}  // namespace ordax
