#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "control_loop/ControlContextWindow.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/Clock.hpp"
#include "shared/LearnedModel.hpp"
#include "shared/RuntimeEvent.hpp"
#include "shared/TelemetrySample.hpp"

// Where this machine starts to throttle, learnt while the loop runs: the hot
// temperature is recorded whenever the system reports serious thermal pressure
// or the clocks have drooped under real load for four ticks in a row, and the
// estimate is the spread of those observations. Beside it, the quiet context
// the machine works in.
namespace ordax {

inline constexpr std::size_t throttleBoundaryObservationCapacity = 64;

// What the boundary estimate carries from tick to tick.
struct ThrottleBoundaryEstimator {
    std::vector<double> throttleBoundaryObservations;  // oldest first, at most 64
    std::int64_t ticksSinceBoundarySignal = 0;
    std::int64_t boundaryDroopStreak = 0;
    std::optional<Date> boundaryLastObservationAt;
    std::optional<ThrottleBoundaryEstimate> throttleBoundaryEstimate;

    // A stored estimate replaces the observations by its median.
    void seed(const ThrottleBoundaryEstimate& estimate);
};

// Updates the observations and, once any exist, the estimate, from the tick's
// sample and the window that already holds it. heldSnapshot is the context
// snapshot of the previous tick (or a seeded one). Returns the "Adaptive
// boundary updated" event when the estimate moved enough to announce.
std::optional<RuntimeEvent> updateThrottleBoundaryEstimate(
    ThrottleBoundaryEstimator& estimator, const TelemetrySample& sample,
    const ControlContextWindow& window, const LearnedModel& model,
    const std::optional<ControlContextSnapshot>& heldSnapshot, const Clock& clock);

// A first estimate, four more observations, or a move of 0.5 °C in uncertainty
// or 0.6 °C in P10 since the previous tick.
bool shouldEmitBoundaryUpdate(const std::optional<ThrottleBoundaryEstimate>& previous,
                              const ThrottleBoundaryEstimate& next);

// The machine at rest (the 30th percentile of SoC temperature and power over
// the entries at most 30 % busy and 35 W), how fast it heats per watt now, and
// how much evidence stands behind it.
ControlContextSnapshot buildControlContextSnapshot(
    const TelemetrySample& sample, double tempSlopeCps, const ControlContextWindow& window,
    const std::optional<ControlContextSnapshot>& heldSnapshot, std::size_t observationCount);

}  // namespace ordax
