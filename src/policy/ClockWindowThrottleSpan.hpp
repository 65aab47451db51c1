#pragma once

#include <cstddef>
#include <vector>

#include "policy/ClosedDateRange.hpp"
#include "shared/Date.hpp"

namespace ordax {

// One shaded interval of the trend chart.
struct ClockWindowThrottleSpan {
    Date startDate{};
    Date endDate{};

    bool operator==(const ClockWindowThrottleSpan&) const = default;
};

// Spans over every run of flagged entries in a time-ordered series. A run
// reaches halfway to its unflagged neighbours, or to the window edge when it
// begins or ends the series, and is cut to the window; a run that keeps no
// width inside the window yields nothing. `timeOf(i)` and `isFlagged(i)` read
// entry i of `count`.
template <class TimeOf, class IsFlagged>
std::vector<ClockWindowThrottleSpan> flaggedRunSpans(std::size_t count, TimeOf timeOf,
                                                     IsFlagged isFlagged,
                                                     const ClosedDateRange& window) {
    std::vector<ClockWindowThrottleSpan> spans;
    const auto midpoint = [](Date a, Date b) { return a + (b - a) / 2.0; };
    std::size_t index = 0;
    while (index < count) {
        if (!isFlagged(index)) {
            ++index;
            continue;
        }
        const std::size_t first = index;
        while (index + 1 < count && isFlagged(index + 1)) {
            ++index;
        }
        const std::size_t last = index;
        ++index;

        Date start = first == 0 ? window.lowerBound : midpoint(timeOf(first - 1), timeOf(first));
        if (start < window.lowerBound) {
            start = window.lowerBound;
        }
        Date end = last + 1 == count ? window.upperBound : midpoint(timeOf(last), timeOf(last + 1));
        if (end > window.upperBound) {
            end = window.upperBound;
        }
        if (end > start) {
            spans.push_back({start, end});
        }
    }
    return spans;
}

}  // namespace ordax
