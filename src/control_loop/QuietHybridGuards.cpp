/*
 * Turns the quiet policy's fan targets into the ones to command while the loop itself holds the
 * fans in quiet-hybrid mode; other decisions pass through untouched. The main path gathers the
 * facts of the tick, asks for the system's floor, lets the recovery state machine advance its
 * probe and re-entry floor, and then raises the targets fan by fan. Floors, streaks and timestamps
 * live in the HybridAuthorityState handed in, and the recovery update has to run before the
 * per-fan step, which reads the floors it writes. Marks gathered from the fans settle one reason
 * for the whole decision. The next tick reads that reason back, so its precedence is part of the
 * control behaviour, not just display text.
 */
#include "control_loop/QuietHybridGuards.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "control_loop/HybridAuthority.hpp"
#include "control_loop/QuietHybridReasons.hpp"
#include "control_loop/RecoveryFloors.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

constexpr double kCPULoadStartPct = 25;
constexpr double kCPULoadSpanPct = 45;
constexpr double kGPULoadStartPct = Defaults::burstLoadStartUtilPct;
constexpr double kGPULoadSpanPct = Defaults::burstLoadFullUtilPct - Defaults::burstLoadStartUtilPct;
constexpr double kProbeHeldMaxRiseRPM = 160;
constexpr double kAboveMinimumRPM = 0.5;
// A floor has to beat the current target by more than half an RPM before it counts as a lift, so a
// floor that practically equals the target does not claim the reason.
constexpr double kFloorLiftRPM = 0.5;
constexpr double kSystemFloorRiskCap = 0.6;
constexpr double kSystemFloorDebtLoadHeadroomW = 9;
// Without this lower bound the factor 1 - 0.9 * bias would shrink to 0.1 at full bias. The bound
// takes over from a bias of about 0.944, so a held fan can still come down.
constexpr double kGrantHoldMinBiasFactor = 0.15;
constexpr double kGrantHoldBiasWeight = 0.9;
constexpr double kQuiescentGPUUtilPct = 18;
constexpr double kQuiescentPowerHeadroomW = 6;

// The system's targets are a floor only while the loop is close to its boundary.
bool nearBoundary(const GuardView& view, const TelemetrySample& sample, bool strict) {
    return strict || hotTempC(sample) >= view.machine.boundaryP50TempC() -
                                             Defaults::hybridSystemFloorBoundaryWindowC;
}

// Which floors and holds lifted which fans this tick.
struct Marks {
    // One set of marks serves the whole tick: a single affected fan is enough to set a mark, and
    // with it the reason for the decision.
    bool escapeApplied = false;
    bool probeDown = false;
    bool reentry = false;
    bool holdBefore = false;
    bool holdAfter = false;
    bool startupHold = false;
    bool grantHold = false;
};

}  // namespace

// The busier of the two parts decides, so a loaded GPU is not averaged away by an idle CPU. A CPU
// at 47.5 % gives (47.5 - 25) / 45 = 0.5, and the clamp keeps readings outside the ramp at 0 or 1.
double performanceLoadGate(const TelemetrySample& sample) {
    return std::max(clamp01((sample.cpuUtilPct - kCPULoadStartPct) / kCPULoadSpanPct),
                    clamp01((sample.gpuUtilPct - kGPULoadStartPct) / kGPULoadSpanPct));
}

// Either sign is enough here: high power, or one part at the top of its ramp. It is the looser
// test, so it also holds whenever performanceProbeLoadActive does.
bool performanceHighLoadActive(const TelemetrySample& sample) {
    return sample.totalPowerW >= Defaults::throttleEscapeLoadFloorW ||
           performanceLoadGate(sample) >= 1;
}

// Both signs are needed here: the same power floor as above and some measured utilisation, so high
// power with a gate of 0 does not qualify.
bool performanceProbeLoadActive(const TelemetrySample& sample) {
    return sample.totalPowerW >= Defaults::throttleEscapeLoadFloorW &&
           performanceLoadGate(sample) > 0;
}

// The same pairing of power and utilisation as the probe test, but with the caller's power floor,
// which lets a start-up hold begin at a level fitted to the machine.
bool startupHoldLoadActive(const TelemetrySample& sample, double powerFloorW) {
    return sample.totalPowerW >= powerFloorW && performanceLoadGate(sample) > 0;
}

