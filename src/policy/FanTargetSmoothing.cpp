/*
 * Smooths requested fan speeds against earlier ones in three steps: choosing the previous targets
 * to compare with, holding small changes, and limiting the rate of large ones. The steps pass
 * plain RPM lists along and keep no state between calls, so what one evaluation remembers of the
 * last comes in through the context and the arguments. Risk, droop and burst are condensed into
 * one pressure value, which narrows the dead band, speeds up the ramp and sets the quiet-mode
 * step. The forms that return a vector size the result and delegate to the forms that write into a
 * span, so both give the same numbers.
 */
#include "policy/FanTargetSmoothing.hpp"

#include <algorithm>
#include <cmath>

#include "policy/ControlPolicyMath.hpp"
#include "policy/PerFanBuffer.hpp"
#include "shared/Statistics.hpp"

namespace ordax::ControlPolicy {

namespace {

// How hard the moment pushes on the fans, from the risk against the warning
// threshold, the clock droop and a burst above its activation bar.
struct Pressure {
    double over = 0;       // risk above the threshold, 0..1 of the room above it
    double droopTerm = 0;  // droop, full at 0.12
    double burstTerm = 0;  // burst above its bar, 0..1 of the room above it
    double below = 0;      // risk below the threshold, 0..1 of the threshold

    // At most one of over and below is non-zero. With a threshold of 0.7, a risk of 0.85 gives
    // over = 0.15 / 0.3 = 0.5, and a risk of 0.35 gives below = 0.5. The 0.0001 floors keep the
    // divisions finite when a threshold or bar sits at the end of its range. The burst term is not
    // clamped here; the step and the ramp clamp the maximum they take it into.
    Pressure(double risk, double warningThreshold, double droopComponent, double burstComponent,
             double burstActivationRisk) {
        const double r = clamp01(risk);
        const double w = clamp01(warningThreshold);
        if (r > w) {
            over = (r - w) / std::max(1 - w, 0.0001);
        }
        droopTerm = clamp01(droopComponent / 0.12);
        if (burstActivationRisk < burstComponent) {
            burstTerm =
                (burstComponent - burstActivationRisk) / std::max(1 - burstActivationRisk, 0.0001);
        }
        if (r < w) {
            below = (w - r) / std::max(w, 0.0001);
        }
    }
};

// |requested[i] - previous[i]| over the pairs of the two lists.
void changesBetween(std::span<const double> requested, std::span<const double> previous,
                    PerFanBuffer& changes) {
    // The buffer's size bounds the loop, so callers size it to the shorter list to keep both reads
    // in range.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        changes[i] = std::abs(requested[i] - previous[i]);
    }
}

std::size_t shorter(std::span<const double> a, std::span<const double> b) {
    return std::min(a.size(), b.size());
}

// Starts from 80 RPM; pressure adds up to 120 and calm takes away up to 35. Pressure 0.5 gives
// 140, full pressure gives 200 cut to 180, and zero risk without droop or burst gives 45 raised to
// 60.
double stepFor(const Pressure& pressure) {
    const double p = clamp01(std::max({pressure.droopTerm, pressure.over, pressure.burstTerm}));
    return std::min(std::max(80 + 120 * p - 35 * pressure.below, 60.0), 180.0);
}

}  // namespace

std::vector<double> effectivePreviousRPM(const PolicyContext& context,
                                         const std::vector<double>& requested) {
    std::vector<double> result(requested.size());
    effectivePreviousRPM(context, requested, result);
    return result;
}

std::size_t effectivePreviousRPM(const PolicyContext& context, std::span<const double> requested,
                                 std::span<double> out) {
    const std::size_t count = requested.size();
    // Targets for a different number of fans cannot be paired by index, so they count as no
    // previous decision. Copying the request makes the later comparison see no change.
    if (!context.previousDecision || context.previousDecision->clampedRPM.size() != count) {
        std::copy(requested.begin(), requested.end(), out.begin());
        return count;
    }
    const std::vector<double>& previous = context.previousDecision->clampedRPM;
    // One observed anchor per fan: fans that do not match the previous targets
    // give nothing to pull them towards.
    if (!isQuietLike(context.mode) || context.fans.size() != count) {
        std::copy(previous.begin(), previous.end(), out.begin());
        return count;
    }
    PerFanBuffer anchors(count);
    observedFanAnchorRPM(context, anchors.values());
    for (std::size_t i = 0; i < count; ++i) {
        // The previous target is kept within 120 RPM below and 180 above the anchor. With an
        // anchor of 2000 and a request of 2300, a previous 2500 becomes 2180 and a previous 1700
        // becomes 1880. With a request of 2600, the 2500 stays.
        const double lower = std::max(anchors[i] - 120, 0.0);
        double value = std::max(previous[i], lower);
        // While the request still rises past the previous target, fans lagging
        // behind it are no reason to restart the climb lower.
        if (previous[i] >= requested[i]) {
            value = std::min(value, anchors[i] + 180);
        }
        out[i] = value;
    }
    return count;
}

