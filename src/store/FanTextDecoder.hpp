#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "store/PersistedFanSample.hpp"

namespace ordax {

// Reads a stored fans_json text in one pass straight into its fan records, as the records' own
// JSON decoding reads them, without a JSON document in between: every export and every learning
// pass reads this text once per sample.
struct FanTextDecoder {
    // The records in stored order; absent when the text is not JSON, not an array, an empty
    // array, or holds anything that is not a fan record.
    static std::optional<std::vector<PersistedFanSample>> decode(std::string_view text);
};

}  // namespace ordax
