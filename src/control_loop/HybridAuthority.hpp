#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "control_loop/ControlLoopState.hpp"
#include "control_loop/MachineView.hpp"
#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"
#include "shared/Date.hpp"
#include "shared/FanLimits.hpp"
#include "shared/TelemetrySample.hpp"

// Who drives the fans in quiet-hybrid mode: the system by default, the loop
// when the machine nears its throttle boundary, and the system again once the
// machine has been calm and safe long enough. The functions work on the state
// they are handed, so a shadow controller can run them on its own copy.
namespace ordax {

// The smoothed policy risk after one more risk: a short window weighs the new
// risk by a half, a long one by 1/√n.
double nextRiskEMA(double riskEMA, double risk, std::size_t windowCount);

struct TakeoverVerdict {
    bool shouldTakeOver = false;
    std::string reason;  // empty when the answer is no
};

// The first rule that fires: strict clock throttling; a public constraint
// under load; the observe-only grace (until graceUntil) holding off the rest;
// a predicted approach to the boundary; a high risk. Only in quiet-hybrid mode
// while the system holds authority.
TakeoverVerdict evaluateHybridTakeover(const MachineView& machine, ControlMode mode,
                                       ControlAuthorityState authority,
                                       const TelemetrySample& sample, double risk,
                                       double tempSlopeCps, bool cpuThrottled, bool gpuThrottled,
                                       bool systemConstraintActive,
                                       const std::optional<Date>& graceUntil);

// Before graceUntil, while the machine is calm, lightly loaded and well below
// its boundary.
bool hybridObserveOnlyGraceActive(const MachineView& machine, const TelemetrySample& sample,
                                  const std::optional<Date>& graceUntil);

// No strict clock throttle within the last 20 s before `at`.
bool hybridRecoveredFromThrottle(const std::optional<Date>& lastStrictThrottleAt, Date at);

// Which fans a quiescent-floor test compares the last commanded speeds with.
enum class QuiescentFanPairing {
    // The cached readings, over the shorter of the two lists.
    cachedReadings,
    // As many fans as the decision covers, up to the most that the cached
    // readings or the sample list; each must have a cached reading.
    sampleFans,
};

// What the release test reads of the controller whose authority it judges.
struct ReleaseView {
    double tailSettlingBias = 0;
    double grantDeficitReleaseHoldBias = 0;
    const std::optional<ControlDecision>& lastDecision;
    const std::vector<FanLimits>& cachedFans;
    QuiescentFanPairing pairing = QuiescentFanPairing::cachedReadings;
};

// The machine is back at rest and the fans already run near their minimum.
bool hybridHasReachedQuiescentFloor(const ReleaseView& view, const TelemetrySample& sample,
                                    double quiescentPowerW, double headroomC, double socDriftC);

bool hybridReleaseIsSafe(const MachineView& machine, const ReleaseView& view,
                         const TelemetrySample& sample, double risk, double tempSlopeCps,
                         bool recoveredFromThrottle, bool systemConstraintActive);

// One applied tick toward handing the fans back: a strict throttle or an unsafe
// tick restarts the count, which runs only once the intervention is 24 s old
// when requireMinimumIntervention. True on the 24th consecutive safe tick.
bool advanceHybridRelease(HybridAuthorityState& state, Date now, bool strictThrottleSignal,
                          bool releaseSafe, bool requireMinimumIntervention);

// The hand-back went through: the intervention and its start-up floor end and
// the start-up controller begins again in observe at `now`.
void completeHybridRelease(HybridAuthorityState& state, StartupProgressState& startup, Date now);

}  // namespace ordax
