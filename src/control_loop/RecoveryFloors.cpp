/*
 * Keeps cooling in place after a throttle episode and then tests carefully whether less will do.
 * One call to updateHybridRecoveryState per tick stores the commanded cooling as a re-entry floor
 * and, after a run of calm ticks under load, starts a probe whose own floor steps down. A probe
 * that heats the chip again is held, given up or turned back into the re-entry floor. The peak and
 * the coolest temperature of the episode form a thermal band that shows when the chip is returning
 * to its peak. Floors, timers and counters live in HybridAuthorityState; the caller applies the
 * floors to the fans, reports peak evidence and asks for the decay once cooling has settled.
 */
#include "control_loop/RecoveryFloors.hpp"

#include <algorithm>
#include <cmath>

#include "control_loop/MachineView.hpp"
#include "control_loop/QuietHybridReasons.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

// A managed episode at this load or more keeps its full cooling as the
// re-entry floor; below it the floor stays under the quiet cap.
constexpr double kFullLoadW = Defaults::throttleEscapeLoadFloorW;
constexpr double kFloorLifetimeS = 60;
// Counted from the end of a hold, not from the abort itself.
constexpr double kAbortHistorySeconds = 12;
constexpr std::int64_t kProbeStartTicks = 12;
constexpr double kProbeStartMaxSlopeCps = 0.02;
// A probe floor never starts more than this far under the fans' speed.
constexpr double kProbeStartMaxDropRPM = 300;
constexpr double kProbeStepRPM = 120;
constexpr double kProbeStepIntervalS = 1;
constexpr double kProbeAbortRiseRPM = 240;
constexpr double kProbeHoldSeconds = 8;
constexpr double kProbeAbortSlopeCps = 0.03;
constexpr double kProbeAbortRisk = 0.7;
constexpr std::int64_t kProbeAbortRiskTicks = 2;
constexpr std::int64_t kProbeGiveUpAborts = 2;
constexpr double kSettledTrendCps = 0.02;
// The chip must first have cooled 3.5 degrees below the peak and then come back to within 2
// degrees of it. The gap keeps the band from firing while the temperature still lingers at the
// first peak.
constexpr double kBandCooledC = 3.5;
constexpr double kBandReturnC = 2;
constexpr double kBandLoadShare = 0.92;
constexpr double kBandMinTrendCps = 0.01;
constexpr double kBandBumpRPM = 60;
constexpr double kBandStepIntervalS = 1;
constexpr double kAboveMinimumRPM = 0.5;

double entryOr(const std::vector<double>& list, std::size_t i, double fallback) {
    return i < list.size() ? list[i] : fallback;
}

bool anyAboveZero(const std::vector<double>& list) {
    return std::any_of(list.begin(), list.end(), [](double value) { return value > 0; });
}

bool usablePositive(const std::optional<double>& value) {
    return value && std::isfinite(*value) && *value > 0;
}

}  // namespace

// The fan's minimum wins over a small share: with a maximum of 6000, a ratio of 0.3 and a minimum
// of 2000, the cap is 2000 and not 1800.
double quietCapRPM(const FanLimits& fan, double quietFanCapRatio) {
    return std::max(fan.minRPM, fan.maxRPM * quietFanCapRatio);
}

// The upper limit is applied last, so maxRPM wins if the two limits ever contradict each other.
double clampToFan(double rpm, const FanLimits& fan) {
    return std::min(std::max(rpm, fan.minRPM), fan.maxRPM);
}

// Ends the probe but leaves the re-entry floor alone, so cooling can pass from one to the other.
// The abort count and the hold time are forgotten only on request.
void clearPostRecoveryProbeState(HybridAuthorityState& state, bool resetAbortHistory) {
    state.postRecoveryProbeActive = false;
    state.postRecoveryProbeFloorTargets.clear();
    state.postRecoveryProbeLastStepAt.reset();
    state.postRecoveryProbeAbortRiskStreak = 0;
    state.recoveredHighLoadStreak = 0;
    if (resetAbortHistory) {
        state.postRecoveryProbeAbortCount = 0;
        state.postRecoveryProbeHoldUntil.reset();
    }
}

bool hybridProbeHoldIsActive(const HybridAuthorityState& state, Date at) {
    return state.postRecoveryProbeHoldUntil && at < *state.postRecoveryProbeHoldUntil;
}

