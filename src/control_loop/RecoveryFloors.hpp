#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "control_loop/ControlLoopState.hpp"
#include "shared/Date.hpp"
#include "shared/FanLimits.hpp"
#include "shared/TelemetrySample.hpp"

// After the loop has fought a clock-throttle episode in quiet-hybrid mode, two
// floors bring the fans back down without provoking the next one. The
// post-recovery probe lowers them step by step from where the episode left
// them, backs off when risk or throttling returns and gives up after repeated
// failures. The hot re-entry floor remembers the episode's cooling for a
// minute, keeps it while the machine stays loaded, bumps it when the
// temperature climbs back toward the episode's peak, and decays once the
// machine has settled. All of it works on the guard state it is handed.
namespace ordax {

// The highest a fan may go in quiet operation: its maximum times the quiet
// cap ratio, never under its minimum.
double quietCapRPM(const FanLimits& fan, double quietFanCapRatio);
// Within the fan's range.
double clampToFan(double rpm, const FanLimits& fan);

void clearPostRecoveryProbeState(HybridAuthorityState& state, bool resetAbortHistory);
bool hybridProbeHoldIsActive(const HybridAuthorityState& state, Date at);
void clearHybridHotReentryFloorState(HybridAuthorityState& state);
bool hybridHotReentryFloorIsActive(const HybridAuthorityState& state, Date at);

// Seeds the hot re-entry floor from targets (entry i within fan i's minimum
// and its quiet cap or maximum; 0 without a fan) for 60 s from `at`. An empty
// list clears the floor.
void syncHybridRecoveryEventFloor(HybridAuthorityState& state, const std::vector<double>& targets,
                                  const std::vector<FanLimits>& fans, double quietFanCapRatio,
                                  bool capToQuietCap, Date at);
void noteHybridRecoveryRunawayEvidence(HybridAuthorityState& state, const TelemetrySample& sample);
void noteHybridRecoveryCoolestTemp(HybridAuthorityState& state, const TelemetrySample& sample,
                                   bool recoveryEventActive);

struct RecoveryThermalBand {
    // Cooled 3.5 °C after the episode and climbed back within 2 °C of its peak
    // at a comparable load.
    bool guardActive = false;
    // ... and still climbing.
    bool bumpActive = false;
};
RecoveryThermalBand hybridRecoveryThermalBandState(const HybridAuthorityState& state,
                                                   const TelemetrySample& sample,
                                                   bool probeHighLoad, bool probeClockRecovered,
                                                   bool strictClockThrottleActive,
                                                   double tempTrendCps, bool recoveryEventActive);
bool hybridRecoveryThermalBandStepReady(const HybridAuthorityState& state, Date at);

// One guarded tick as the recovery floors see it. The per-fan lists hold the
// n guarded fans.
struct RecoveryTick {
    bool strict = false;
    bool clockRecovered = false;
    bool probeLoad = false;
    double totalPowerW = 0;
    Date now{};
    double tempSlopeCps = 0;
    double tempTrendCps = 0;
    double policyRisk = 0;
    std::optional<std::string_view> previousReason;
    double quietFanCapRatio = 0;
    const std::vector<FanLimits>& fans;
    const std::vector<double>& previousTargets;
    const std::vector<double>& decisionTargets;
    // The system floor per fan, at least 0 and at most the fan's maximum.
    const std::vector<double>& systemFloor;
};

struct RecoveryOutcome {
    bool probeActive = false;
    bool probeStarted = false;
    bool probeAborted = false;
    bool probeHeld = false;
    bool hotReentryActive = false;
    bool coolingSettled = false;
    bool armed = false;
};

// Ages the abort history, re-seeds the hot re-entry floor after managed
// cooling, starts, holds, steps, rebounds or gives up the probe, and keeps,
// extends or bumps the hot re-entry floor.
RecoveryOutcome updateHybridRecoveryState(HybridAuthorityState& state, const RecoveryTick& tick,
                                          const TelemetrySample& sample);

// Once settled the hot re-entry floor falls by 4 RPM per tick, and is cleared
// when no fan's entry stands above its minimum any more.
void decayHybridHotReentryFloor(HybridAuthorityState& state, const std::vector<FanLimits>& fans,
                                double quietFanCapRatio);

}  // namespace ordax
