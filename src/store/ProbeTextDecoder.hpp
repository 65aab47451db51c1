#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/ExperimentalTelemetryProbes.hpp"
#include "store/RawProbeMapKeys.hpp"

namespace ordax {

// Reads a stored probe text in one pass straight into its record, without building a JSON
// document first: a long run holds tens of thousands of these texts, and a document per text
// costs an allocation per key and per value. Reads exactly what the record's own JSON decoding
// reads, and fails where it fails.
struct ProbeTextDecoder {
    // The record, absent when the text is not JSON or not a whole probe record.
    std::optional<ExperimentalTelemetryProbes> probes;
    static constexpr std::size_t kFieldCount = 36;

    // The text's top-level keys, when it is JSON and its top level an object (probe record or
    // not): which of the record's own field names it holds, in the record's field order, and
    // every other key (a key given twice is listed twice). A long run's texts hold the same
    // field names over and over, and these are not copied for each text.
    std::bitset<kFieldCount> fieldKeys;
    std::vector<std::string> otherKeys;

    static ProbeTextDecoder decode(std::string_view text);
    // The same, but the record's raw maps stay empty and mapKeys receives their keys instead;
    // every value is judged as before, so a text fails where it fails with whole maps. mapKeys
    // says what the maps held only when the record decoded.
    static ProbeTextDecoder decode(std::string_view text, RawProbeMapKeys& mapKeys);
    // The record's field names in its order.
    static std::string_view fieldName(std::size_t index);

    // Every top-level key, field names first.
    std::vector<std::string> topLevelKeys() const;
};

}  // namespace ordax
