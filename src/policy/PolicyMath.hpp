#pragma once

#include <algorithm>
#include <cmath>

#include "shared/TelemetrySample.hpp"

namespace ordax {

// The small arithmetic every policy and analysis judgement shares. Unusable
// input never raises: it reads as the most harmless value instead. Raw clocks
// and utilisations are made usable by the sample's own reading helpers.

// 0 when x is negative or not a number, otherwise at most 1.
inline double clamp01(double x) {
    if (!(x >= 0)) {
        return 0;
    }
    return std::min(x, 1.0);
}

// 0 at or below start, 1 at or above full, linear between; the utilisation is
// made usable first.
inline double loadRamp(double utilPct, double startPct, double fullPct) {
    const double u = usableUtilization(utilPct);
    if (u <= startPct) {
        return 0;
    }
    if (u >= fullPct) {
        return 1;
    }
    return (u - startPct) / (fullPct - startPct);
}

}  // namespace ordax
