/*
 * Turns raw fan reads into values the control loop can rely on and answers two questions about the
 * machine's state. Each read passes through sanitizeFanReadings, which checks speed and target
 * separately against the fan's own range and falls back on the reading stored for that fan id. Its
 * result is both returned and stored, so one read's output is the next one's fallback.
 * cachedFanReadings hands out that same store. The two predicates at the end keep no state.
 */
#include "control_loop/FanActuationState.hpp"

#include <algorithm>
#include <cmath>

#include "shared/Defaults.hpp"

namespace ordax {

namespace {

// Null means the fan has never been read. Otherwise the pointer leads into the map itself, so it
// shows whatever is stored there later.
const FanLimits* storedReading(const FanActuationState& state, std::int64_t fanID) {
    const auto found = state.lastValidFanReadings.find(fanID);
    return found == state.lastValidFanReadings.end() ? nullptr : &found->second;
}

}  // namespace

std::vector<FanLimits> sanitizeFanReadings(FanActuationState& state,
                                           const std::vector<FanLimits>& readings,
                                           bool loopOwnsFans) {
    std::vector<FanLimits> cleaned;
    cleaned.reserve(readings.size());
    for (const FanLimits& fan : readings) {
        // Readings a little above the maximum happen while a fan overshoots; far
        // above it, or below half the minimum, they are bus noise.
        const double ceiling = fan.minRPM <= 1.05 * fan.maxRPM ? 1.05 * fan.maxRPM : fan.minRPM;
        // The lower bound of 1 RPM rejects a speed of zero even for a fan whose minimum is 0.
        const double floor = std::max(0.5 * fan.minRPM, 1.0);
        const FanLimits* stored = storedReading(state, fan.fanID);

        double current = fan.currentRPM;
        // The finite test is needed because every comparison with NaN is false, which would let it
        // through.
        if (!std::isfinite(current) || current < floor || current > ceiling) {
            if (stored != nullptr) {
                current = stored->currentRPM;
            } else {
                // With a range of 1200 to 6000, a first reading of 300 becomes 1200 and one of
                // 7000 becomes 6000.
                if (!std::isfinite(current) || current < fan.minRPM) {
                    current = fan.minRPM;
                }
                if (current >= fan.maxRPM) {
                    current = fan.maxRPM;
                }
            }
        }

        double target = fan.targetRPM;
        // Unlike the speed, a low target is accepted here; only the ownership test below may raise
        // it.
        if (!std::isfinite(target) || target < 0 || target > ceiling) {
            if (stored != nullptr) {
                target = stored->targetRPM;
            } else {
                if (!std::isfinite(target)) {
                    target = current;
                } else if (target < 0) {
                    target = 0;
                }
                // This also caps a target borrowed from the speed, which may itself lie up to 5 %
                // above the maximum.
                if (target >= fan.maxRPM) {
                    target = fan.maxRPM;
                }
            }
        }
        // A fan the loop drives never idles below its floor on a misread target;
        // while the system drives it, its own low target is the truth.
        if (loopOwnsFans && target < floor) {
            // With a minimum of 1200 the floor is 600: a target of 300 becomes the stored target
            // if that is at least 600, otherwise 1200.
            target = stored != nullptr && stored->targetRPM >= floor ? stored->targetRPM
                                                                     : std::max(target, fan.minRPM);
        }

        FanLimits reading = fan;
        reading.currentRPM = current;
        reading.targetRPM = target;
        cleaned.push_back(reading);
        // Stored last, because the stored pointer refers to this same entry and the checks above
        // need its old value.
        state.lastValidFanReadings[fan.fanID] = reading;
    }
    return cleaned;
}

std::vector<FanLimits> cachedFanReadings(const FanActuationState& state) {
    std::vector<FanLimits> cached;
    cached.reserve(state.lastValidFanReadings.size());
    for (const auto& [fanID, reading] : state.lastValidFanReadings) {
        cached.push_back(reading);
    }
    return cached;
}

bool isThrottlePressure(const TelemetrySample& sample) {
    return sample.thermalState == ThermalPressureLevel::serious ||
           sample.thermalState == ThermalPressureLevel::critical || sample.systemConstraintActive();
}

bool fansHoldMaximum(const std::vector<FanLimits>& fans) {
    // all_of is true for an empty range, hence the separate test.
    return !fans.empty() && std::all_of(fans.begin(), fans.end(), [](const FanLimits& fan) {
        return fan.targetRPM >= Defaults::externalCooldownTargetHoldFraction * fan.maxRPM;
    });
}

}  // namespace ordax
