#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "shared/FanLimits.hpp"
#include "shared/TelemetrySample.hpp"

namespace ordax {

// The control loop's contact with the fans: the last good reading of each fan,
// the failure counts that lead into the monitor+alert fallback (which
// FanAuthority keeps), the external cooldown hold and the throttle-pressure
// streak.
struct FanActuationState {
    // The last sanitised reading of every fan seen, by fan id.
    std::map<std::int64_t, FanLimits> lastValidFanReadings;
    // Consecutive failed reads while the loop owns the fans.
    std::int64_t readFailures = 0;
    // Failed writes since the last write in which every fan succeeded.
    std::int64_t writeFailures = 0;
    // A failed read is being bridged with the cached readings.
    bool fanTelemetryDegraded = false;
    bool externalCooldownMaxFansActive = false;
    // During this cooldown every fan has been seen at full speed at least once.
    bool externalCooldownHeldMaxOnce = false;
    // Cooldown ticks since the last confirmed full-speed hold that did not see it.
    std::int64_t externalCooldownDriftStreak = 0;
    // Consecutive ticks under thermal or system pressure.
    std::int64_t throttleStreak = 0;
};

// Cleans one read: a speed that cannot be right is replaced by the fan's last
// good value, or clamped into the fan's range when there is none; while the
// loop owns the fans a target below the floor is raised. Every fan of a
// non-empty read becomes the fan's cached reading; an empty read changes
// nothing. Same length and order as the read.
std::vector<FanLimits> sanitizeFanReadings(FanActuationState& state,
                                           const std::vector<FanLimits>& readings,
                                           bool loopOwnsFans);

// The last good reading of every fan, by fan id ascending.
std::vector<FanLimits> cachedFanReadings(const FanActuationState& state);

// Thermal pressure of serious or worse, or a limit the system imposes.
bool isThrottlePressure(const TelemetrySample& sample);

// Every fan's target at least this share of its maximum counts as holding the
// external cooldown; an empty list never does.
bool fansHoldMaximum(const std::vector<FanLimits>& fans);

}  // namespace ordax
