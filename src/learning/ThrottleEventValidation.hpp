#pragma once

#include <vector>

#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"

namespace ordax {

// The temperatures of a run's throttle events that are believable for the run,
// in event order. A thermal-pressure event counts near or above the run's hot
// floor (its idle baseline plus 18 °C, or its upper temperatures less 8 °C); a
// clock droop counts only at the floor and under real load and power at its
// nearest sample; other events never count. Never fails.
std::vector<double> validatedThrottleTemperatures(const std::vector<PersistedSampleRow>& rows,
                                                  const std::vector<ThrottleRow>& throttleRows);

}  // namespace ordax
