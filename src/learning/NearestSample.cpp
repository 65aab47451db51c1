/*
 * Finds the closest row by bisecting for the first one at or after ts and weighing it against its
 * left neighbour.
 */
#include "learning/NearestSample.hpp"

#include <algorithm>
#include <cmath>

namespace ordax {

std::optional<std::size_t> nearestSampleIndex(const std::vector<PersistedSampleRow>& rows,
                                              double ts) {
    if (rows.empty()) {
        return std::nullopt;
    }
    const auto firstAtOrAfter = [&rows](auto end, double value) {
        return std::lower_bound(
            rows.begin(), end, value,
            [](const PersistedSampleRow& row, double bound) { return row.ts < bound; });
    };
    const auto later = firstAtOrAfter(rows.end(), ts);
    if (later == rows.begin()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(later - rows.begin());
    // The strict comparison gives a tie to the earlier row: with rows at 10 and 20, a ts of 15
    // answers index 0 and 16 answers index 1.
    if (later != rows.end() && std::abs(later->ts - ts) < std::abs(ts - rows[index - 1].ts)) {
        return index;
    }
    // Of several rows stamped alike, the first in the list is the earlier.
    return static_cast<std::size_t>(firstAtOrAfter(later, rows[index - 1].ts) - rows.begin());
}

}  // namespace ordax