// The floor is measured from the fan's previous target, so it limits the fall per tick and moves
// down with the fan; it does not pin the fan at a fixed speed.
std::optional<double> hybridGrantDeficitRecoveryHoldFloor(const MachineView& machine,
                                                          const TelemetrySample& sample,
                                                          double previousTarget,
                                                          const FanLimits& fan, double holdBias) {
    // NaN is rejected by name because it would slip through the comparisons that follow. A bias of
    // 1 or more passes whatever the release threshold is; a smaller one has to exceed it.
    if (std::isnan(holdBias) || holdBias < 0 ||
        (holdBias < 1 && holdBias <= Defaults::hybridReleaseMaxGrantDeficitHoldBias)) {
        return std::nullopt;
    }
    const double bias = std::min(holdBias, 1.0);
    const LowLoadThresholds low = machine.lowLoadThresholds();
    // The GPU itself must be above the start of its ramp, and the machine must be out of its
    // low-load range by GPU utilisation or by total power. CPU load alone cannot start this hold.
    if (sample.gpuUtilPct <= kGPULoadStartPct ||
        !(sample.gpuUtilPct >= low.utilPct || sample.totalPowerW >= low.powerW)) {
        return std::nullopt;
    }
    if (sample.gpuUtilPct <= kQuiescentGPUUtilPct &&
        sample.totalPowerW <= machine.quiescentPowerW() + kQuiescentPowerHeadroomW) {
        return std::nullopt;
    }
    // A stronger bias allows a smaller fall. At 0.5 the factor is 1 - 0.45 = 0.55 of the normal
    // downstep, at 1 it is the minimum of 0.15.
    const double fall = Defaults::throttleEscapeMaxDownstepRPM *
                        std::max(1 - kGrantHoldBiasWeight * bias, kGrantHoldMinBiasFactor);
    return clampToFan(previousTarget - fall, fan);
}

// There are two ways in. Close to the boundary, holding the fans in quiet-hybrid mode is enough;
// further away the load must be well above the low-load range and the smoothed temperature slope
// must reach its threshold as well.
bool shouldApplyRealtimeHybridSystemFloor(const GuardView& view, const TelemetrySample& sample,
                                          bool strictClockThrottle, ControlMode activeMode,
                                          ControlAuthorityState activeAuthority) {
    if (activeMode == ControlMode::quietHybrid && activeAuthority == ControlAuthorityState::ordax &&
        nearBoundary(view, sample, strictClockThrottle)) {
        return true;
    }
    const LowLoadThresholds low = view.machine.lowLoadThresholds();
    // The larger of a fixed floor and a machine-relative one applies, so a machine with a very
    // small low-load threshold does not qualify on trivial power.
    if (sample.totalPowerW < std::max(Defaults::hybridSystemFloorMinimumLoadFloorW,
                                      low.powerW + Defaults::hybridSystemFloorLoadHeadroomW)) {
        return false;
    }
    // A saturated gate counts as loaded on its own. Otherwise 9 W above the low-load power is
    // enough, provided thermal debt has already built up.
    const bool loaded = performanceLoadGate(sample) >= 1 ||
                        (sample.totalPowerW >= low.powerW + kSystemFloorDebtLoadHeadroomW &&
                         view.biases.thermalDebtBoost >= Defaults::hybridSystemFloorDebtActivation);
    return loaded && view.emaTempSlopeCps >= Defaults::hybridSystemFloorDebtActivation;
}

