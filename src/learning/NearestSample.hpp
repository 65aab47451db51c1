#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "store/PersistedSampleRow.hpp"

namespace ordax {

// The index of the row nearest in time to ts among rows in ascending ts; of two
// rows equally near, the earlier. Absent for no rows. A bisection, so callers
// may ask once per event of a long run.
std::optional<std::size_t> nearestSampleIndex(const std::vector<PersistedSampleRow>& rows,
                                              double ts);

}  // namespace ordax