std::vector<double> observedFanAnchorRPM(const PolicyContext& context) {
    std::vector<double> anchors(context.fans.size());
    observedFanAnchorRPM(context, anchors);
    return anchors;
}

void observedFanAnchorRPM(const PolicyContext& context, std::span<double> out) {
    const TelemetrySample& sample = context.sample;
    for (std::size_t i = 0; i < context.fans.size(); ++i) {
        const FanLimits& fan = context.fans[i];
        // The sample's lists may be shorter than the fan list; a fan without an entry there uses
        // its own reading alone. Where both exist the higher one counts.
        const double actual = i < sample.fanActualRPM.size()
                                  ? std::max(fan.currentRPM, sample.fanActualRPM[i])
                                  : fan.currentRPM;
        const double target = i < sample.fanTargetRPM.size()
                                  ? std::max(fan.targetRPM, sample.fanTargetRPM[i])
                                  : fan.targetRPM;
        // An actual speed of 1800 with a target of 2200 gives 2200, while 2400 with the same
        // target gives 2400. A target of 0 never replaces the actual speed.
        out[i] = actual <= target && target > 0 ? target : actual;
    }
}

std::vector<double> applyHysteresis(const std::vector<double>& requested,
                                    const std::vector<double>& previous, ControlMode mode,
                                    double burstComponent, double burstActivationRisk,
                                    const std::optional<HysteresisParams>& params, double risk,
                                    double warningThreshold, double droopComponent) {
    std::vector<double> result(shorter(requested, previous));
    applyHysteresis(requested, previous, mode, burstComponent, burstActivationRisk, params, risk,
                    warningThreshold, droopComponent, result);
    return result;
}

std::size_t applyHysteresis(std::span<const double> requested, std::span<const double> previous,
                            ControlMode mode, double burstComponent, double burstActivationRisk,
                            const std::optional<HysteresisParams>& params, double risk,
                            double warningThreshold, double droopComponent, std::span<double> out) {
    PerFanBuffer changes(shorter(requested, previous));
    changesBetween(requested, previous, changes);
    const bool quiet = isQuietLike(mode);

    double base = 0;
    double burstScale = 0;
    if (params) {
        base = quiet ? params->quietBandRPM : params->performanceBandRPM;
        burstScale = params->burstBandScale;
    } else {
        // Without learnt bands the spread of the changes becomes the burst scale. It is measured
        // in RPM and clamped to 1, so a spread of 1 RPM or more makes the burst band equal to the
        // base.
        base = statistics::finitePercentile(changes.values(), 0.5)
                   .value_or(statistics::mean(changes.values()));
        burstScale = clamp01(statistics::standardDeviation(changes.values()));
    }

    const Pressure pressure(risk, warningThreshold, droopComponent, burstComponent,
                            burstActivationRisk);
    // Burst is left out of the tightening because it selects a band of its own below.
    const double tighten = clamp01(std::max(pressure.droopTerm, pressure.over));
    const double widen = quiet ? pressure.below : 0;
    const double floor = quiet ? 50.0 : 18.0;
    // Full pressure cuts the base to 30%, and full calm in a quiet mode widens it to 175%. A base
    // of 100 with below at 0.5 and no droop gives 137.5 in a quiet mode; under full pressure it
    // gives 30, which a quiet mode raises to its floor of 50.
    const double band = std::max(base * (1 - 0.7 * tighten) * (1 + 0.75 * widen), floor);
    // The burst band skips the floor, so during a burst it can let through changes the normal band
    // would hold. It replaces the normal band only when it is narrower: base 100 and scale 0.2
    // give 20.
    const double burstBand = base * burstScale;
    const double effectiveBand =
        burstBand < band && burstComponent >= burstActivationRisk ? burstBand : band;

    // Each fan is judged alone. A change equal to the band passes, and a passing change takes the
    // whole request rather than the part beyond the band.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        out[i] = changes[i] < effectiveBand ? previous[i] : requested[i];
    }
    return changes.size();
}

std::vector<double> applyRamp(const std::vector<double>& requested,
                              const std::vector<double>& previous, ControlMode mode,
                              std::int64_t intervalMs, const std::optional<RampParams>& params,
                              const TelemetrySample& sample,
                              const std::optional<StartupTransitionParams>& startupTransitionParams,
                              std::optional<double> lowLoadRampDownMultiplier, double risk,
                              double previousRisk, double warningThreshold, double droopComponent,
                              double burstComponent, double burstActivationRisk) {
    std::vector<double> result(shorter(requested, previous));
    applyRamp(requested, previous, mode, intervalMs, params, sample, startupTransitionParams,
              lowLoadRampDownMultiplier, risk, previousRisk, warningThreshold, droopComponent,
              burstComponent, burstActivationRisk, result);
    return result;
}