std::optional<std::vector<double>> realtimeHybridSystemFloor(HybridAuthorityState& state,
                                                             const GuardView& view,
                                                             const TelemetrySample& sample,
                                                             bool strictClockThrottle,
                                                             ControlMode activeMode) {
    const bool held =
        activeMode == ControlMode::quietHybrid && view.authority == ControlAuthorityState::ordax;
    // Targets seen too long ago no longer describe what the system wants, so they expire after the
    // bridge time. Under strict throttling their age is ignored, because an old floor is still
    // better than none at that moment.
    const bool fresh =
        strictClockThrottle || (state.lastObservedSystemTargetsAt &&
                                (sample.timestamp - *state.lastObservedSystemTargetsAt).count() <=
                                    Defaults::hybridSystemFloorBridgeSeconds);
    // A list that is empty or all zeros carries no cooling request and is treated like having no
    // targets.
    const bool anyTarget =
        std::any_of(state.lastObservedSystemTargets.begin(), state.lastObservedSystemTargets.end(),
                    [](double target) { return target > 0; });
    if (!held ||
        !shouldApplyRealtimeHybridSystemFloor(view, sample, strictClockThrottle, activeMode,
                                              view.authority) ||
        !fresh || !anyTarget) {
        // One tick that fails a condition starts the count over, so the qualifying ticks have to
        // be consecutive.
        state.systemFloorActivationStreak = 0;
        return std::nullopt;
    }
    if (nearBoundary(view, sample, strictClockThrottle)) {
        // The streak is filled, not just bypassed: if the temperature then leaves the boundary
        // window while the load conditions still hold, the floor continues without a new waiting
        // period.
        state.systemFloorActivationStreak = Defaults::hybridSystemFloorActivationTicks;
        return state.lastObservedSystemTargets;
    }
    state.systemFloorActivationStreak += 1;
    if (state.systemFloorActivationStreak >= Defaults::hybridSystemFloorActivationTicks) {
        return state.lastObservedSystemTargets;
    }
    return std::nullopt;
}