// The peak and coolest readings go together with the floor, so the thermal band stays inactive
// until a new episode supplies evidence.
void clearHybridHotReentryFloorState(HybridAuthorityState& state) {
    state.hotReentryFloorTargets.clear();
    state.hotReentryFloorExpiresAt.reset();
    state.hotReentrySeededFromLowLoad = false;
    state.recoveryRunawayTempC.reset();
    state.recoveryCoolestTempC.reset();
    state.recoveryRunawayLoadW = 0;
    state.recoveryBandLastStepAt.reset();
}

bool hybridHotReentryFloorIsActive(const HybridAuthorityState& state, Date at) {
    return state.hotReentryFloorExpiresAt && at < *state.hotReentryFloorExpiresAt &&
           anyAboveZero(state.hotReentryFloorTargets);
}

// Replaces the whole floor and restarts its 60-second lifetime; empty targets remove it. Peak
// evidence survives a replacement. Targets beyond the known fans are stored as zero, which means
// no floor.
void syncHybridRecoveryEventFloor(HybridAuthorityState& state, const std::vector<double>& targets,
                                  const std::vector<FanLimits>& fans, double quietFanCapRatio,
                                  bool capToQuietCap, Date at) {
    if (targets.empty()) {
        clearHybridHotReentryFloorState(state);
        return;
    }
    std::vector<double> floor(targets.size(), 0.0);
    for (std::size_t i = 0; i < targets.size() && i < fans.size(); ++i) {
        const double cap = capToQuietCap ? quietCapRPM(fans[i], quietFanCapRatio) : fans[i].maxRPM;
        floor[i] = std::min(std::max(targets[i], fans[i].minRPM), cap);
    }
    state.hotReentryFloorTargets = std::move(floor);
    state.hotReentryFloorExpiresAt = at + Seconds(kFloorLifetimeS);
    state.hotReentrySeededFromLowLoad = capToQuietCap;
}

// Keeps the highest readings of the episode. Values that are not finite are skipped, since one
// infinite reading would otherwise remain the peak until the state is cleared.
void noteHybridRecoveryRunawayEvidence(HybridAuthorityState& state, const TelemetrySample& sample) {
    const double hot = hotTempC(sample);
    if (std::isfinite(hot)) {
        state.recoveryRunawayTempC = std::max(state.recoveryRunawayTempC.value_or(hot), hot);
    }
    if (std::isfinite(sample.totalPowerW)) {
        state.recoveryRunawayLoadW = std::max(state.recoveryRunawayLoadW, sample.totalPowerW);
    }
}

void noteHybridRecoveryCoolestTemp(HybridAuthorityState& state, const TelemetrySample& sample,
                                   bool recoveryEventActive) {
    const double hot = hotTempC(sample);
    // The low point is tracked only during an event, so it belongs to the same episode as the peak
    // it is compared with.
    if (recoveryEventActive && std::isfinite(hot)) {
        state.recoveryCoolestTempC = std::min(state.recoveryCoolestTempC.value_or(hot), hot);
    }
}

RecoveryThermalBand hybridRecoveryThermalBandState(const HybridAuthorityState& state,
                                                   const TelemetrySample& sample,
                                                   bool probeHighLoad, bool probeClockRecovered,
                                                   bool strictClockThrottleActive,
                                                   double tempTrendCps, bool recoveryEventActive) {
    if (!recoveryEventActive || !probeHighLoad || !probeClockRecovered ||
        strictClockThrottleActive || !usablePositive(state.recoveryRunawayTempC) ||
        !usablePositive(state.recoveryCoolestTempC)) {
        return {};
    }
    const double runaway = *state.recoveryRunawayTempC;
    const double coolest = *state.recoveryCoolestTempC;
    // With a peak of 100, a coolest reading of 96 and 98.5 now, both temperature tests pass: 96.5
    // >= 96 and 1.5 <= 2. The load must also be near that of the peak; after 100 W that means at
    // least 92 W, or the full-load floor if it is higher.
    const bool guard =
        runaway - kBandCooledC >= coolest &&
        sample.totalPowerW >= std::max(kBandLoadShare * state.recoveryRunawayLoadW, kFullLoadW) &&
        runaway - hotTempC(sample) <= kBandReturnC;
    // The guard only says that the chip is back near its peak. A bump also needs a rising trend,
    // so a steady temperature there does not keep adding speed.
    return {guard, guard && tempTrendCps >= kBandMinTrendCps};
}

