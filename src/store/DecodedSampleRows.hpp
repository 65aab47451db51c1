#pragma once

#include <string>
#include <vector>

#include "shared/TelemetrySample.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax {

// What a run's stored sample rows say in their two JSON texts (fans_json and the probe text),
// each text parsed once, for readers that walk the same rows many times over: a run export hands
// these values to every part it writes instead of letting each part parse the texts again.
struct DecodedSampleRows {
    // Per row, as SampleRowFans::recordedFanSamples(row) gives them.
    SampleRowFans::RunFanSamples fans;
    // Per row, as row.telemetrySample() gives it.
    std::vector<TelemetrySample> samples;
    // The distinct top-level keys of the rows' probe texts that are JSON objects, ascending.
    std::vector<std::string> probePayloadTopLevelKeys;

    // Never fails: a text that does not decode
    // reads as the row's own readers read it.
    static DecodedSampleRows of(const std::vector<PersistedSampleRow>& rows);
};

}  // namespace ordax
