/*
 * Turns one policy context into a speed target per fan. After the risk evaluation, three cases
 * answer at once: system mode, no fans, and serious or critical thermal pressure. Otherwise a
 * temperature path and a fan-curve path each propose a fraction of the usable fan range, the
 * larger one wins, and the quiet modes then lower or raise it through an ordered chain of limits
 * and floors. The fraction becomes RPM per fan, passes through hysteresis, then the ramp, then the
 * physical clamp. No control state is kept here between calls: what the fans did before arrives
 * through the context's previous decision.
 */
#include "policy/ControlPolicyDecision.hpp"

#include <algorithm>
#include <cmath>

#include "policy/ControlPolicy.hpp"
#include "policy/ControlPolicyMath.hpp"
#include "policy/FanTargetSmoothing.hpp"
#include "policy/PerFanBuffer.hpp"
#include "policy/RiskEvaluation.hpp"
#include "shared/Defaults.hpp"

namespace ordax::ControlPolicy {

namespace {

// Built once, on first use, and returned by reference. decide binds a reference to its curve
// knots, so the model has to outlive the call.
const AdaptiveLeadModel& defaultAdaptiveModel() {
    static const AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    return model;
}

// Takes the estimate's p50 value whether or not the estimate is trusted, whereas decide moves its
// own boundary to the p10 value and only for a trusted estimate. The two boundaries can therefore
// differ within one decision.
double boundaryTemperature(const PolicyContext& context) {
    return context.throttleBoundaryEstimate ? context.throttleBoundaryEstimate->p50TempC
                                            : context.model.learnedThrottleTempC;
}

// Knots ordered by risk; a knot whose risk is not a number sorts last so the
// ordering stays well defined.
bool knotBefore(const FanCurveKnot& a, const FanCurveKnot& b) {
    if (std::isnan(a.risk)) {
        return false;
    }
    return std::isnan(b.risk) || a.risk < b.risk;
}

// How far each fan's previous target sits between its minimum and its cap, on
// average; 0 without entries.
double meanPreviousFraction(std::span<const double> previous, std::span<const double> minByFan,
                            std::span<const double> capByFan) {
    // The shortest list sets the count, so lists of unequal length are never read past their end.
    const std::size_t count = std::min({previous.size(), minByFan.size(), capByFan.size()});
    // Summed by hand rather than over an index view: clang 14, which builds the fuzz targets,
    // cannot compile the standard library's views.
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // With a minimum of 1200, a cap of 4200 and a previous target of 2700 the fan counts as
        // 0.5. The divisor of at least 1 covers a fan whose cap equals its minimum.
        sum += clamp01((previous[i] - minByFan[i]) / std::max(capByFan[i] - minByFan[i], 1.0));
    }
    return count == 0 ? 0 : sum / static_cast<double>(count);
}

// The most the quiet modes let the fans run while the machine keeps its
// distance from the boundary: full speed stays for when it is really needed.
double quietHeadroomLeash(const RiskBreakdown& breakdown, double boundaryTemp, double targetTemp,
                          double margin, double predicted, double warning, double bar) {
    // The checks run from most to least urgent and the first match decides. The result is an upper
    // limit on the fraction; 1.0 means no limit. A prediction already past the boundary lifts the
    // limit at once.
    const double room = boundaryTemp - predicted;
    if (room < 0) {
        return 1.0;
    }
    // At or above the target but still under the boundary: a margin of 4 makes the bar max(2.0,
    // 2.6), so more than 2.6 °C of room keeps the limit at 0.95, and less room frees the fans.
    if (predicted >= targetTemp) {
        return room > std::max(0.5 * margin, 2.6) ? 0.95 : 1.0;
    }
    if (breakdown.droopComponent >= 0.072) {
        return room > std::max(0.65 * margin, 3.0) ? 0.94 : 1.0;
    }
    const double score = breakdown.score;
    // The score needed is 0.25 above the warning threshold, held within 0.88..1: a threshold of
    // 0.7 asks for 0.95, one of 0.5 for 0.88.
    if (score >= std::clamp(warning + 0.25, 0.88, 1.0)) {
        return room > std::max(margin + 1.5, 4.0) ? 0.92 : 1.0;
    }
    const double below = std::max(targetTemp - predicted, 0.0);
    const double span = std::max(boundaryTemp - targetTemp, 1.0);
    // Boundary 100, target 96 and margin 4 give a span of 4 and a divisor of 8. A prediction of 92
    // is 4 below the target, so closeness is 0.5 and, without a burst, the limit is 0.52 + 0.14 =
    // 0.66. At 88 or cooler closeness is 0 and the limit 0.52.
    const double closeness = clamp01(1 - below / std::max(margin + span, 8.0));
    const double burst = breakdown.burstComponent;
    // Counts only the part of the burst above the bar, rescaled to 0..1: bar 0.6 and burst 0.8
    // give 0.5, which adds 0.06 to the limit.
    const double burstTerm = bar < burst ? clamp01((burst - bar) / std::max(1 - bar, 0.0001)) : 0;
    return std::min(std::max(0.52 + 0.28 * closeness + 0.12 * burstTerm, 0.5), 0.9);
}

// std::unique drops only neighbouring duplicates, so the sort has to come first. It also makes the
// order of the flags independent of the order in which they were added.
void sortDistinct(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

double warningThreshold(const PolicyContext& context) {
    if (context.adaptiveModel) {
        return context.adaptiveModel->warningThreshold;
    }
    return context.adaptiveControllerParameters
               ? context.adaptiveControllerParameters->warningThreshold
               : defaultAdaptiveModel().warningThreshold;
}

// The learnt entry wins even when an adaptive model is present, while the fallback,
// warningThreshold, asks the adaptive model first. decide bounds the result before using it as its
// burst bar.
double burstActivationRisk(const PolicyContext& context) {
    if (context.adaptiveControllerParameters) {
        if (const auto learnt = policy_math::lookup(
                context.adaptiveControllerParameters->riskFeatureWeights, "burstActivationRisk")) {
            return *learnt;
        }
    }
    return warningThreshold(context);
}

bool isTrustedBoundaryEstimate(const std::optional<ThrottleBoundaryEstimate>& estimate,
                               const LearnedModel& model) {
    // All three tests must hold: at least 4 samples, an uncertainty of at most 3.6 °C, and a p10
    // value no more than 14 °C under the learned temperature, so 86 or higher for a learned 100.
    return estimate && estimate->sampleCount > 3 && estimate->uncertaintyC <= 3.6 &&
           estimate->p10TempC >= model.learnedThrottleTempC - 14;
}

double boundaryConfidence(const std::optional<ThrottleBoundaryEstimate>& estimate,
                          const LearnedModel& model) {
    if (!estimate) {
        return 0;
    }
    // The sample share is full at 8 samples, the narrowness share is 0 at 4.5 °C of uncertainty
    // and full at 0.8 °C, and the weights add up to 1. With 4 samples, 2.65 °C and a plausible p10
    // the result is 0.275 + 0.175 + 0.1 = 0.55. An estimate that fails the trust test can still
    // score above 0 here.
    const double samples = clamp01(static_cast<double>(estimate->sampleCount) * 0.125);
    const double narrowness = clamp01((4.5 - estimate->uncertaintyC) / 3.7);
    const double plausible = estimate->p10TempC >= model.learnedThrottleTempC - 14 ? 0.1 : 0;
    return clamp01(0.55 * samples + 0.35 * narrowness + plausible);
}

double contextAwareMarginOffset(const PolicyContext& context, const RiskBreakdown&) {
    if (!context.controlContextSnapshot) {
        return 0;
    }
    const ControlContextSnapshot& snapshot = *context.controlContextSnapshot;
    // Each 10 °C above the quiet temperature adds 1 °C of margin. At 10 °C above it with an
    // efficiency value of 0.005 the offset is 1 + 0.65 = 1.65.
    const double offset = (context.sample.socTempC - snapshot.quiescentSoCTempC) / 10 +
                          130 * snapshot.recentCoolingEfficiency;
    return std::min(std::max(offset, -1.0), 2.5);
}

namespace {

// Stored curves are nearly always in order already; only an unordered one is
// copied, into `sorted`.
const std::vector<FanCurveKnot>& inRiskOrder(const std::vector<FanCurveKnot>& knots,
                                             std::vector<FanCurveKnot>& sorted) {
    // The returned reference points either at the caller's knots or at `sorted`, so both must stay
    // alive while it is used. That is why the callers own the `sorted` vector.
    if (std::is_sorted(knots.begin(), knots.end(), knotBefore)) {
        return knots;
    }
    sorted = knots;
    // The stable sort keeps knots of equal risk in their stored order, which decides the fraction
    // at a step in the curve.
    std::stable_sort(sorted.begin(), sorted.end(), knotBefore);
    return sorted;
}

// fanTargetFraction on a curve already in risk order.
double fractionOnSortedCurve(double risk, const std::vector<FanCurveKnot>& knots) {
    if (knots.empty()) {
        return clamp01(risk);
    }
    const FanCurveKnot& first = knots.front();
    const FanCurveKnot& last = knots.back();
    // Outside the knots the curve stays flat at its end values instead of being extrapolated.
    if (risk <= first.risk) {
        return clamp01(first.fanTargetFraction);
    }
    if (risk >= last.risk) {
        return clamp01(last.fanTargetFraction);
    }
    for (std::size_t i = 0; i + 1 < knots.size(); ++i) {
        const FanCurveKnot& a = knots[i];
        const FanCurveKnot& b = knots[i + 1];
        if (a.risk <= risk && risk <= b.risk) {
            // Between knots (0.4, 0.2) and (0.6, 0.6) a risk of 0.5 gives 0.4. The smallest
            // divisor of 0.0001 keeps two knots at the same risk from dividing by zero.
            return clamp01(a.fanTargetFraction + (risk - a.risk) /
                                                     std::max(b.risk - a.risk, 0.0001) *
                                                     (b.fanTargetFraction - a.fanTargetFraction));
        }
    }
    // Only a risk or knots that are not numbers get here.
    return clamp01(risk);
}

}  // namespace

double fanTargetFraction(double risk, const std::vector<FanCurveKnot>& fanCurveKnots) {
    std::vector<FanCurveKnot> sorted;
    return fractionOnSortedCurve(risk, inRiskOrder(fanCurveKnots, sorted));
}

std::vector<double> fanTargetFractions(std::span<const double> risks,
                                       const std::vector<FanCurveKnot>& fanCurveKnots) {
    std::vector<FanCurveKnot> sorted;
    const std::vector<FanCurveKnot>& knots = inRiskOrder(fanCurveKnots, sorted);
    std::vector<double> fractions;
    fractions.reserve(risks.size());
    for (const double risk : risks) {
        fractions.push_back(fractionOnSortedCurve(risk, knots));
    }
    return fractions;
}

bool quietLowPowerTailHoldActive(const PolicyContext& context) {
    if (!context.controlContextSnapshot) {
        return false;
    }
    const TelemetrySample& sample = context.sample;
    const double quietPower = context.controlContextSnapshot->quiescentTotalPowerW;
    // Total power near the quiet level is enough by itself; the GPU clock and package power are
    // consulted only when it is higher.
    if (sample.totalPowerW <= quietPower + Defaults::stickyTailSettlingPowerRestartHeadroomW) {
        return true;
    }
    const bool gpuIdling = isUsableClock(sample.gpuFreqMHz) &&
                           sample.gpuFreqMHz <= Defaults::stickyTailSettlingMinClockMHz;
    const double packagePower = std::max(sample.cpuPowerW + sample.gpuPowerW, 0.0);
    // The package limit is 55% of the quiet power, held within 12..22 W: a quiet power of 30 W
    // allows 16.5 W.
    return gpuIdling && packagePower <= std::min(std::max(0.55 * quietPower, 12.0), 22.0);
}

std::optional<double> quietLoadCollapseTempTrackedFloorScalar(const PolicyContext& context,
                                                              double tailSuppression,
                                                              double previousScalar) {
    // Written as a negated comparison so that a suppression that is not a number also ends here.
    if (!(tailSuppression > 0) || !context.controlContextSnapshot) {
        return std::nullopt;
    }
    const TelemetrySample& sample = context.sample;
    const double boundary = boundaryTemperature(context);
    const double quietTemp = context.controlContextSnapshot->quiescentSoCTempC;
    const double hot = std::max(sample.cpuTempC, sample.gpuTempC);

    // The share of the way from the quiet temperature to the boundary: quiet 45, boundary 95 and
    // hottest 70 give 0.5. The divisor of at least 8 keeps the share from jumping when the two
    // temperatures lie close together or are reversed. At or below the quiet temperature there is
    // no floor.
    const double warm = (hot - quietTemp) / std::max(boundary - quietTemp, 8.0);
    if (warm <= 0) {
        return std::nullopt;
    }
    const double headroom = (boundary - hot - Defaults::quietLoadCollapseMinThermalHeadroomC) /
                            Defaults::quietLoadCollapseTempFloorHeadroomReleaseBandC;
    // Distance alone never releases the floor: proximity is 1 up to the minimum headroom and falls
    // to 0.55 one release band further away. Only little warmth or fast cooling brings the floor
    // to zero.
    const double proximity = headroom < 0 ? 1 : 0.55 + 0.45 * (1 - std::min(headroom, 1.0));
    // Cooling fast enough releases the floor: full at -0.05 °C/s, gone at the
    // release slope (-0.14 °C/s). The span is the literal 0.09: 0.14 - 0.05
    // in floating point is one unit in the last place larger.
    constexpr double releaseSpan = 0.09;
    // A slope of -0.08 °C/s lies 0.03 into the span of 0.09, which leaves about 0.67 of the floor.
    const double cooling = context.tempSlopeCps < -0.05
                               ? clamp01(1 - (-0.05 - context.tempSlopeCps) / releaseSpan)
                               : 1.0;
    const double value = clamp01(proximity * std::min(warm, 1.0) * cooling);
    if (value <= 0) {
        return std::nullopt;
    }
    // Limited to the previous fraction, so this floor can slow the descent but not speed the fans
    // up.
    return std::min(value, previousScalar);
}

double quietSoCSoftCapFloorFraction(const PolicyContext& context, double softCapComponent) {
    if (!isQuietLike(context.mode) || !(softCapComponent > 0)) {
        return 0;
    }
    const double s = softCapComponent;
    // Grows faster than linearly, so light pressure barely lifts the fans: a component of 0.5
    // gives (0.31 + 0.16) * 0.5 = 0.235, before the upper limit from Defaults.
    return std::min(std::max((0.62 * s + 0.16) * s, 0.0),
                    Defaults::quietSoCSoftCapMaxFloorFraction);
}

std::optional<double> gpuGrantDeficitRecoveryHoldFloorScalar(const PolicyContext& context,
                                                             std::span<const double> minByFan,
                                                             std::span<const double> maxByFan) {
    const double bias = context.externalGrantDeficitReleaseHoldBias;
    // The negated comparisons also turn away values that are not numbers. The size check refuses a
    // previous decision made for a different number of fans, whose mean would not describe these.
    if (!isQuietLike(context.mode) || !(bias > 0.18) ||
        !(usableUtilization(context.sample.gpuUtilPct) > 55) || !context.previousDecision ||
        context.previousDecision->clampedRPM.size() != minByFan.size()) {
        return std::nullopt;
    }
    const double mean =
        meanPreviousFraction(context.previousDecision->clampedRPM, minByFan, maxByFan);
    if (mean <= 0) {
        return std::nullopt;
    }
    // The floor lies one unwind step below the previous mean, and a stronger bias makes the step
    // smaller: bias 0.5 takes half of it, and from 0.85 upwards 15% remains, so the hold still
    // lets go over repeated decisions.
    return std::max(mean - Defaults::gpuGrantDeficitHoldUnwindFraction *
                               std::max(1 - std::min(bias, 1.0), 0.15),
                    0.0);
}

ControlDecision decide(const PolicyContext& context) {
    // One reading of the processor count serves the breakdown and the reason.
    const std::int64_t activeProcessors = activeProcessorsFor(context.sample);
    const RiskEvaluation evaluation = evaluateRisk(context, activeProcessors);
    const RiskBreakdown& breakdown = evaluation.breakdown;
    const double score = breakdown.score;
    const TelemetrySample& sample = context.sample;
    const bool quiet = isQuietLike(context.mode);

    ControlDecision decision;
    decision.mode = context.mode;
    decision.risk = score;
    if (context.mode == ControlMode::systemAuto) {
        decision.reason = "System mode: no fan writes";
        decision.confidence = 1.0;
        return decision;
    }
    // Tested before thermal pressure: without fans even a critical state returns no targets and
    // the low confidence of 0.2.
    if (context.fans.empty()) {
        decision.reason = "No fan telemetry available";
        decision.confidence = 0.2;
        return decision;
    }

    const std::size_t fanCount = context.fans.size();
    const double capRatio = quiet ? context.model.quietFanCapRatio : 1.0;
    PerFanBuffer minByFan(fanCount);
    PerFanBuffer capByFan(fanCount);
    for (std::size_t i = 0; i < fanCount; ++i) {
        minByFan[i] = context.fans[i].minRPM;
        // A reduced quiet cap must not fall under the fan's minimum: maximum 6000 at a ratio of
        // 0.5 with a minimum of 3200 gives 3200, not 3000. The interpolation and the final clamp
        // both rely on cap >= minimum.
        capByFan[i] = std::max(capRatio * context.fans[i].maxRPM, context.fans[i].minRPM);
    }
    if (sample.thermalState == ThermalPressureLevel::serious ||
        sample.thermalState == ThermalPressureLevel::critical) {
        // Goes straight to the caps, past hysteresis and ramp, so the targets jump in one
        // decision. In the quiet modes these are the reduced quiet caps.
        decision.requestedRPM.assign(capByFan.values().begin(), capByFan.values().end());
        decision.clampedRPM = decision.requestedRPM;
        decision.reason = "Thermal pressure serious/critical: emergency cooling";
        decision.confidence = 1.0;
        decision.risk = 1.0;
        return decision;
    }

    const auto& params = context.adaptiveControllerParameters;
    const auto& adaptive = context.adaptiveModel;
    // Both lists are reserved up front (every constraint can apply once; the
    // flags are known from the learnt state), so neither grows on the way.
    std::vector<std::string> constraints;
    constraints.reserve(11);
    std::vector<std::string> fallbackFlags;
    // Missing controller parameters count twice because both the hysteresis and the ramp then add
    // a flag of their own.
    const std::size_t flagCount =
        (evaluation.normalizerFallback ? 1 : 0) + (adaptive ? 0 : 1) + (params ? 0 : 2);
    if (flagCount > 0) {
        fallbackFlags.reserve(flagCount);
    }
    if (evaluation.normalizerFallback) {
        fallbackFlags.emplace_back(kNormalizerFallback);
    }

    // Boundary and margin: a trusted estimate moves the boundary to its cautious
    // low end and widens the margin by its own uncertainty.
    const auto& estimate = context.throttleBoundaryEstimate;
    const bool trusted = isTrustedBoundaryEstimate(estimate, context.model);
    const double c = clamp01(boundaryConfidence(estimate, context.model));
    const double boundaryTemp = trusted ? estimate->p10TempC : context.model.learnedThrottleTempC;
    const double uncertainty = trusted ? estimate->uncertaintyC : 2.4;
    // Confidence scales the uncertainty's share, so a vague estimate widens the margin less. The
    // limits keep the target temperature 2 to 8 °C under the boundary.
    const double margin =
        std::min(std::max(contextAwareMarginOffset(context, breakdown) +
                              c * uncertainty * Defaults::adaptiveTargetMarginUncertaintyWeight +
                              Defaults::adaptiveTargetMarginBaseC,
                          2.0),
                 8.0);
    const double targetTemp = boundaryTemp - margin;

    // Temperature path: how far the temperature one fan lag ahead overshoots
    // the target.
    const double lag =
        std::max((adaptive ? adaptive->learnedLagMs : context.model.fanResponseLagMs) / 1000, 0.0);
    // The slope is taken as the breakdown takes it: one that is not a number heats nothing.
    const double predicted =
        breakdown.hotTemp + policy_math::heatingSlope(breakdown.slopeCps) * lag;
    const double overshoot = std::max(predicted - targetTemp, 0.0);
    const double scale = evaluation.normalizers.tempHeadroomScale;
    // An overshoot of 3 °C on a scale of 6 gives 0.5. The quiet modes scale that by the boundary
    // confidence, so at 0.55 it becomes 0.275.
    const double tempPath = clamp01(overshoot / std::max(scale, 0.5)) * (quiet ? c : 1.0);

    // Fan-curve path. The quiet modes trust the curve only as far as they trust
    // the boundary until the risk passes the warning threshold.
    const double w = warningThreshold(context);
    const double bar = clamp01(burstActivationRisk(context));
    const double s = clamp01(score);
    const double w01 = clamp01(w);
    double ceiling = 1.0;
    if (quiet) {
        // From the warning threshold to a risk of 1 the ceiling climbs from the confidence to 1:
        // confidence 0.4, threshold 0.6 and risk 0.8 give 0.4 + 0.6 * 0.5 = 0.7.
        ceiling = s > w01 ? clamp01(c + (1 - c) * (s - w01) / std::max(1 - w01, 0.0001)) : c;
    }
    double fraction = 0;
    if (adaptive) {
        fraction = fanTargetFraction(score, adaptive->fanCurveKnots) * ceiling;
        constraints.emplace_back("adaptive_curve_cap");
    } else {
        const auto& knots = params ? params->fanCurveKnots : defaultAdaptiveModel().fanCurveKnots;
        fraction = fanTargetFraction(score, knots) * ceiling;
        fallbackFlags.emplace_back("adaptive_model_missing");
        constraints.emplace_back("controller_params_only");
    }
    // Below the warning threshold the quiet modes damp the curve further: score 0.3 against 0.6
    // gives 0.5 to the power 1.4, about 0.38. The factor reaches 1 at the threshold, so the fans
    // do not jump when the score crosses it.
    if (quiet && score < w) {
        fraction *= std::pow(clamp01(score / std::max(w, 0.001)), 2 - w);
    }
    // fmax: a learnt threshold far out of range can make the damped curve not a
    // number, and then the temperature path alone decides.
    fraction = std::fmin(std::fmax(fraction, tempPath), 1.0);
    if (adaptive) {
        constraints.emplace_back("adaptive_merge");
    }

    // A collapsed load lets the fans settle, unless the temperature is what
    // drives them.
    const double tail = breakdown.tailSuppressionComponent;
    if (tempPath <= 0.05 && tail > 0) {
        // Falls from 1 without suppression to 0.3 at full suppression; a tail of 0.5 leaves 0.65.
        // The floor from Defaults bounds the cut.
        const double k = 1 - 0.7 * tail;
        if (k < Defaults::quietLoadCollapseScalarFloor) {
            fraction *= Defaults::quietLoadCollapseScalarFloor;
            constraints.emplace_back("quiet_load_collapse_attenuation");
        } else if (k < 1) {
            fraction *= k;
            // A cut of 0.1% or less is applied but not reported as a constraint.
            if (k < 0.999) {
                constraints.emplace_back("quiet_load_collapse_attenuation");
            }
        }
    }

    if (quiet) {
        // Hold the fans near where they were while the tail unwinds, and not
        // under what the remaining warmth calls for.
        const double threshold = quietLowPowerTailHoldActive(context) ? 0.2 : 0.35;
        if (tail > threshold && context.previousDecision &&
            context.previousDecision->clampedRPM.size() == fanCount) {
            const double mean = meanPreviousFraction(context.previousDecision->clampedRPM,
                                                     minByFan.values(), capByFan.values());
            // An upper limit: it lowers the fraction to one unwind step under the previous mean
            // and never raises it. A larger tail makes a larger step.
            const double hold =
                std::max(mean - Defaults::quietLoadCollapseUnwindFraction * tail, 0.0);
            const double floor =
                quietLoadCollapseTempTrackedFloorScalar(context, tail, mean).value_or(0);
            if (hold < fraction) {
                fraction = hold;
                constraints.emplace_back("quiet_load_collapse_hold");
            }
            // Applied after the limit so that remaining warmth wins over the unwinding.
            if (fraction < floor) {
                fraction = floor;
                constraints.emplace_back("quiet_load_collapse_temp_floor");
            }
        }

        // The order of the remaining steps matters: the leash lowers the fraction first, and the
        // soft-cap floor and the grant hold come after it, so either may lift the fans above the
        // leash. A constraint is recorded only when its rule changes the fraction.
        const double leash =
            quietHeadroomLeash(breakdown, boundaryTemp, targetTemp, margin, predicted, w, bar);
        if (leash < fraction) {
            fraction = leash;
            constraints.emplace_back("quiet_headroom_leash");
        }
        const double softCapFloor =
            quietSoCSoftCapFloorFraction(context, breakdown.softCapComponent);
        if (fraction < softCapFloor) {
            constraints.emplace_back("quiet_soc_soft_cap_floor");
            fraction = softCapFloor;
        }
        const auto grantHold =
            gpuGrantDeficitRecoveryHoldFloorScalar(context, minByFan.values(), capByFan.values());
        if (grantHold && fraction < *grantHold) {
            fraction = *grantHold;
            constraints.emplace_back("grant_deficit_recovery_hold");
        }
    }

    // Only reported here; this step does not change the fraction.
    if (breakdown.systemConstraintComponent > 0) {
        constraints.emplace_back("public_system_constraint");
    }

    std::vector<double> requested(fanCount);
    for (std::size_t i = 0; i < fanCount; ++i) {
        // All fans share one fraction, each on its own range: 0.5 between 1200 and 4200 gives
        // 2700. These values, from before any smoothing, are what the decision reports as
        // requestedRPM.
        requested[i] = minByFan[i] + (capByFan[i] - minByFan[i]) * fraction;
    }

    PerFanBuffer previous(fanCount);
    // Hysteresis and ramp must measure against the same previous speeds, so these are worked out
    // once, before either runs.
    effectivePreviousRPM(context, requested, previous.values());
    PerFanBuffer smoothed(fanCount);
    applyHysteresis(requested, previous.values(), context.mode, breakdown.burstComponent, bar,
                    params ? std::optional(params->hysteresisParams) : std::nullopt, score, w,
                    breakdown.droopComponent, smoothed.values());
    if (params) {
        constraints.emplace_back("adaptive_hysteresis");
    } else {
        fallbackFlags.emplace_back("hysteresis_defaults");
    }
    PerFanBuffer ramped(fanCount);
    // Ramps from the previous speeds towards the smoothed targets, so it has to follow the
    // hysteresis. Without a previous decision the current score stands in for the previous risk,
    // and no change in risk is seen.
    applyRamp(smoothed.values(), previous.values(), context.mode, context.sampleIntervalMs,
              params ? std::optional(params->rampParams) : std::nullopt, sample,
              params ? std::optional(params->startupTransitionParams) : std::nullopt,
              params ? std::optional(params->lowLoadRampDownMultiplier) : std::nullopt, score,
              context.previousDecision ? context.previousDecision->risk : score, w,
              breakdown.droopComponent, breakdown.burstComponent, bar, ramped.values());
    if (params) {
        constraints.emplace_back("adaptive_ramp");
    } else {
        fallbackFlags.emplace_back("ramp_defaults");
    }

    std::vector<double> clamped(fanCount);
    for (std::size_t i = 0; i < fanCount; ++i) {
        // A target that is not a number goes to the fan's minimum, never to
        // the fan controller.
        const double target = std::isnan(ramped[i]) ? minByFan[i] : ramped[i];
        // The cap is applied last, so a ramped value of 5000 on a fan capped at 4200 becomes 4200.
        // The next decision can read these values back as its previous targets.
        clamped[i] = std::min(capByFan[i], std::max(target, minByFan[i]));
    }
    constraints.emplace_back("fan_physical_clamp");

    decision.reason = reason(context, breakdown, activeProcessors);
    decision.requestedRPM = std::move(requested);
    decision.clampedRPM = std::move(clamped);
    // Rises with the score from 0.45 to 1; a score of 0.6 gives 0.78.
    decision.confidence = std::min(0.45 + 0.55 * score, 1.0);
    sortDistinct(fallbackFlags);
    // The adaptive share is what the final fraction, after the quiet adjustments but before
    // smoothing, has beyond the temperature path. It is 0 when a quiet limit pushed the fraction
    // below that path.
    decision.attribution = DecisionAttribution{
        .riskComponents = riskComponentsOf(evaluation),
        .normalizersUsed = normalizersUsedOf(evaluation.normalizers),
        .constraintsApplied = std::move(constraints),
        .tempPathContribution = tempPath,
        .adaptivePathContribution = std::max(fraction - tempPath, 0.0),
        .fallbackFlags = std::move(fallbackFlags),
    };
    return decision;
}

}  // namespace ordax::ControlPolicy