bool hybridRecoveryThermalBandStepReady(const HybridAuthorityState& state, Date at) {
    return !state.recoveryBandLastStepAt ||
           (at - *state.recoveryBandLastStepAt).count() >= kBandStepIntervalS;
}

// The order of the steps matters, since later ones read what earlier ones changed.
// tick.decisionTargets needs an entry for each fan in tick.fans, as it is indexed without a length
// check.
RecoveryOutcome updateHybridRecoveryState(HybridAuthorityState& state, const RecoveryTick& tick,
                                          const TelemetrySample& sample) {
    const std::vector<FanLimits>& fans = tick.fans;
    const std::size_t n = fans.size();
    const Date now = tick.now;
    const bool fullLoad = tick.totalPowerW >= kFullLoadW;
    const auto sys = [&](std::size_t i) { return entryOr(tick.systemFloor, i, 0.0); };
    const auto target = [&](std::size_t i) { return clampToFan(tick.decisionTargets[i], fans[i]); };
    const auto seedFrom = [&](const std::vector<double>& targets, bool capToQuietCap) {
        syncHybridRecoveryEventFloor(state, targets, fans, tick.quietFanCapRatio, capToQuietCap,
                                     now);
    };
    RecoveryOutcome out;

    // 1. An abort long past no longer counts toward giving up.
    if (state.postRecoveryProbeHoldUntil &&
        (now - *state.postRecoveryProbeHoldUntil).count() > kAbortHistorySeconds) {
        state.postRecoveryProbeAbortCount = 0;
    }

    // 2. After managed cooling the floor follows the cooling that was commanded.
    const bool owner = hybrid_reason::isRecoveryFloorOwner(tick.previousReason);
    const bool escapeRecovery = hybrid_reason::isEscapeRecovery(tick.previousReason);
    // At full load only the ramp and the probe refresh the floor. Ticks already resting on the
    // re-entry floor must not, as copying their targets back would undo the last decay and the
    // floor would never come down. Below full load each recovery text refreshes it, under the
    // quiet cap.
    if ((owner && fullLoad) || (escapeRecovery && !fullLoad)) {
        const std::vector<double> previous(
            tick.previousTargets.begin(),
            tick.previousTargets.begin() +
                static_cast<std::ptrdiff_t>(std::min(n, tick.previousTargets.size())));
        seedFrom(previous, !fullLoad);
    }

    // 3. A probe needs its load.
    if (state.postRecoveryProbeActive && !tick.probeLoad) {
        clearPostRecoveryProbeState(state, true);
    }

    // 4. Only a managed episode, or earlier aborts, arm a probe.
    out.armed =
        state.postRecoveryProbeActive || escapeRecovery || state.postRecoveryProbeAbortCount >= 1;

    // 5. Start after 12 eligible ticks in a row.
    if (!state.postRecoveryProbeActive) {
        // The ticks must be consecutive: lost load, a strict throttle, unrecovered clocks or a
        // slope above 0.02 puts the count back to zero.
        if (tick.probeLoad && !tick.strict && tick.clockRecovered &&
            tick.tempSlopeCps <= kProbeStartMaxSlopeCps && out.armed) {
            state.recoveredHighLoadStreak += 1;
        } else {
            state.recoveredHighLoadStreak = 0;
        }
        if (state.recoveredHighLoadStreak >= kProbeStartTicks) {
            state.postRecoveryProbeActive = true;
            state.postRecoveryProbeAbortCount = 0;
            state.postRecoveryProbeHoldUntil.reset();
            state.postRecoveryProbeAbortRiskStreak = 0;
            // Counting from the start delays the first step down by at least a second.
            state.postRecoveryProbeLastStepAt = now;
            std::vector<double> floor(n);
            for (std::size_t i = 0; i < n; ++i) {
                // With a fan running at 4000 and a policy target of 2500 the probe starts at 3700;
                // with a target of 3900 it starts there. The system's floor can raise the start
                // further.
                const double start = clampToFan(
                    std::max(target(i), fans[i].currentRPM - kProbeStartMaxDropRPM), fans[i]);
                floor[i] = std::max(start, sys(i));
            }
            state.postRecoveryProbeFloorTargets = floor;
            state.recoveredHighLoadStreak = 0;
            seedFrom(floor, false);
            out.probeStarted = true;
        }
    }

    // 6. A held probe lets the throttle counts start over.
    bool heldNow = false;
    if (state.postRecoveryProbeActive) {
        heldNow = hybridProbeHoldIsActive(state, now);
        if (heldNow) {
            // Zeroing the count throughout the hold keeps throttle ticks from that time from
            // triggering an abort the moment the hold ends.
            state.strictThrottleStreak = 0;
            state.postRecoveryProbeAbortRiskStreak = 0;
        }
    }

    // 7. The recovery event and its thermal band.
    bool hotReentryActive =
        fullLoad && !state.postRecoveryProbeActive && hybridHotReentryFloorIsActive(state, now);
    // The current sample is recorded as a possible low point before the band is judged. It is a
    // lambda because a rebound in the next step changes the state and requires a second look.
    const auto evaluateBand = [&] {
        const bool eventActive = state.postRecoveryProbeActive || hotReentryActive ||
                                 anyAboveZero(state.hotReentryFloorTargets) || escapeRecovery;
        noteHybridRecoveryCoolestTemp(state, sample, eventActive);
        return hybridRecoveryThermalBandState(state, sample, tick.probeLoad, tick.clockRecovered,
                                              tick.strict, tick.tempTrendCps, eventActive);
    };
    RecoveryThermalBand band = evaluateBand();

    // 8. Back near the episode's peak a probe rebounds into the re-entry floor.
    if (state.postRecoveryProbeActive && !heldNow && band.guardActive) {
        // The probe's last floor becomes the re-entry floor before the probe is cleared, so at
        // full load the fans are covered without a gap in the same tick.
        const std::vector<double> floor = state.postRecoveryProbeFloorTargets;
        seedFrom(floor, false);
        clearPostRecoveryProbeState(state, true);
        hotReentryActive = fullLoad && hybridHotReentryFloorIsActive(state, now);
        band = evaluateBand();
    }

    // 9.
    out.coolingSettled = tick.probeLoad && tick.clockRecovered && !tick.strict &&
                         tick.tempTrendCps <= kSettledTrendCps && !band.guardActive;

    // 10. Upkeep: loaded and unsettled keeps the floor alive; otherwise it lapses.
    if (anyAboveZero(state.hotReentryFloorTargets)) {
        // Under unsettled full load the expiry is pushed out again on each tick. Once the load
        // drops or cooling settles, what is left of the 60 seconds runs down, and the floor is
        // cleared with its evidence.
        if (fullLoad && !out.coolingSettled) {
            state.hotReentryFloorExpiresAt = now + Seconds(kFloorLifetimeS);
        } else if (!state.hotReentryFloorExpiresAt || !(now < *state.hotReentryFloorExpiresAt)) {
            clearHybridHotReentryFloorState(state);
            hotReentryActive = false;
        }
    }

    // 11. Climbing back toward the peak bumps the floor, at most 60 RPM a second.
    if (hotReentryActive && band.bumpActive && hybridRecoveryThermalBandStepReady(state, now)) {
        std::vector<double>& floor = state.hotReentryFloorTargets;
        for (std::size_t i = 0; i < n && i < floor.size(); ++i) {
            const double cap = state.hotReentrySeededFromLowLoad
                                   ? quietCapRPM(fans[i], tick.quietFanCapRatio)
                                   : fans[i].maxRPM;
            const auto limit = [&](double v) { return std::min(std::max(v, fans[i].minRPM), cap); };
            const double c = limit(tick.decisionTargets[i]);
            const double s = std::min(sys(i), cap);
            // The highest of the policy's target, the system's floor and the old floor plus 60
            // wins. A floor of 3000 becomes 3060, or 3200 if the policy already asks for that,
            // within the cap.
            floor[i] = limit(std::max({c, s, limit(floor[i]) + kBandBumpRPM}));
        }
        state.recoveryBandLastStepAt = now;
        state.hotReentryFloorExpiresAt = now + Seconds(kFloorLifetimeS);
    }

    // 12. The probe's own step.
    if (state.postRecoveryProbeActive) {
        std::vector<double>& floor = state.postRecoveryProbeFloorTargets;
        if (heldNow) {
            out.probeHeld = true;
        } else {
            // Strict ticks are left out because they have their own counter, tested just below;
            // this streak catches heating that has not yet led to a throttle.
            const bool risky = tick.tempSlopeCps > kProbeAbortSlopeCps && !tick.strict &&
                               tick.policyRisk >= kProbeAbortRisk;
            state.postRecoveryProbeAbortRiskStreak =
                risky ? state.postRecoveryProbeAbortRiskStreak + 1 : 0;
            const bool riskOK = state.postRecoveryProbeAbortRiskStreak < kProbeAbortRiskTicks;
            // One strict tick or one risky tick is tolerated, the second in a row of either kind
            // aborts the probe.
            if (state.strictThrottleStreak <= 1 && riskOK) {
                const bool stepDue =
                    state.postRecoveryProbeLastStepAt &&
                    (now - *state.postRecoveryProbeLastStepAt).count() >= kProbeStepIntervalS;
                if (!band.guardActive && stepDue) {
                    for (std::size_t i = 0; i < n && i < floor.size(); ++i) {
                        const double base = clampToFan(std::max(target(i), sys(i)), fans[i]);
                        // The floor drops 120 RPM per step but stops at what the policy or the
                        // system asks for: 3700 becomes 3580, while 2560 with a base of 2500 ends
                        // at 2500.
                        floor[i] = clampToFan(
                            std::max(base, clampToFan(floor[i], fans[i]) - kProbeStepRPM), fans[i]);
                    }
                    state.postRecoveryProbeLastStepAt = now;
                }
            } else {
                // The probe went too far: back off, and give up on the second
                // abort soon after a hold.
                const bool recentHold =
                    state.postRecoveryProbeHoldUntil &&
                    (now - *state.postRecoveryProbeHoldUntil).count() <= kAbortHistorySeconds;
                state.postRecoveryProbeAbortCount =
                    recentHold ? state.postRecoveryProbeAbortCount + 1 : 1;
                state.postRecoveryProbeAbortRiskStreak = 0;
                state.recoveredHighLoadStreak = 0;
                if (state.postRecoveryProbeAbortCount >= kProbeGiveUpAborts) {
                    const std::vector<double> last = floor;
                    // Giving up keeps the last probe floor as the re-entry floor, with the fan's
                    // full range as its limit, and the caller answers probeAborted with the escape
                    // ramp.
                    seedFrom(last, false);
                    clearPostRecoveryProbeState(state, true);
                    out.probeAborted = true;
                } else {
                    for (std::size_t i = 0; i < n && i < floor.size(); ++i) {
                        // A first abort takes back two steps, so 3580 becomes 3820, or more if the
                        // policy or the system asks for it. The probe stays active and waits out
                        // its hold.
                        floor[i] = clampToFan(
                            std::max({target(i), sys(i),
                                      clampToFan(floor[i], fans[i]) + kProbeAbortRiseRPM}),
                            fans[i]);
                    }
                    state.postRecoveryProbeLastStepAt = now;
                    state.postRecoveryProbeHoldUntil = now + Seconds(kProbeHoldSeconds);
                    state.strictThrottleStreak = 0;
                    out.probeHeld = true;
                }
            }
        }
        // The re-entry floor mirrors a running probe on each tick, so however the probe ends, a
        // current floor with a fresh lifetime is already stored.
        if (state.postRecoveryProbeActive) {
            const std::vector<double> current = state.postRecoveryProbeFloorTargets;
            seedFrom(current, false);
        }
    }

    out.probeActive = state.postRecoveryProbeActive;
    // This is still false on the tick a probe is given up. The escape ramp drives the fans then,
    // and the floor just seeded can take over from the next tick under full load.
    out.hotReentryActive = hotReentryActive;
    return out;
}

// Lowers each fan's floor by one step within the cap it was seeded with. When no fan is left above
// its minimum the floor no longer does anything, so it is cleared along with the episode's
// evidence.
void decayHybridHotReentryFloor(HybridAuthorityState& state, const std::vector<FanLimits>& fans,
                                double quietFanCapRatio) {
    std::vector<double>& floor = state.hotReentryFloorTargets;
    bool anyAboveMinimum = false;
    for (std::size_t i = 0; i < fans.size() && i < floor.size(); ++i) {
        const double cap = state.hotReentrySeededFromLowLoad
                               ? quietCapRPM(fans[i], quietFanCapRatio)
                               : fans[i].maxRPM;
        const auto limit = [&](double v) { return std::min(std::max(v, fans[i].minRPM), cap); };
        floor[i] = limit(limit(floor[i]) - Defaults::throttleEscapeRecoveryFloorDecayRPMPerTick);
        anyAboveMinimum = anyAboveMinimum || floor[i] > fans[i].minRPM + kAboveMinimumRPM;
    }
    if (!anyAboveMinimum) {
        clearHybridHotReentryFloorState(state);
    }
}

}  // namespace ordax
