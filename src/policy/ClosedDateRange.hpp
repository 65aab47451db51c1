#pragma once

#include "shared/Date.hpp"

namespace ordax {

// A span of time that includes both of its ends.
struct ClosedDateRange {
    Date lowerBound{};
    Date upperBound{};

    bool contains(Date date) const { return lowerBound <= date && date <= upperBound; }
    bool operator==(const ClosedDateRange&) const = default;
};

}  // namespace ordax
