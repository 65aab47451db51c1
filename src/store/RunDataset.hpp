#pragma once

#include <cstdint>
#include <vector>

#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"

namespace ordax {

// One ended run as every learning step receives it.
struct RunDataset {
    std::int64_t runID = 0;
    std::vector<PersistedSampleRow> rows{};   // inside the run's window, ascending ts
    std::vector<ThrottleRow> throttleRows{};  // the run's, ascending ts
    std::vector<ControlEventRow>
        controlRows{};  // the run's or untagged in its window, ascending ts

    bool operator==(const RunDataset&) const = default;
};

}  // namespace ordax
