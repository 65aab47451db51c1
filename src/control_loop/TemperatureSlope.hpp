#pragma once

#include <cstddef>
#include <optional>

#include "shared/TelemetrySample.hpp"

namespace ordax {

// The smoothed rate at which the machine's hot temperature (the greater of CPU
// and GPU) climbs, in °C per second. The loop keeps one; its preview reads the same.
struct TemperatureSlope {
    std::optional<TelemetrySample> previousSample;  // the sample of the last update
    double emaTempSlopeCps = 0;
    double lastInstantTempSlopeCps = 0;  // unsmoothed, from the last update
};

// Takes the tick's sample and the number of control-context entries before this
// tick appends its own; returns the new smoothed slope. The smoothing weight is
// 0.5 while fewer than four entries exist and 1/sqrt(n) after, so a young loop
// follows the instant slope and a full window averages over about sqrt(n) ticks.
double updateTempSlope(TemperatureSlope& slope, const TelemetrySample& sample,
                       std::size_t windowCount);
// The same, but the sample of the last update ends in `replaced` (nothing before the first),
// whose earlier contents the slope then holds and overwrites: no sample is copied whole.
double updateTempSlope(TemperatureSlope& slope, const TelemetrySample& sample,
                       std::size_t windowCount, std::optional<TelemetrySample>& replaced);

}  // namespace ordax
