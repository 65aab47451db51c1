#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordax {

// Reads a stored JSON list of texts (a control event's flags) in one pass, without a JSON
// document in between: an export reads one per control event.
struct TextListDecoder {
    // The texts in order; absent when the text is not JSON, not an array, or holds anything but
    // texts.
    static std::optional<std::vector<std::string>> decode(std::string_view text);
};

}  // namespace ordax
