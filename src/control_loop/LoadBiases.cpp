/*
 * Scores pairs of telemetry samples for load patterns and folds the scores into the slow biases of
 * a LoadBiasState. The scoring functions keep no state; they mostly multiply factors held to 0..1,
 * so one factor at zero silences the result. The two update functions own the state: they fade the
 * old values by the elapsed time, then lift them to the fresh score or, for the thermal debt, move
 * them part of the way toward it. The burst boost and the three session biases keep separate
 * timestamps, so one update can run without disturbing the decay of the other.
 */
#include "control_loop/LoadBiases.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "policy/ClockThrottleSignals.hpp"
#include "policy/ControlPolicyMath.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"

namespace ordax {

namespace {

// Also the smallest divisor for the ramp rates: two samples with equal or reversed timestamps
// count as 0.05 s apart, so riseRate is not asked to divide by zero.
constexpr double kMinimumDecaySeconds = 0.05;
constexpr double kBurstCPULoadStartPct = 25.0;
constexpr double kBurstCPULoadFullPct = 70.0;
// The tail-settling signal: a low-clock GPU is settling, and the margin that
// a drop must leave below the boundary to count fully.
constexpr double kTailSettlingLowClockTerm = 0.7;
constexpr double kTailSettlingHeadroomOffsetC = 5.5;
constexpr double kTailSettlingHeadroomSpanC = 12.0;
constexpr double kTailSettlingMaxSlopeCps = 0.18;
constexpr double kTailSettlingCalmSlopeCps = 0.05;
constexpr double kTailSettlingEvidenceBias = 0.2;
constexpr double kTailSettlingUtilEvidencePct = 12.0;
constexpr double kThermalDebtTailCutoff = 0.25;
constexpr double kThermalDebtDroopSpan = 0.12;
constexpr double kThermalDebtMinDroopFactor = 0.25;

// A rise per second, a fall counting as none.
double riseRate(double now, double before, double seconds) {
    return std::max(now - before, 0.0) / seconds;
}

// A stored weight below zero counts as 0, since a negative one could cancel other terms or shrink
// the divisor of the weighted mean. The fallback serves both when there are no parameters and when
// the lookup finds nothing.
double weight(const std::optional<AdaptiveControllerParameters>& parameters, std::string_view key,
              double fallback) {
    if (!parameters) {
        return fallback;
    }
    if (const auto stored = policy_math::lookup(parameters->riskFeatureWeights, key)) {
        return std::max(*stored, 0.0);
    }
    return fallback;
}

}  // namespace

double decaySeconds(Date now, const std::optional<Date>& last) {
    if (!last) {
        return kMinimumDecaySeconds;
    }
    const double seconds = (now - *last).count();
    // An undefined difference fails this comparison and so falls to the minimum as well; std::max
    // with the difference as its first argument would hand the NaN back.
    return seconds >= kMinimumDecaySeconds ? seconds : kMinimumDecaySeconds;
}

bool isHighClockBurstSignal(const TelemetrySample& sample, ControlMode activeMode,
                            const LearnedModel& model) {
    if (activeMode == ControlMode::systemAuto) {
        return false;
    }
    const double ratio = Defaults::burstTriggerClockRatio;
    // The reference rises with the present clock, so a clock above the learnt baseline is compared
    // with itself and not with an outdated lower figure: baseline 4000 and present 4200 give a
    // reference of 4200.
    const double cpuReference = std::max(model.baselinePFreqMHz, sample.pFreqMHz);
    const bool cpu = sample.pFreqMHz > 0 && sample.cpuUtilPct > kBurstCPULoadStartPct &&
                     cpuReference > 0 && sample.pFreqMHz >= ratio * cpuReference;
    if (cpu) {
        return true;
    }
    if (!(sample.gpuFreqMHz > 0 && sample.gpuUtilPct > Defaults::burstLoadStartUtilPct)) {
        return false;
    }
    // A reported maximum settles the GPU question alone. Without one, the learnt baseline takes
    // its place, raised to the present clock in the same way as for the CPU.
    if (sample.gpuMaxFreqMHz > 0) {
        return sample.gpuFreqMHz >= ratio * sample.gpuMaxFreqMHz;
    }
    const double gpuReference = std::max(model.baselineGPUFreqMHz, sample.gpuFreqMHz);
    return gpuReference > 0 && sample.gpuFreqMHz >= ratio * gpuReference;
}

double instantaneousBurstSignal(const MachineView& inputs, const TelemetrySample& sample,
                                const std::optional<TelemetrySample>& previousSample,
                                double tempSlopeCps, ControlMode activeMode,
                                double thermalOnsetFloorC) {
    if (!previousSample) {
        return 0;
    }
    const TelemetrySample& previous = *previousSample;
    // The higher of the two samples sets the load, so a burst still counts when utilisation dips
    // for one sample. The falling test below then decides whether such a dip ends it.
    const double cpuMax = std::max(sample.cpuUtilPct, previous.cpuUtilPct);
    const double gpuMax = std::max(sample.gpuUtilPct, previous.gpuUtilPct);
    // Linear between the two bounds: a CPU peak of 47.5 % gives (47.5 - 25) / 45 = 0.5, and 70 %
    // or more gives 1.
    const double cpuLoad =
        clamp01((cpuMax - kBurstCPULoadStartPct) / (kBurstCPULoadFullPct - kBurstCPULoadStartPct));
    const double gpuLoad =
        clamp01((gpuMax - Defaults::burstLoadStartUtilPct) /
                (Defaults::burstLoadFullUtilPct - Defaults::burstLoadStartUtilPct));
    const double load = std::max(cpuLoad, gpuLoad);
    if (!(load > 0)) {
        return 0;
    }
    // A load on its way down is no burst, unless the temperature still climbs.
    const bool falling =
        peakUtilPct(sample) < peakUtilPct(previous) || sample.totalPowerW < previous.totalPowerW;
    // Either a lower peak utilisation or a lower total power counts as falling, so a small power
    // dip is enough to end the signal while the temperature is flat.
    if (falling && tempSlopeCps <= 0.05) {
        return 0;
    }

    const double dt = decaySeconds(sample.timestamp, previous.timestamp);
    const double pClockRate = riseRate(sample.pFreqMHz, previous.pFreqMHz, dt);
    const double gpuClockRate = riseRate(sample.gpuFreqMHz, previous.gpuFreqMHz, dt);
    const double cpuUtilRate = riseRate(sample.cpuUtilPct, previous.cpuUtilPct, dt);
    const double gpuUtilRate = riseRate(sample.gpuUtilPct, previous.gpuUtilPct, dt);
    const double powerRate = riseRate(sample.totalPowerW, previous.totalPowerW, dt);

    // A rise of 8 % of the baseline clock per second scores fully, 320 MHz/s for a baseline of
    // 4000. The 50 MHz/s floor keeps the divisor above zero when no baseline is learnt.
    const double pClockScale = std::max(0.08 * inputs.model.baselinePFreqMHz, 50.0);
    double gpuClockScale = 0;
    double utilScale = 0;
    double powerScale = 0;
    double slopeScale = 0;
    if (inputs.normalizers) {
        gpuClockScale = std::max(inputs.normalizers->gpuFreqRampScale, 1.0);
        // Dividing by dt cancels the dt inside the rate, so the term becomes the plain rise over
        // the scale: 30 points against a scale of 40 give 0.75 however far apart the samples are,
        // as long as the floor of 1 is not reached.
        utilScale = std::max(inputs.normalizers->utilScale / dt, 1.0);
        powerScale = std::max(inputs.normalizers->powerRampScale, 1.0);
        slopeScale = inputs.normalizers->tempSlopeScale;
    } else {
        // Without learnt scales each term is measured against itself.
        gpuClockScale = std::max(gpuClockRate, 1.0);
        // Here the rise is measured against the peak load: 20 % to 80 % gives 60 / 80 = 0.75. The
        // GPU clock, power and slope terms are cruder, as each reaches 1 once its own rate passes
        // the small floor.
        utilScale = std::max(std::max(cpuMax, gpuMax) / dt, 1.0);
        powerScale = std::max(powerRate, 1.0);
        slopeScale = tempSlopeCps;
    }

    const double highClock = isHighClockBurstSignal(sample, activeMode, inputs.model) ? 1.0 : 0.0;
    // Each clock ramp is weighted by the load of its own processor, so a clock that jumps on an
    // idle CPU or GPU adds nothing.
    const double frequency = std::max(cpuLoad * clamp01(pClockRate / pClockScale),
                                      gpuLoad * clamp01(gpuClockRate / gpuClockScale));
    const double utilization = std::max(cpuLoad * clamp01(cpuUtilRate / utilScale),
                                        gpuLoad * clamp01(gpuUtilRate / utilScale));
    const double power = clamp01(powerRate / powerScale);
    const double slope =
        tempSlopeCps < 0 ? 0.0 : clamp01(tempSlopeCps / std::max(slopeScale, 0.01));

    double readiness = 0;
    // Readiness climbs from 0 at one band below the onset floor to 1 at the floor itself. Without
    // a positive floor it stays 0 and so does the whole signal, whatever the ramps say.
    if (thermalOnsetFloorC > 0) {
        const double band = Defaults::burstThermalReadinessBandC;
        readiness = clamp01((sample.socTempC - (thermalOnsetFloorC - band)) / band);
    }

    const auto& parameters = inputs.controllerParameters;
    const double highClockWeight = weight(parameters, "burstHighClockWeight", 2.0);
    const double freqWeight = weight(parameters, "burstFreqWeight", 1.0);
    const double utilWeight = weight(parameters, "burstUtilWeight", 1.0);
    const double powerWeight = weight(parameters, "burstPowerWeight", 1.0);
    const double slopeWeight = weight(parameters, "burstSlopeWeight", 1.0);
    const double weights = highClockWeight + freqWeight + utilWeight + powerWeight + slopeWeight;
    // With the fallback weights, which sum to 6, a high clock alone gives 2 / 6 = 0.33. The 0.001
    // floor makes the mean 0, not undefined, when all weights are zero.
    const double mean =
        clamp01((highClock * highClockWeight + frequency * freqWeight + utilization * utilWeight +
                 power * powerWeight + slope * slopeWeight) /
                std::max(weights, 0.001));
    return load * readiness * mean;
}

BurstUpdate updateBurstRiskBoost(LoadBiasState& state, const MachineView& inputs,
                                 const TelemetrySample& sample,
                                 const std::optional<TelemetrySample>& previousSample,
                                 double tempSlopeCps, ControlMode signalMode,
                                 double activationThreshold, double thermalOnsetFloorC) {
    // The elapsed time must be taken before the timestamp is overwritten on the next line, or each
    // decay would shrink to the minimum step.
    const double dt = decaySeconds(sample.timestamp, state.lastBurstUpdateAt);
    state.lastBurstUpdateAt = sample.timestamp;
    state.burstRiskBoost =
        std::max(state.burstRiskBoost * std::exp(-dt / Defaults::burstBoostDecayTauSeconds), 0.0);
    const double signal = instantaneousBurstSignal(inputs, sample, previousSample, tempSlopeCps,
                                                   signalMode, thermalOnsetFloorC);
    // The boost jumps up to a stronger signal at once but comes down only by decay. A signal of
    // 0.6 is held as 0.3, and with no further signal about 0.11 is left after 6 s.
    state.burstRiskBoost =
        std::min(std::max(state.burstRiskBoost, signal), Defaults::burstBoostMax);

    // Clearing waits for the boost to fall well below the activation level, so
    // a boost hovering at it does not flap.
    const double t = activationThreshold;
    BurstTransition transition = BurstTransition::none;
    // With a threshold of 0.2 the boost activates at 0.2 and clears at 0.2 × 0.2 = 0.04. The
    // active flag makes each crossing report once; ticks in between return none.
    if (state.burstRiskBoost >= t && !state.burstBoostActive) {
        state.burstBoostActive = true;
        transition = BurstTransition::activated;
    } else if (state.burstBoostActive && state.burstRiskBoost <= t * clamp01(t)) {
        state.burstBoostActive = false;
        transition = BurstTransition::cleared;
    }
    return BurstUpdate{state.burstRiskBoost, transition};
}

std::string burstTransitionText(BurstTransition transition, ControlMode mode) {
    switch (transition) {
        case BurstTransition::activated:
            return "Burst pre-cooling activated (" + std::string(displayName(mode)) + " mode)";
        case BurstTransition::cleared:
            return "Burst pre-cooling cleared";
        case BurstTransition::none:
            break;
    }
    return {};
}

double instantTailSettlingSignal(const MachineView& inputs, const TelemetrySample& sample,
                                 const std::optional<TelemetrySample>& previousSample,
                                 double tempSlopeCps, double stickyBias) {
    if (!previousSample) {
        return 0;
    }
    const LowLoadThresholds low = inputs.lowLoadThresholds();
    const double headroomW = Defaults::stickyTailSettlingPowerRestartHeadroomW;
    const double util = peakUtilPct(sample);
    const double previousUtil = peakUtilPct(*previousSample);
    const double power = sample.totalPowerW;
    const double previousPower = previousSample->totalPowerW;

    // Power at or below the bound is enough by itself. Within the headroom above it, utilisation
    // must be low too.
    const bool lowNow =
        power <= low.powerW || (power <= low.powerW + headroomW && util <= low.utilPct);
    // The previous sample proves a drop for one tick only. After that the held bias has to carry
    // the evidence, or the signal would vanish on the second quiet sample.
    const bool dropEvidence = previousPower > low.powerW + headroomW ||
                              previousUtil > low.utilPct + kTailSettlingUtilEvidencePct ||
                              stickyBias > kTailSettlingEvidenceBias;
    if (!lowNow || !dropEvidence) {
        return 0;
    }
    const double powerDrop =
        clamp01(std::max(previousPower - power, 0.0) /
                std::max(0.35 * low.powerW, Defaults::stickyTailSettlingPowerDropW));
    const double utilDrop =
        clamp01(std::max(previousUtil - util, 0.0) / Defaults::stickyTailSettlingUtilDropPct);
    // A GPU clock of 0 counts as no reading, not as a low clock. The fixed 0.7 keeps the signal
    // going after the drops in power and load have passed.
    const double lowClock =
        sample.gpuFreqMHz > 0 && sample.gpuFreqMHz <= Defaults::stickyTailSettlingMinClockMHz
            ? kTailSettlingLowClockTerm
            : 0.0;
    const double settle = std::max(std::max(powerDrop, utilDrop), lowClock);
    const double headroom =
        clamp01((inputs.boundaryP50TempC() - hotTempC(sample) - kTailSettlingHeadroomOffsetC) /
                kTailSettlingHeadroomSpanC);
    // A steady or falling temperature keeps the signal whole. Above 0.05 °C/s it is cut in
    // proportion to the slope: 0.09 leaves half, and 0.18 or more leaves nothing.
    const double slope = tempSlopeCps <= kTailSettlingCalmSlopeCps
                             ? 1.0
                             : clamp01(1 - tempSlopeCps / kTailSettlingMaxSlopeCps);
    // Headroom scales only part of the result, so settling still counts near the boundary. At 11.5
    // °C below it headroom is 0.5 and the factor 0.55 × 0.5 + 0.45 = 0.725.
    return clamp01(slope * settle * (0.55 * headroom + 0.45));
}

double instantThermalDebtTarget(const MachineView& inputs, const TelemetrySample& sample,
                                double tempSlopeCps, const ThermalDebtThrottle& throttle,
                                double tailSettlingBias, bool systemConstraintActive) {
    // A target of 0 does not wipe the debt; it makes the caller's boost decay. A machine that is
    // settling or already throttled thus stops building debt.
    if (tailSettlingBias >= kThermalDebtTailCutoff || throttle.cpuThrottled ||
        throttle.gpuThrottled) {
        return 0;
    }
    const double quiet = inputs.quiescentPowerW();
    double powerFloor = quiet + Defaults::sessionThermalDebtLoadHeadroomW;
    double powerScale = sample.totalPowerW;
    if (inputs.normalizers) {
        // With a learnt scale of 100 W the floor is at least 72 W and the divisor 15 W, so from a
        // 72 W floor 79.5 W scores 0.5 and 87 W scores fully.
        powerFloor = std::max(powerFloor, 0.72 * inputs.normalizers->powerScale);
        powerScale = inputs.normalizers->powerScale;
    }
    const double powerFactor =
        clamp01((sample.totalPowerW - powerFloor) / std::max(0.15 * powerScale, 12.0));
    const double utilFactor =
        clamp01((peakUtilPct(sample) - Defaults::sessionThermalDebtUtilFloorPct) / 12.0);
    const double load = std::max(powerFactor, utilFactor);
    if (!(load > 0)) {
        return 0;
    }

    // 1 at the boundary and 0 a full window below it; beyond either end the clamp holds it.
    const double proximity = 1 - (inputs.boundaryP50TempC() - hotTempC(sample)) /
                                     Defaults::sessionThermalDebtBoundaryWindowC;
    double thermal = clamp01(proximity);
    if (systemConstraintActive) {
        // A constraint gives the thermal factor a lower limit, so debt can build under load even
        // when the temperatures are far from the boundary.
        thermal = std::max(thermal, std::max(sample.systemConstraintSeverity(),
                                             Defaults::publicConstraintThermalDebtFloor));
    }
    if (!(thermal > 0)) {
        return 0;
    }

    const double slopeScale = inputs.normalizers
                                  ? std::max(inputs.normalizers->tempSlopeScale, 0.02)
                                  : std::max(tempSlopeCps, 0.03);
    const double gate = Defaults::sessionThermalDebtMinPersistenceGate;
    // A flat or falling temperature still passes the gate value, since a machine held hot at a
    // steady level should keep some debt. A rise matching the slope scale counts fully.
    const double persistence =
        tempSlopeCps < 0 ? gate : std::clamp(tempSlopeCps / slopeScale, gate, 1.0);

    // Including the present clock keeps the reference from lying below it, so a GPU running above
    // its reported maximum shows no drop.
    const double gpuReference = std::max(
        {throttle.gpuReferenceMaxMHz.value_or(0.0), sample.gpuMaxFreqMHz, sample.gpuFreqMHz});
    double gpuDrop = 0;
    if (gpuReference > 0) {
        gpuDrop = gpuReference - sample.gpuFreqMHz;
        if (gpuReference >= 1) {
            gpuDrop /= gpuReference;
        }
        gpuDrop = std::max(gpuDrop, 0.0);
    }
    const double baseline = inputs.model.baselinePFreqMHz;
    // The drop becomes a fraction of the baseline: 4000 down to 3600 gives 0.1. With no baseline
    // the difference is zero or negative and ends as no drop.
    double cpuDrop = baseline - sample.pFreqMHz;
    if (baseline >= 1) {
        cpuDrop /= baseline;
    }
    cpuDrop = std::max(cpuDrop, 0.0);
    const double droop =
        DroopSignal::weightedAlignedDroop(cpuDrop, gpuDrop, sample.cpuUtilPct, sample.gpuUtilPct);
    // Clocks already sagging mean the machine is throttling: debt is not the story then.
    const double droopFactor = 1 - droop / kThermalDebtDroopSpan;
    // A droop of 0.06 halves the target. From 0.09 on the factor is no more than 0.25 and the
    // target falls to 0.
    if (!(droopFactor > kThermalDebtMinDroopFactor)) {
        return 0;
    }
    const double target = load * Defaults::sessionThermalDebtMaxBoost * thermal * persistence *
                          std::min(droopFactor, 1.0);
    // The finite check comes first because std::clamp would let a NaN through into the stored
    // boost.
    return std::clamp(std::isfinite(target) ? target : 0.0, 0.0,
                      Defaults::sessionThermalDebtMaxBoost);
}

double instantGrantDeficitRecoveryHoldSignal(const TelemetrySample& sample) {
    if (!sample.experimentalProbes) {
        return 0;
    }
    const ExperimentalTelemetryProbes& probes = *sample.experimentalProbes;
    if (probes.gpuBoostRequestedAvgLevel < Defaults::gpuGrantDeficitRequestedStateFloor ||
        !(sample.gpuUtilPct > Defaults::burstLoadStartUtilPct)) {
        return 0;
    }
    const double gpuLoad =
        sample.gpuUtilPct >= Defaults::burstLoadFullUtilPct
            ? 1.0
            : (sample.gpuUtilPct - Defaults::burstLoadStartUtilPct) /
                  (Defaults::burstLoadFullUtilPct - Defaults::burstLoadStartUtilPct);
    const double activation = Defaults::gpuGrantDeficitHoldActivationLevel;
    const double deficit = clamp01((std::max(probes.gpuGrantDeficitLevel, 0.0) - activation) /
                                   (Defaults::gpuGrantDeficitHoldFullScaleLevel - activation));
    // The thermal-management term cannot raise the hold alone: without a deficit above the
    // activation level the result is 0. With one, it lifts a small deficit to at most 0.35.
    if (!(deficit > 0)) {
        return 0;
    }
    const double thermalManagement =
        0.35 *
        clamp01((probes.gpuCLTMConstrainedPct - Defaults::gpuGrantDeficitHoldCLTMFloorPct) / 40.0);
    return std::min(gpuLoad * std::max(deficit, thermalManagement), 1.0);
}

SessionLoadBiases updateSessionLoadBiases(LoadBiasState& state, const MachineView& inputs,
                                          const TelemetrySample& sample,
                                          const std::optional<TelemetrySample>& previousSample,
                                          double tempSlopeCps, const ThermalDebtThrottle& throttle,
                                          bool systemConstraintActive,
                                          std::optional<double> stickyTailBias) {
    // The negative elapsed time, shared by all three decays; exp(k / tau) is the share of a bias
    // that survives this tick.
    const double k = -decaySeconds(sample.timestamp, state.lastLoadBiasUpdateAt);
    state.lastLoadBiasUpdateAt = sample.timestamp;

    state.tailSettlingBias = std::max(
        state.tailSettlingBias * std::exp(k / Defaults::stickyTailSettlingDecayTauSeconds), 0.0);
    // By default the signal reads the bias just decayed, so a bias still above 0.2 serves as its
    // own evidence. A caller that passes stickyTailBias replaces that evidence, not the stored
    // bias.
    state.tailSettlingBias =
        std::max(state.tailSettlingBias,
                 instantTailSettlingSignal(inputs, sample, previousSample, tempSlopeCps,
                                           stickyTailBias.value_or(state.tailSettlingBias)));

    state.grantDeficitReleaseHoldBias =
        std::max(state.grantDeficitReleaseHoldBias *
                     std::exp(k / Defaults::gpuGrantDeficitHoldDecayTauSeconds),
                 0.0);
    state.grantDeficitReleaseHoldBias =
        std::max(state.grantDeficitReleaseHoldBias, instantGrantDeficitRecoveryHoldSignal(sample));

    // Must follow the tail-settling update, because a tail that starts on this tick has to stop
    // the debt on the same tick.
    const double target = instantThermalDebtTarget(inputs, sample, tempSlopeCps, throttle,
                                                   state.tailSettlingBias, systemConstraintActive);
    // The debt builds more slowly than it is paid off.
    const double tau = state.thermalDebtBoost < target
                           ? Defaults::sessionThermalDebtBuildTauSeconds
                           : Defaults::sessionThermalDebtDecayTauSeconds;
    // Covers the share 1 - exp(-dt / tau) of the gap to the target, about 63 % after one tau, so a
    // long gap between ticks approaches the target without overshooting it.
    const double next =
        state.thermalDebtBoost + (target - state.thermalDebtBoost) * (1 - std::exp(k / tau));
    state.thermalDebtBoost =
        std::clamp(std::isfinite(next) ? next : 0.0, 0.0, Defaults::sessionThermalDebtMaxBoost);
    return SessionLoadBiases{state.thermalDebtBoost, state.tailSettlingBias,
                             state.grantDeficitReleaseHoldBias};
}

}  // namespace ordax