// Call this once per control tick, since it advances streaks and probe steps in the state. The
// floors raise the targets and the final clamp keeps them within the fan's range; only the
// policy's own decision can let a fan fall, and the holds limit how quickly.
GuardedDecision enforceQuietHybridGuards(HybridAuthorityState& state, const GuardView& view,
                                         const ControlDecision& decision,
                                         const TelemetrySample& sample,
                                         const std::vector<FanLimits>& fans,
                                         const GuardThrottle& throttle, double policyRisk,
                                         double tempSlopeCps) {
    // 1. Previous targets: the last decision's, or what the fans report.
    std::vector<double> previous;
    if (view.lastDecision) {
        previous = view.lastDecision->clampedRPM;
    } else {
        for (const FanLimits& fan : fans) {
            previous.push_back(fan.targetRPM);
        }
    }
    // The three lists may differ in length, so the guards work on the fans that all of them cover.
    // Later entries of the decision are passed on as they came.
    const std::size_t n = std::min({decision.clampedRPM.size(), previous.size(), fans.size()});
    if (decision.mode != ControlMode::quietHybrid ||
        view.authority != ControlAuthorityState::ordax || n == 0) {
        // This return comes before the state is touched, so a decision that is not guarded leaves
        // streaks and stored floors as they were.
        return GuardedDecision{decision, false, false};
    }
    const std::vector<FanLimits> guarded(fans.begin(),
                                         fans.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // The holds and the ramp count from these values, so a previous target outside the fan's
        // range is first brought back into it.
        previous[i] = clampToFan(previous[i], guarded[i]);
    }
    previous.resize(n);
    const double capRatio = view.machine.model.quietFanCapRatio;

    // 2. Tick facts.
    const bool strict = throttle.strict;
    // Copied before the recovery update, which sets the counter to zero when it holds a probe. The
    // escape test below needs the count as it stood at the start of the tick.
    const std::int64_t strictStreak = state.strictThrottleStreak;
    const bool highLoad = performanceHighLoadActive(sample);
    const bool probeLoad = performanceProbeLoadActive(sample);
    const double power = sample.totalPowerW;
    const Date now = sample.timestamp;
    // The larger slope wins, so a fresh rise in the instantaneous reading is noticed even when the
    // slope passed in is still flat.
    const double trend = std::max(tempSlopeCps, view.lastInstantTempSlopeCps);
    // With no last decision this stays empty, which matches none of the episode texts, so no
    // earlier episode is continued.
    std::optional<std::string_view> previousReason;
    if (view.lastDecision) {
        previousReason = view.lastDecision->reason;
    }
    const auto age = [&](const std::optional<Date>& at) { return (now - *at).count(); };

    // 3. Throttle recency.
    const bool escapeHoldRecent =
        state.lastStrictThrottleAt &&
        age(state.lastStrictThrottleAt) <= Defaults::throttleEscapeHoldSeconds &&
        (previousReason == hybrid_reason::escapeRamp || (strict && highLoad));
    // Without a start time the intervention counts as young here and the start-up window below
    // counts as over, so a missing timestamp enables neither the later hold nor the start-up hold.
    const bool interventionYoung =
        !state.interventionStartedAt ||
        age(state.interventionStartedAt) < Defaults::hybridMinimumInterventionSeconds;
    const bool startupWindowOver =
        !state.interventionStartedAt ||
        age(state.interventionStartedAt) > Defaults::hybridStartupHoldSeconds;

    // 4. Start-up hold.
    const double powerFloor =
        std::max(Defaults::hybridStartupHoldMinimumLoadFloorW,
                 view.machine.quiescentPowerW() + Defaults::hybridStartupHoldLoadHeadroomW);
    const bool startupHoldActive = !strict && !startupWindowOver && view.biases.burstBoostActive &&
                                   startupHoldLoadActive(sample, powerFloor);

    // 5. System floor.
    const std::optional<std::vector<double>> systemTargets =
        realtimeHybridSystemFloor(state, view, sample, strict, decision.mode);
    // Zero stands for no system floor on that fan. Values are cut at maxRPM but not lifted to
    // minRPM here, so a zero stays recognisable to the recovery code.
    std::vector<double> sys(n, 0.0);
    if (systemTargets && !systemTargets->empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            // Fans without a target of their own take the first one: a single target of 2400
            // applies to both of two fans.
            const double value =
                i < systemTargets->size() ? (*systemTargets)[i] : systemTargets->front();
            sys[i] = std::min(std::max(value, 0.0), guarded[i].maxRPM);
        }
    }

    // 6. Recovery floors.
    const RecoveryOutcome recovery = updateHybridRecoveryState(
        state,
        RecoveryTick{strict, throttle.clockRecovered, probeLoad, power, now, tempSlopeCps, trend,
                     policyRisk, previousReason, capRatio, guarded, previous, decision.clampedRPM,
                     sys},
        sample);

    // 7. Hold flags, only with no probe running or just started.
    bool escapeFromRecency = false;
    bool holdBefore = false;
    bool holdAfter = false;
    // A probe lowers the fans in its own steps, and these holds would work against it.
    // probeStarted is tested too because a probe can start and rebound within the same update,
    // leaving probeActive false.
    if (!recovery.probeActive && !recovery.probeStarted) {
        escapeFromRecency = escapeHoldRecent && !recovery.probeAborted;
        holdBefore = recovery.armed && probeLoad && !throttle.clockRecovered;
        holdAfter = power >= Defaults::throttleEscapeLoadFloorW && !interventionYoung &&
                    !hybridRecoveredFromThrottle(state.lastStrictThrottleAt, now);
    }
    // Three things start the ramp: a probe that was given up, a recent throttle whose ramp is
    // still running, or enough strict ticks in a row under high load.
    const bool escapeRamp = recovery.probeAborted || escapeFromRecency ||
                            (strictStreak >= Defaults::throttleEscapeConsecutiveTicks && highLoad);
    // A single strict tick already slows the fall, even though the ramp waits for more of them.
    const bool limitDown = strict || escapeFromRecency;

    // 8. Per fan.
    ControlDecision out = decision;
    Marks marks;
    std::vector<double> startupFloors(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const FanLimits& fan = guarded[i];
        const double quietCap = quietCapRPM(fan, capRatio);
        const double p = previous[i];
        const double t = decision.clampedRPM[i];
        double targ = t;

        // a. The start-up floor holds the highest recent target up to the quiet cap.
        double e = 0;
        if (i < state.startupFloorTargets.size() && state.startupFloorTargets[i] >= 0) {
            e = std::min(state.startupFloorTargets[i], quietCap);
        }
        double h = 0;
        if (strict) {
            // Strict throttling drops the start-up floor for good: the zero is stored below, so
            // the old value does not come back when the throttle ends.
            h = 0;
        } else if (startupHoldActive) {
            // While the hold is active the floor only climbs. If the policy asks for 2000 and then
            // 1800, the floor remains at 2000, as long as that is within the quiet cap.
            h = std::max(e, std::min(std::max(t, fan.minRPM), quietCap));
        } else if (e > 0) {
            // Once the hold ends, the floor fades by a fixed amount per tick down to zero, so the
            // fans do not drop at once to the policy's target.
            h = std::max(e - Defaults::hybridStartupHoldDecayRPMPerTick, 0.0);
        } else {
            h = e;
        }

        if (!recovery.probeActive) {
            // b. Falling slowly while an episode is recent.
            if ((limitDown || holdBefore || holdAfter) &&
                targ < p - Defaults::throttleEscapeMaxDownstepRPM) {
                targ = p - Defaults::throttleEscapeMaxDownstepRPM;
                marks.holdBefore = marks.holdBefore || holdBefore;
                marks.holdAfter = marks.holdAfter || holdAfter;
            }
        } else {
            // c. The probe's floor, rising only gently while it is held.
            double f = i < state.postRecoveryProbeFloorTargets.size()
                           ? state.postRecoveryProbeFloorTargets[i]
                           : std::max(t, std::min(sys[i], fan.maxRPM));
            f = clampToFan(f, fan);
            if (f > fan.minRPM + kAboveMinimumRPM) {
                marks.probeDown = true;
            }
            // An aborted probe raises its floor by 240 RPM, and this spreads the rise. With a
            // previous target of 2000 and a floor of 2240 the fan goes to 2160 first and reaches
            // 2240 on the next tick.
            if (recovery.probeHeld && p < f) {
                f = std::min(f, p + kProbeHeldMaxRiseRPM);
            }
            targ = std::max(targ, f);
        }
        // Ramping up out of an episode, with or without a probe. It comes after
        // the slow fall so that a held fall still marks its hold.
        if (escapeRamp) {
            // The step is added to the previous target, not to the policy's, so consecutive ramp
            // ticks keep climbing until the final clamp stops them at maxRPM.
            targ = std::max(targ, p + Defaults::throttleEscapeRampRPMPerTick);
            marks.escapeApplied = true;
        }

        // d. The hot re-entry floor.
        if (recovery.hotReentryActive) {
            // A floor seeded at low load stays under the quiet cap; one seeded at full load may
            // use the fan's whole range.
            const double cap = state.hotReentrySeededFromLowLoad ? quietCap : fan.maxRPM;
            const double stored =
                i < state.hotReentryFloorTargets.size() ? state.hotReentryFloorTargets[i] : 0.0;
            const double g = std::min(std::max(stored, fan.minRPM), cap);
            if (g > fan.minRPM + kAboveMinimumRPM) {
                marks.reentry = true;
            }
            targ = std::max(targ, g);
        }

        // e. The start-up floor.
        if (h > 0) {
            // The mark is set only if the floors and ramps before this one left the fan below the
            // start-up floor.
            if (targ + kFloorLiftRPM < h) {
                marks.startupHold = true;
            }
            targ = std::max(targ, h);
        }

        // f. The grant-deficit hold.
        if (const auto g = hybridGrantDeficitRecoveryHoldFloor(
                view.machine, sample, p, fan, view.biases.grantDeficitReleaseHoldBias)) {
            if (targ + kFloorLiftRPM < *g) {
                marks.grantHold = true;
            }
            targ = std::max(targ, *g);
        }

        // g.
        out.clampedRPM[i] = clampToFan(targ, fan);
        if (i < out.requestedRPM.size()) {
            // The request is lifted along with the target, so it does not read lower than what the
            // guards command.
            out.requestedRPM[i] = std::max(out.requestedRPM[i], out.clampedRPM[i]);
        }
        // The floor is stored even when a higher one set the fan's speed, because its climb and
        // fade must continue from its own value.
        startupFloors[i] = h;
    }

    // 9.
    state.startupFloorTargets = std::move(startupFloors);
    if (marks.escapeApplied) {
        // The temperature and load of ramp ticks become the episode's peak, which the thermal band
        // compares against from the next update on.
        noteHybridRecoveryRunawayEvidence(state, sample);
    }
    if (recovery.hotReentryActive && recovery.coolingSettled) {
        // The decay comes after the fans have used the floor, so the lowered value takes effect on
        // the next tick.
        decayHybridHotReentryFloor(state, guarded, capRatio);
    }

    // 10. Reason and risk; the risk is only ever raised.
    const auto raiseRisk = [&](double to) { out.risk = std::max(out.risk, to); };
    const bool probeHeld = recovery.probeActive && recovery.probeHeld;
    // The first match wins, and the order matters beyond the wording. An escape tick must carry
    // the escape text, since the next tick's hold test and floor seeding look for it.
    if (marks.escapeApplied) {
        out.reason = hybrid_reason::escapeRamp;
        raiseRisk(std::max(policyRisk, Defaults::throttleEscapeMinRisk));
    } else if (probeHeld) {
        out.reason = hybrid_reason::probeRebound;
        raiseRisk(policyRisk);
    } else if (marks.probeDown) {
        out.reason = hybrid_reason::probeDown;
        raiseRisk(policyRisk);
    } else if (marks.reentry) {
        out.reason = state.hotReentrySeededFromLowLoad ? hybrid_reason::hotReentryFloor
                                                       : hybrid_reason::recoveryEventFloor;
        raiseRisk(policyRisk);
    } else if (marks.holdBefore) {
        out.reason = hybrid_reason::recoveryHoldBefore;
        raiseRisk(policyRisk);
    } else if (marks.holdAfter) {
        out.reason = hybrid_reason::recoveryHoldAfter;
        raiseRisk(policyRisk);
    } else if (marks.grantHold) {
        out.reason = hybrid_reason::grantDeficitHold;
        raiseRisk(policyRisk);
    } else if (strict) {
        raiseRisk(policyRisk);
    }

    // 11. The system's own floor, approached by 100 RPM a tick unless strict.
    GuardedDecision result{out, false, false};
    ControlDecision& guardedDecision = result.decision;
    if (systemTargets) {
        double largestLift = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // The clamp lifts a missing system target to the fan's minimum, so the skip below
            // applies only to a fan whose minimum is zero.
            const double v = clampToFan(sys[i], guarded[i]);
            if (v <= 0) {
                continue;
            }
            const double c = guardedDecision.clampedRPM[i];
            // From 2000 toward a floor of 2450 the fan goes to 2100 on this tick, while under
            // strict throttling it goes straight to 2450. The line after this keeps a fan that is
            // already faster at its speed.
            double candidate = !strict && c + Defaults::hybridSystemFloorRampRPMPerTick < v
                                   ? c + Defaults::hybridSystemFloorRampRPMPerTick
                                   : v;
            candidate = std::max(candidate, c);
            if (candidate > c + kFloorLiftRPM) {
                guardedDecision.clampedRPM[i] = candidate;
                if (i < guardedDecision.requestedRPM.size()) {
                    guardedDecision.requestedRPM[i] =
                        std::max(guardedDecision.requestedRPM[i], candidate);
                }
                largestLift = std::max(largestLift, candidate - c);
                result.systemFloorApplied = true;
            }
        }
        if (result.systemFloorApplied) {
            // The system floor may lift the risk to 0.6 at most: a policy risk of 0.8 counts as
            // 0.6 here, and a higher risk already set is kept.
            guardedDecision.risk =
                std::max(guardedDecision.risk, std::min(policyRisk, kSystemFloorRiskCap));
            const bool otherwiseExplained = marks.escapeApplied || probeHeld || marks.probeDown ||
                                            marks.reentry || marks.holdAfter || marks.grantHold;
            // A small lift changes the speed but not the text; the largest lift among the fans has
            // to reach the threshold.
            if (!otherwiseExplained && largestLift >= Defaults::hybridSystemFloorReasonRPMDelta) {
                guardedDecision.reason = hybrid_reason::systemFloor;
            }
        }
    }

    // 12. The start-up hold names itself only when nothing else explains the fans.
    if (marks.startupHold && !marks.escapeApplied && !probeHeld && !marks.probeDown &&
        !marks.holdAfter && !marks.grantHold && !result.systemFloorApplied) {
        guardedDecision.reason = hybrid_reason::startupHold;
        guardedDecision.risk = std::max(guardedDecision.risk, policyRisk);
    }
    // Reported whenever the hold lifted a fan, even if another cause provided the reason text.
    result.startupHoldApplied = marks.startupHold;
    return result;
}

}  // namespace ordax
