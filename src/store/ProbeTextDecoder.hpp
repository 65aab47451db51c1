#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ExperimentalTelemetryProbes.hpp"

namespace ordax {

// Reads a stored probe text in one pass straight into its record, without building a JSON
// document first: a long run holds tens of thousands of these texts, and a document per text
// costs an allocation per key and per value. Reads exactly what the record's own JSON decoding
// reads, and fails where it fails.
struct ProbeTextDecoder {
    // The record, absent when the text is not JSON or not a whole probe record.
    std::optional<ExperimentalTelemetryProbes> probes;
    // The text's top-level keys, when it is JSON and its top level an object (probe record or
    // not); a key given twice is listed twice.
    std::vector<std::string> topLevelKeys;

    static ProbeTextDecoder decode(std::string_view text);
};

}  // namespace ordax
