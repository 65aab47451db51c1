#include "learning/NearestSample.hpp"

#include <algorithm>
#include <cmath>

namespace ordax {

std::optional<std::size_t> nearestSampleIndex(const std::vector<PersistedSampleRow>& rows,
                                              double ts) {
    if (rows.empty()) {
        return std::nullopt;
    }
    const auto later = std::lower_bound(
        rows.begin(), rows.end(), ts,
        [](const PersistedSampleRow& row, double value) { return row.ts < value; });
    if (later == rows.begin()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(later - rows.begin());
    if (later == rows.end()) {
        return index - 1;
    }
    const double before = std::abs(ts - rows[index - 1].ts);
    const double after = std::abs(later->ts - ts);
    return after < before ? index : index - 1;
}

}  // namespace ordax
