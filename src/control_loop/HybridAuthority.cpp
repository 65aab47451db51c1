/*
 * Decides when quiet-hybrid control passes from the system to the loop and when it may go back.
 * evaluateHybridTakeover judges one sample while the system holds authority, facts before
 * predictions. On the way back, hybridReleaseIsSafe judges a single sample, and
 * advanceHybridRelease turns a run of such answers into permission to release.
 * completeHybridRelease then clears the intervention's state, so that the next one starts from
 * nothing. The tests themselves change nothing; only the last two functions write to the state
 * they are given.
 */
#include "control_loop/HybridAuthority.hpp"

#include <algorithm>
#include <cmath>

#include "control_loop/StrictClockThrottleSignals.hpp"
#include "shared/Defaults.hpp"
#include "shared/NumberText.hpp"

namespace ordax {

namespace {

// The grace ends early under load: CPU and GPU power above this share of the
// low-load power (between 18 and 28 W), or a utilisation 10 points above the
// low-load bound (at least 40 %), or less than 10 °C of headroom.
constexpr double kGracePowerShare = 0.45;
constexpr double kGraceMinPowerW = 18;
constexpr double kGraceMaxPowerW = 28;
constexpr double kGraceUtilHeadroomPct = 10;
constexpr double kGraceMinUtilPct = 40;
constexpr double kGraceMinHeadroomC = 10;
// Keeps the release's power ceiling from dropping below this on a machine with a very low quiet
// power.
constexpr double kReleaseMinLoadCeilingW = 35;

bool calmThermalState(ThermalPressureLevel level) {
    return level == ThermalPressureLevel::nominal || level == ThermalPressureLevel::fair;
}

}  // namespace

// Up to four samples weigh the new risk by a half, and a count of zero is treated as one. With 16
// samples the weight is 0.25, so an average of 0.4 and a new risk of 0.8 give 0.5.
double nextRiskEMA(double riskEMA, double risk, std::size_t windowCount) {
    const double root = std::sqrt(static_cast<double>(std::max<std::size_t>(windowCount, 1)));
    const double alpha = root < 2 ? 0.5 : std::min(1 / root, 1.0);
    return alpha * risk + (1 - alpha) * riskEMA;
}

bool hybridObserveOnlyGraceActive(const MachineView& machine, const TelemetrySample& sample,
                                  const std::optional<Date>& graceUntil) {
    // Time is taken from the sample, and a sample stamped exactly at graceUntil is already outside
    // the grace.
    if (!graceUntil || !(sample.timestamp < *graceUntil) ||
        !calmThermalState(sample.thermalState)) {
        return false;
    }
    const LowLoadThresholds low = machine.lowLoadThresholds();
    const double power = std::max(sample.cpuPowerW + sample.gpuPowerW, 0.0);
    // A low-load power of 50 W gives a cap of 22.5 W; 30 W would give 13.5 and is raised to 18, 80
    // W would give 36 and is cut to 28.
    const double powerCap =
        std::min(std::max(kGracePowerShare * low.powerW, kGraceMinPowerW), kGraceMaxPowerW);
    // A low-load bound of 20 % gives 40 % rather than 30 %, one of 35 % gives 45 %.
    const double utilCap = std::max(low.utilPct + kGraceUtilHeadroomPct, kGraceMinUtilPct);
    const double headroom = machine.boundaryP10TempC() - hotTempC(sample);
    return power <= powerCap && peakUtilPct(sample) <= utilCap && headroom >= kGraceMinHeadroomC;
}

TakeoverVerdict evaluateHybridTakeover(const MachineView& machine, ControlMode mode,
                                       ControlAuthorityState authority,
                                       const TelemetrySample& sample, double risk,
                                       double tempSlopeCps, bool cpuThrottled, bool gpuThrottled,
                                       bool systemConstraintActive,
                                       const std::optional<Date>& graceUntil) {
    // The default verdict is a refusal with an empty reason. Once the loop holds authority this
    // returns early, so a takeover is not asked for twice.
    if (mode != ControlMode::quietHybrid || authority != ControlAuthorityState::system) {
        return {};
    }
    // Tested before the single cases, which would otherwise answer first and name only one of the
    // two.
    if (cpuThrottled && gpuThrottled) {
        return {true, "strict CPU + GPU clock throttling under load"};
    }
    if (cpuThrottled) {
        return {true, "strict CPU clock throttling under load"};
    }
    if (gpuThrottled) {
        return {true, "strict GPU clock throttling under load"};
    }
    const LowLoadThresholds low = machine.lowLoadThresholds();
    // Either high power or high utilisation counts as load. A constraint on an idle machine does
    // not take over by itself, but falls through to the predictions below.
    if (systemConstraintActive &&
        (sample.totalPowerW >= low.powerW + Defaults::hybridConstraintTakeoverLoadHeadroomW ||
         peakUtilPct(sample) >= low.utilPct + Defaults::hybridConstraintTakeoverUtilHeadroomPct)) {
        const auto summary = systemConstraintText(sample);
        return {true, summary ? "public system constraint under load (" + *summary + ")"
                              : "public system constraint under load"};
    }
    // Strict throttling and a loaded constraint are facts; what follows is a
    // prediction, which the grace after entering the mode holds off.
    if (hybridObserveOnlyGraceActive(machine, sample, graceUntil)) {
        return {};
    }
    const double headroom = machine.boundaryP10TempC() - hotTempC(sample);
    // Little headroom is not enough without a rising enough temperature; a hot but steady machine
    // is left to the risk rule.
    if (headroom <= Defaults::hybridTakeoverHeadroomC &&
        tempSlopeCps >= Defaults::hybridTakeoverMinTempSlopeCps) {
        return {true, "predicted boundary approach (headroom " + fixedText(headroom, 2) +
                          "C, slope " + fixedText(tempSlopeCps, 3) + "C/s)"};
    }
    if (risk >= Defaults::hybridTakeoverRiskThreshold) {
        return {true, "risk " + fixedText(risk, 2) + " exceeded takeover threshold"};
    }
    return {};
}

// A machine that has never throttled counts as recovered, and so does one whose last throttle is
// exactly the recovery time ago.
bool hybridRecoveredFromThrottle(const std::optional<Date>& lastStrictThrottleAt, Date at) {
    return !lastStrictThrottleAt ||
           (at - *lastStrictThrottleAt).count() >= Defaults::hybridThrottleRecoverySeconds;
}

bool hybridHasReachedQuiescentFloor(const ReleaseView& view, const TelemetrySample& sample,
                                    double quiescentPowerW, double headroomC, double socDriftC) {
    // Written as a negated conjunction so that a NaN in any of these values fails the test instead
    // of passing it.
    if (!(headroomC >= Defaults::hybridReleaseQuiescentHeadroomC &&
          socDriftC <= Defaults::hybridReleaseQuiescentSoCDriftC &&
          peakUtilPct(sample) <= Defaults::hybridReleaseQuiescentUtilPct &&
          sample.totalPowerW <= quiescentPowerW + Defaults::hybridReleaseQuiescentPowerHeadroomW)) {
        return false;
    }
    // Without a decision there are no commanded speeds to compare with the fans' minimums.
    if (!view.lastDecision) {
        return false;
    }
    const std::vector<double>& commanded = view.lastDecision->clampedRPM;
    std::size_t count = 0;
    if (view.pairing == QuiescentFanPairing::cachedReadings) {
        count = std::min(commanded.size(), view.cachedFans.size());
    } else {
        // With two commanded speeds, two fans in the sample and one cached reading, the count is 2
        // and the test fails for want of a second minimum. The cachedReadings pairing would
        // compare just the first fan.
        count =
            std::min(commanded.size(), std::max({view.cachedFans.size(), sample.fanTargetRPM.size(),
                                                 sample.fanActualRPM.size()}));
        if (view.cachedFans.size() < count) {
            return false;
        }
    }
    // With nothing to compare, the loop below would run zero times and report the floor as
    // reached.
    if (count == 0) {
        return false;
    }
    // Speeds and readings are matched by position, so both lists must hold the fans in the same
    // order.
    for (std::size_t i = 0; i < count; ++i) {
        if (!(commanded[i] <=
              view.cachedFans[i].minRPM + Defaults::hybridReleaseFloorishFanRPMDelta)) {
            return false;
        }
    }
    return true;
}

bool hybridReleaseIsSafe(const MachineView& machine, const ReleaseView& view,
                         const TelemetrySample& sample, double risk, double tempSlopeCps,
                         bool recoveredFromThrottle, bool systemConstraintActive) {
    // Without a snapshot the sample serves as its own baseline: the drift is then zero, and power
    // is measured against itself plus the headroom.
    const double quietPower =
        machine.snapshot ? machine.snapshot->quiescentTotalPowerW : sample.totalPowerW;
    const double quietSoC =
        machine.snapshot ? machine.snapshot->quiescentSoCTempC : sample.socTempC;
    const double socDrift = sample.socTempC - quietSoC;
    const double headroom = machine.boundaryP10TempC() - hotTempC(sample);

    // These vetoes come first so that they bind the resting shortcut below as well. A falling
    // temperature counts as a slope of zero.
    if (!recoveredFromThrottle || systemConstraintActive ||
        sample.thermalState == ThermalPressureLevel::serious ||
        sample.thermalState == ThermalPressureLevel::critical ||
        std::max(tempSlopeCps, 0.0) > Defaults::hybridReleaseMaxTempSlopeCps) {
        return false;
    }
    // A machine at rest with its fans near minimum may be released without passing the risk and
    // bias limits that follow.
    if (hybridHasReachedQuiescentFloor(view, sample, quietPower, headroom, socDrift)) {
        return true;
    }
    return view.grantDeficitReleaseHoldBias <= Defaults::hybridReleaseMaxGrantDeficitHoldBias &&
           risk <= Defaults::hybridReleaseRiskThreshold &&
           headroom >= Defaults::hybridReleaseHeadroomC &&
           sample.totalPowerW <= std::max(quietPower + Defaults::hybridReleaseLowLoadHeadroomW,
                                          kReleaseMinLoadCeilingW) &&
           socDrift <= Defaults::hybridReleaseSoCDriftC &&
           view.tailSettlingBias <= Defaults::hybridReleaseMaxTailSettlingBias;
}

bool advanceHybridRelease(HybridAuthorityState& state, Date now, bool strictThrottleSignal,
                          bool releaseSafe, bool requireMinimumIntervention) {
    // Checked ahead of everything else, so a throttle clears the streak even before the minimum
    // intervention time is over, and does not start that clock.
    if (strictThrottleSignal) {
        state.releaseCandidateStreak = 0;
        return false;
    }
    // The clock starts at the first tick without a throttle that finds it unset.
    if (!state.interventionStartedAt) {
        state.interventionStartedAt = now;
    }
    // Ticks before the minimum age leave the streak as it is: safe ones do not add to it and
    // unsafe ones do not clear it.
    if (requireMinimumIntervention &&
        (now - *state.interventionStartedAt).count() < Defaults::hybridMinimumInterventionSeconds) {
        return false;
    }
    if (!releaseSafe) {
        state.releaseCandidateStreak = 0;
        return false;
    }
    // An unsafe tick after 23 safe ones sends the count back to zero. Once the threshold is
    // reached, further safe ticks keep returning true until completeHybridRelease resets the
    // streak.
    state.releaseCandidateStreak += 1;
    return state.releaseCandidateStreak >= Defaults::hybridReleaseConsecutiveTicks;
}

// Call it only after the hand-back has succeeded. If the old start time stayed, the next
// intervention would already look old enough to release.
void completeHybridRelease(HybridAuthorityState& state, StartupProgressState& startup, Date now) {
    startup.restartAt(now);
    state.interventionStartedAt.reset();
    state.releaseCandidateStreak = 0;
    state.startupFloorTargets.clear();
}

}  // namespace ordax