std::size_t applyRamp(std::span<const double> requested, std::span<const double> previous,
                      ControlMode mode, std::int64_t intervalMs,
                      const std::optional<RampParams>& params, const TelemetrySample& sample,
                      const std::optional<StartupTransitionParams>& startupTransitionParams,
                      std::optional<double> lowLoadRampDownMultiplier, double risk,
                      double previousRisk, double warningThreshold, double droopComponent,
                      double burstComponent, double burstActivationRisk, std::span<double> out) {
    // The interval is at least 0.05 s, so a zero or negative one can neither divide by zero nor
    // reverse the movement.
    const double dt = std::max(static_cast<double>(intervalMs) / 1000, 0.05);
    const bool quiet = isQuietLike(mode);
    const std::size_t count = shorter(requested, previous);

    double up = 0;
    double down = 0;
    if (params) {
        up = quiet ? params->quietUpPerSecond : params->performanceUpPerSecond;
        down = quiet ? params->quietDownPerSecond : params->performanceDownPerSecond;
    } else {
        PerFanBuffer changes(count);
        changesBetween(requested, previous, changes);
        // Dividing by dt here and multiplying by it in the loop cancel out, so before low-load
        // slowing and quiet caps a fan whose change is at or below the percentile reaches its
        // request in one evaluation.
        const double observedRate = statistics::finitePercentile(changes.values(), 0.75)
                                        .value_or(statistics::mean(changes.values())) /
                                    dt;
        up = observedRate;
        down = observedRate;
    }
    // A multiplier below 1 counts as 1, so it cannot speed up the descent; without a multiplier
    // the rate is halved.
    if (isLowLoad(sample, startupTransitionParams)) {
        // A machine at rest has no reason to hurry its fans down: the slower
        // descent keeps the tail of a load from sounding like a new one.
        down /= lowLoadRampDownMultiplier ? std::max(*lowLoadRampDownMultiplier, 1.0) : 2.0;
    }

    const Pressure pressure(risk, warningThreshold, droopComponent, burstComponent,
                            burstActivationRisk);
    const double r = clamp01(risk);
    const double w = clamp01(warningThreshold);
    const double pushed =
        clamp01(std::max({pressure.over, pressure.droopTerm, pressure.burstTerm}));
    // Measures how far risk climbed beyond both the threshold and its previous value. Steady risk
    // gives 0, which leaves the boost at 35% of the pressure. Threshold 0.7, previous risk 0.7 and
    // risk 0.85 give 0.5, and with pressure 0.5 a boost of 0.3375.
    const double rise = clamp01((r - std::max(w, clamp01(previousRisk))) / std::max(1 - w, 0.0001));
    const double boost = clamp01(pushed * (0.35 + 0.65 * rise));
    const double step = stepFor(pressure);
    // Quiet fans may fall only 40% as far as they may climb in one evaluation: a step of 80 allows
    // a fall of 32.
    const double fall = std::min(std::max(0.4 * step, 18.0), 90.0);

    for (std::size_t i = 0; i < count; ++i) {
        const double req = requested[i];
        const double prev = previous[i];
        double next = 0;
        if (prev < req) {
            // Boost blends the normal rate with the rate that would arrive within this interval.
            // From 2000 to 2600 in 1 s, with up at 200 and boost 0.3375, the rate is 335 and the
            // fan reaches 2335. The outer maximum stops the blend from slowing a fan that is
            // nearly there.
            const double rate = std::max(up + boost * ((req - prev) / dt - up), up);
            next = std::min(prev + rate * dt, req);
            if (quiet) {
                next = std::min(next, prev + step);
            }
        } else {
            // Descending stops at the request, and equal targets pass through unchanged. From 2000
            // towards 1500 at 300 per second, 1 s gives 1700, but a quiet fall of 32 holds it at
            // 1968.
            next = std::max(prev - dt * down, req);
            if (quiet) {
                next = std::max(next, prev - fall);
            }
        }
        out[i] = next;
    }
    return count;
}

// Shares its formula with the ramp, so the same inputs give the cap the ramp applies.
double quietStepClampRPM(double risk, double warningThreshold, double droopComponent,
                         double burstComponent, double burstActivationRisk) {
    return stepFor(
        Pressure(risk, warningThreshold, droopComponent, burstComponent, burstActivationRisk));
}

bool isLowLoad(const TelemetrySample& sample,
               const std::optional<StartupTransitionParams>& startupTransitionParams) {
    if (!startupTransitionParams) {
        return false;
    }
    // Negative bounds become 0, and since the comparisons are strict, a power bound of 0 rules out
    // low load for any non-negative power.
    const double powerBound = std::max(startupTransitionParams->lowLoadPowerW, 0.0);
    const double utilBound = std::max(startupTransitionParams->lowLoadUtilPct, 0.0);
    return sample.totalPowerW < powerBound && policy_math::busiestUtilization(sample) < utilBound;
}

}  // namespace ordax::ControlPolicy
