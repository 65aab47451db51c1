#include "control_loop/TemperatureSlope.hpp"

#include <algorithm>
#include <cmath>

#include "control_loop/ControlContextWindow.hpp"

namespace ordax {

double updateTempSlope(TemperatureSlope& slope, const TelemetrySample& sample,
                       std::size_t windowCount) {
    if (!slope.previousSample) {
        slope.emaTempSlopeCps = 0;
        slope.lastInstantTempSlopeCps = 0;
        slope.previousSample = sample;
        return 0;
    }
    const TelemetrySample& previous = *slope.previousSample;
    const double instant = (sample.hottestTempC() - previous.hottestTempC()) /
                           flooredInterval(sample.timestamp, previous.timestamp);
    slope.lastInstantTempSlopeCps = instant;

    const double root = std::sqrt(static_cast<double>(std::max<std::size_t>(windowCount, 1)));
    const double alpha = root < 2 ? 0.5 : std::min(1 / root, 1.0);
    slope.emaTempSlopeCps = alpha * instant + (1 - alpha) * slope.emaTempSlopeCps;
    slope.previousSample = sample;
    return slope.emaTempSlopeCps;
}

}  // namespace ordax
