/*
 * Keeps the temperatures of those throttle events that the run's own samples bear out. One
 * temperature floor is taken from all rows, then each event is tested against it by a rule for its
 * type; events of other types are dropped. Rows must be in ascending ts for the nearest-sample
 * search.
 */
#include "learning/ThrottleEventValidation.hpp"

#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "learning/NearestSample.hpp"
#include "policy/ClockThrottleSignals.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

using namespace LearningTerms;
using statistics::positivePercentile;

// Below this a throttle event's temperature is not believable for the run.
double temperatureFloor(const std::vector<PersistedSampleRow>& rows) {
    std::vector<double> temperatures;
    std::vector<double> idle;
    for (const PersistedSampleRow& row : rows) {
        const double hot = hotTemperature(row);
        if (hot > 0) {
            temperatures.push_back(hot);
        }
        if (isQuiescent(row)) {
            idle.push_back(hot);
        }
    }
    auto idleBaseline = positivePercentile(idle, 0.30);
    // A run without a usable resting sample takes the low end of all its temperatures as the idle
    // level.
    if (!idleBaseline) {
        idleBaseline = positivePercentile(temperatures, 0.10);
    }
    // With an idle level of 45 and a 75th percentile of 80, the floor is the larger of 63 and 72,
    // so 72. Without any usable temperature it is 18.
    return larger(idleBaseline.value_or(0) + 18,
                  positivePercentile(temperatures, 0.75).value_or(0) - 8);
}

}  // namespace

std::vector<double> validatedThrottleTemperatures(const std::vector<PersistedSampleRow>& rows,
                                                  const std::vector<ThrottleRow>& throttleRows) {
    std::vector<double> kept;
    if (throttleRows.empty()) {
        return kept;
    }
    const double floor = temperatureFloor(rows);
    for (const ThrottleRow& event : throttleRows) {
        const double t = larger(event.cpuTemp, event.gpuTemp);
        // Written as a negation so that a temperature that is not a number is dropped too.
        if (!(t > 0)) {
            continue;
        }
        if (event.type == "thermal_pressure") {
            // With a floor of 72, a pressure event counts from 68 upwards.
            if (t >= floor - 4) {
                kept.push_back(t);
            }
        } else if (event.type == "freq_droop") {
            const auto nearest = nearestSampleIndex(rows, event.ts);
            if (!nearest) {
                continue;
            }
            const PersistedSampleRow& row = rows[*nearest];
            const double droop = DroopSignal::peakAlignedDroop(event.cpuFreqDrop, event.gpuFreqDrop,
                                                               row.cpuUtil, row.gpuUtil);
            if (load(row) >= 70 && droop >= 0.12 && row.totalPower >= 45 && t >= floor) {
                kept.push_back(t);
            }
        }
    }
    return kept;
}

}  // namespace ordax
