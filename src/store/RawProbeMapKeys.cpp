/*
 * Keeps key lists whose strings survive a clear: a map's live keys are the first counts_ entries
 * of its vector, and the strings behind them are spare storage that add overwrites.
 */
#include "store/RawProbeMapKeys.hpp"

#include <algorithm>

namespace ordax {

std::span<const std::string> RawProbeMapKeys::keys(std::size_t map) const {
    return std::span(keys_.at(map)).first(counts_.at(map));
}

bool RawProbeMapKeys::operator==(const RawProbeMapKeys& other) const {
    for (std::size_t map = 0; map < kMapCount; ++map) {
        // Only live keys are compared, in order, so spare strings left by an earlier text cannot
        // make equal lists differ.
        if (!std::ranges::equal(keys(map), other.keys(map))) {
            return false;
        }
    }
    return true;
}

void RawProbeMapKeys::clear() {
    counts_.fill(0);
}

void RawProbeMapKeys::clear(std::size_t map) {
    counts_.at(map) = 0;
}

void RawProbeMapKeys::add(std::size_t map, std::string_view key) {
    std::vector<std::string>& keys = keys_.at(map);
    std::size_t& count = counts_.at(map);
    // The string in place is overwritten rather than replaced, so its storage is reused.
    if (count < keys.size()) {
        keys[count].assign(key);
    } else {
        keys.emplace_back(key);
    }
    ++count;
}

}  // namespace ordax
