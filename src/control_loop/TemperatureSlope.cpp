/*
 * Keeps an exponential moving average of the hottest temperature's rate of change. Both overloads
 * measure against the stored sample and then store the new one, so each sample is to be passed
 * once, in time order.
 */
#include "control_loop/TemperatureSlope.hpp"

#include <algorithm>
#include <cmath>

#include "control_loop/ControlContextWindow.hpp"

namespace ordax {

namespace {

double nextSlope(TemperatureSlope& slope, const std::optional<TelemetrySample>& previous,
                 const TelemetrySample& sample, std::size_t windowCount) {
    if (!previous) {
        slope.emaTempSlopeCps = 0;
        slope.lastInstantTempSlopeCps = 0;
        return 0;
    }
    const double instant = (sample.hottestTempC() - previous->hottestTempC()) /
                           flooredInterval(sample.timestamp, previous->timestamp);
    slope.lastInstantTempSlopeCps = instant;

    const double root = std::sqrt(static_cast<double>(std::max<std::size_t>(windowCount, 1)));
    // The two branches meet at four entries, where both give 0.5. With 16 entries alpha is 0.25,
    // so an instant slope of 2 moves an average of 1 to 1.25.
    const double alpha = root < 2 ? 0.5 : std::min(1 / root, 1.0);
    slope.emaTempSlopeCps = alpha * instant + (1 - alpha) * slope.emaTempSlopeCps;
    return slope.emaTempSlopeCps;
}

}  // namespace

double updateTempSlope(TemperatureSlope& slope, const TelemetrySample& sample,
                       std::size_t windowCount) {
    const double result = nextSlope(slope, slope.previousSample, sample, windowCount);
    slope.previousSample = sample;
    return result;
}

double updateTempSlope(TemperatureSlope& slope, const TelemetrySample& sample,
                       std::size_t windowCount, std::optional<TelemetrySample>& replaced) {
    // The swap must come first: the slope is then measured against replaced, as
    // slope.previousSample now holds the caller's old contents.
    replaced.swap(slope.previousSample);
    const double result = nextSlope(slope, replaced, sample, windowCount);
    slope.previousSample = sample;
    return result;
}

}  // namespace ordax
