#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/Date.hpp"
#include "store/PersistedSampleRow.hpp"
#include "store/RunDataRows.hpp"

namespace ordax {

// A run's time window: its rows are those stamped between the two, both included.
struct RunWindow {
    Date startedAt{};
    std::optional<Date> endedAt;  // absent while the run is open
};

// What learning reads of stored runs. The profiling service answers from the
// capture database, each read on a connection of its own; its failures
// (ProfilingServiceError) pass through learning unchanged.
class RunRowSource {
  public:
    virtual ~RunRowSource() = default;
    // Throws ProfilingServiceError::runNotFound for an id no run has.
    virtual RunWindow runWindow(std::int64_t runID) = 0;
    // Ascending ts.
    virtual std::vector<PersistedSampleRow> sampleRows(Date from, Date to) = 0;
    // The run's throttle events, ascending ts.
    virtual std::vector<ThrottleRow> throttleRows(std::int64_t runID) = 0;
};

}  // namespace ordax
