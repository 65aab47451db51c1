/*
 * Turns one telemetry sample, with the optional previous sample and the learnt state around it,
 * into a thermal risk score. evaluateRisk does the work: it settles the temperatures and the
 * boundary, picks the normaliser scales, derives the components from them and adds these up by one
 * of two formulas, depending on whether an adaptive model is present. The order matters, since the
 * components divide by the scales, and the load-collapse severity needs the droop and the soft cap
 * first. riskScore returns just the number, while riskBreakdown also builds the named maps. The
 * context is read and not changed, so history enters only through its fields.
 */
#include "policy/ControlPolicy.hpp"

#include <algorithm>
#include <cmath>

#include "policy/ClockThrottleSignals.hpp"
#include "policy/ControlPolicyMath.hpp"
#include "policy/RiskEvaluation.hpp"
#include "shared/Defaults.hpp"

namespace ordax::ControlPolicy {

namespace {

using policy_math::busiestUtilization;
using policy_math::clockChange;
using policy_math::floorScale;
using policy_math::heatingSlope;
using policy_math::lookup;
using policy_math::nonNegative;
using policy_math::per;

// The two users combine these bounds differently: burstRampComponent treats the load as low when
// power and utilisation are both within them, quietLoadCollapseSeverity when either one is.
struct LoadFloors {
    double powerW = 0;
    double utilPct = 0;
};

// Low load: the learnt bounds, or the quiet power plus some headroom and a
// utilisation a little under where bursts start, whichever is higher.
LoadFloors loadFloors(const PolicyContext& context, double quietPowerW, double powerHeadroomW,
                      double utilHeadroomPct) {
    const StartupTransitionParams* params =
        context.adaptiveControllerParameters
            ? &context.adaptiveControllerParameters->startupTransitionParams
            : nullptr;
    const double defaultUtil = Defaults::burstLoadStartUtilPct - utilHeadroomPct;
    // The learnt utilisation is taken only if it compares greater than the default, so a learnt
    // value that is not a number falls back to the default.
    return LoadFloors{
        std::max(params ? params->lowLoadPowerW : 0, quietPowerW + powerHeadroomW),
        params && params->lowLoadUtilPct > defaultUtil ? params->lowLoadUtilPct : defaultUtil,
    };
}

// The floors of the burst ramp and the load collapse; the snapshot is optional.
LoadFloors burstLoadFloors(const PolicyContext& context) {
    // Without a snapshot the quiet power counts as 0, which leaves the power floor to the headroom
    // constant or the learnt bound.
    const double quietPower =
        context.controlContextSnapshot ? context.controlContextSnapshot->quiescentTotalPowerW : 0;
    return loadFloors(context, quietPower, Defaults::burstTailSuppressionLoadHeadroomW,
                      Defaults::burstTailSuppressionUtilHeadroomPct);
}

// How far utilisation lies above the low-load bound, on the way to 90 %; the
// difference is used undivided when the remaining span is under one point.
double utilisationExcess(double utilPct, double lowUtilPct) {
    // With a low bound of 40, a utilisation of 65 gives 25 / 50 = 0.5. Below the bound the result
    // is negative, so callers clamp it.
    const double span = Defaults::burstLoadFullUtilPct - lowUtilPct;
    const double excess = utilPct - lowUtilPct;
    return span >= 1 ? excess / span : excess;
}

// In burstRampComponent this and gpuLoad scale the clock and utilisation rises of their own
// processor, so that a jump on a nearly idle one counts for little.
double cpuLoad(double utilPct) {
    return loadRamp(utilPct, DroopSignal::cpuLoadStartPct, DroopSignal::cpuLoadFullPct);
}

double gpuLoad(double utilPct) {
    return loadRamp(utilPct, Defaults::burstLoadStartUtilPct, Defaults::burstLoadFullUtilPct);
}

// The separate boundary estimate takes precedence over the temperature learnt in the model. Each
// component that measures distance to the boundary starts from this value, so changing the choice
// shifts them together.
double boundaryTemperature(const PolicyContext& context) {
    return context.throttleBoundaryEstimate ? context.throttleBoundaryEstimate->p50TempC
                                            : context.model.learnedThrottleTempC;
}

double hotTemperature(const TelemetrySample& sample) {
    return std::max(sample.cpuTempC, sample.gpuTempC);
}

// The lower limit keeps a zero or very short configured interval from blowing up the rates divided
// by it: 20 ms is treated as 0.05 s.
double sampleIntervalSeconds(const PolicyContext& context) {
    return std::max(static_cast<double>(context.sampleIntervalMs) / 1000.0, 0.05);
}

// The learnt normaliser when it rests on enough samples, else scales taken from
// this sample alone.
AdaptiveNormalizerState normalizerState(const PolicyContext& context, double boundary,
                                        double hotTemp, double slopePos, bool& fellBack) {
    // Learnt scales need at least eight samples here. The flag passed by reference tells
    // riskBreakdown whether to report the fallback.
    if (context.adaptiveNormalizerState && context.adaptiveNormalizerState->sampleCount >= 8) {
        fellBack = false;
        return *context.adaptiveNormalizerState;
    }
    fellBack = true;
    const TelemetrySample& s = context.sample;
    // Without a previous sample the current one is compared with itself, so the power and GPU
    // clock ramps come out as 0 and the scales rest on levels alone.
    const TelemetrySample& previous = context.previousSample ? *context.previousSample : s;
    const double dt = sampleIntervalSeconds(context);
    double horizon = 0;
    // The horizon comes from the controller parameters, then the adaptive model, then the fan lag.
    // Only the fan lag is held to at least one second here, so the other two can lead to the
    // undivided branch below.
    if (context.adaptiveControllerParameters) {
        horizon = context.adaptiveControllerParameters->horizonSeconds;
    } else if (context.adaptiveModel) {
        horizon = context.adaptiveModel->horizonSeconds;
    } else {
        horizon = std::max(context.model.fanResponseLagMs / 1000.0, 1.0);
    }
    const double powerRamp = std::abs(s.totalPowerW - previous.totalPowerW) / dt;
    const double gpuClock = usableClockMHz(s.gpuFreqMHz);
    const double gpuClockHigh = std::max(gpuClock, usableClockMHz(previous.gpuFreqMHz));
    const double gpuRamp = std::abs(clockChange(s.gpuFreqMHz, previous.gpuFreqMHz)) / dt;
    // fmax passes over a power that is not a number; floorScale then catches
    // what is still not finite.
    const double highPower = std::fmax(s.totalPowerW, previous.totalPowerW);

    AdaptiveNormalizerState state;
    // With the boundary at 100, the hottest reading at 90, a slope of 0.5 per second and a horizon
    // of 10 s, the scale is 10 + 5 = 15. evaluateRisk then predicts 92.5 and gets a headroom risk
    // of 1 - 7.5 / 15 = 0.5. At a steady 90 the scale is 10 and the risk is 0.
    state.tempHeadroomScale = floorScale(std::abs(boundary - hotTemp) + slopePos * horizon, 0.5);
    state.powerScale = floorScale(highPower, 1.0);
    // Levels become rates by spreading them over the horizon: 60 W over 10 s allows 6 W per
    // second, unless the ramp just seen is steeper. A horizon under one second is not divided by,
    // as that would inflate the rates.
    if (horizon >= 1) {
        state.tempSlopeScale = floorScale(state.tempHeadroomScale / horizon, 0.05);
        state.powerRampScale = floorScale(std::fmax(state.powerScale / horizon, powerRamp), 1.0);
        state.gpuFreqRampScale = floorScale(std::max(gpuClockHigh / horizon, gpuRamp), 1.0);
    } else {
        state.tempSlopeScale = floorScale(state.tempHeadroomScale, 0.05);
        state.powerRampScale = floorScale(std::fmax(state.powerScale, powerRamp), 1.0);
        state.gpuFreqRampScale = floorScale(std::max(gpuClockHigh, gpuRamp), 1.0);
    }
    state.utilScale = std::max(busiestUtilization(s), 1.0);
    state.updatedAt = s.timestamp;
    // A count of 1 stays under the eight-sample threshold, so this state would not pass for a
    // learnt one if it were handed back in.
    state.sampleCount = 1;
    return state;
}

// Relative shortfall of a clock below its baseline, never negative. Without a
// usable clock at both ends there is no drop: a machine that reports no clocks
// has not lost them.
double clockDrop(double baselineMHz, double currentMHz) {
    if (!isUsableClock(baselineMHz) || !isUsableClock(currentMHz)) {
        return 0;
    }
    // The drop is a fraction of the baseline: 4000 MHz down to 3000 MHz gives 0.25. A clock above
    // its baseline counts as no drop.
    double drop = baselineMHz - currentMHz;
    if (baselineMHz >= 1) {
        drop /= baselineMHz;
    }
    return nonNegative(drop);
}

}  // namespace

// Without an adaptive model this is added to the score in full, so critical pressure alone brings
// about 0.89. With one it is first multiplied by the thermal weight.
double thermalPressureBoost(ThermalPressureLevel level) {
    switch (level) {
        case ThermalPressureLevel::nominal:
            return 0;
        case ThermalPressureLevel::fair:
            return 1.0 / 9.0;
        case ThermalPressureLevel::serious:
            return 5.0 / 9.0;
        case ThermalPressureLevel::critical:
            return 8.0 / 9.0;
    }
    // A value outside the four cases adds no risk.
    return 0;
}

// The processor count matters only for comparison with the available processors. When the sample
// carries no such reading, the lookup is skipped and 1 is passed.
std::int64_t activeProcessorsFor(const TelemetrySample& sample) {
    return sample.cpuAvailableCPUs ? activeProcessorCount() : 1;
}

// Both scoring branches share the components computed up front, but not in the same way. With an
// adaptive model, headroom reaches the score only through the startup term and droop only through
// the collapse severity, although the breakdown reports both.
RiskEvaluation evaluateRisk(const PolicyContext& context, std::int64_t activeProcessors) {
    const TelemetrySample& s = context.sample;
    const TelemetrySample& previous = context.previousSample ? *context.previousSample : s;
    const double power = s.totalPowerW;
    const double previousPower = previous.totalPowerW;

    // 1. Temperatures and boundary.
    const double hotTemp = hotTemperature(s);
    const double slopePos = heatingSlope(context.tempSlopeCps);
    // A straight-line projection: 90 degrees rising at 0.5 per second is taken as 92.5 five
    // seconds later.
    const double predTemp5s = hotTemp + 5 * slopePos;
    const double boundary = boundaryTemperature(context);

    // 2. Normaliser state.
    RiskEvaluation result;
    result.normalizers =
        normalizerState(context, boundary, hotTemp, slopePos, result.normalizerFallback);
    const AdaptiveNormalizerState& n = result.normalizers;

    // 3. Headroom and slope.
    const double headroom =
        clamp01(1 - (boundary - predTemp5s) / std::max(n.tempHeadroomScale, 0.05));
    const double slope = clamp01(per(slopePos, n.tempSlopeScale, 0.01));

    // 4. Droop.
    const double cpuUtil = usableUtilization(s.cpuUtilPct);
    const double gpuUtil = usableUtilization(s.gpuUtilPct);
    const double cpuDrop = clockDrop(context.model.baselinePFreqMHz, s.pFreqMHz);
    const double gpuDrop = clockDrop(context.model.baselineGPUFreqMHz, s.gpuFreqMHz);
    const double droop = DroopSignal::weightedAlignedDroop(cpuDrop, gpuDrop, cpuUtil, gpuUtil);

    // 5. Utilisation; a GPU the system itself holds back is a less reliable load signal.
    const double severity = s.systemConstraintSeverity(activeProcessors);
    const double cpuU = clamp01(cpuUtil / 100);
    double gpuU = clamp01(gpuUtil / 100);
    if (s.graphicsConstraintActive()) {
        // The discount grows with severity but stops at the reliability floor, so a busy GPU still
        // counts. It affects the utilisation terms of the score, whereas droop, burst and grant
        // deficit use the undiscounted reading.
        gpuU *= std::max(1 - Defaults::publicConstraintUtilDecayMultiplier * severity,
                         Defaults::publicConstraintUtilReliabilityFloor);
    }
    const double utilization = std::max(cpuU, gpuU);

    // 6. Load-shape and bias components.
    const double burst = burstRampComponent(context);
    const double softCap = quietSoCSoftCapComponent(context, boundary, n);
    // Droop and soft cap are passed in because either one, once large enough, rules a collapse
    // out. Both must therefore be final at this point.
    const double collapse =
        quietLoadCollapseSeverity(context, predTemp5s, droop, softCap, boundary);
    const double grant = gpuGrantDeficitComponent(context);
    // The stronger of the two reasons wins. They are not added, so an external bias and a detected
    // collapse cannot damp the score twice for the same falling load.
    const double tailSuppression = std::max(clamp01(context.externalTailSettlingBias), collapse);
    // A bias that is not a number adds nothing, as at every clamp.
    const double thermalDebt =
        context.externalThermalDebtBoost > 0
            ? std::min(context.externalThermalDebtBoost, Defaults::sessionThermalDebtMaxBoost)
            : 0;
    const double systemConstraint = clamp01(severity);
    const double burstBoost = clamp01(context.externalBurstBoost);

    // 7. Weighted extras.
    static const std::map<std::string, double> kNoWeights;
    // Binding a reference avoids copying the weights for each sample, and the static empty map
    // gives the other branch an object that outlives the expression. With that map each lookup
    // below takes its default.
    const std::map<std::string, double>& weights =
        context.adaptiveControllerParameters
            ? context.adaptiveControllerParameters->riskFeatureWeights
            : kNoWeights;
    const double startupWeight = clamp01(
        lookup(weights, "startupBoostWeight").value_or(context.model.riskWeights.utilization));
    // This term applies only in the anticipatory startup state. A weight of 0.3 with headroom 0.5
    // and slope 0.2 adds 0.3 * 0.7 = 0.21.
    const double startup =
        startupWeight > 0 && context.startupState == StartupControlState::anticipatory
            ? clamp01(startupWeight * (headroom + slope))
            : 0;
    // An absent weight and a weight of zero differ: the first uses the default boost, the second
    // switches the term off.
    const auto grantWeight = lookup(weights, "grantDeficitWeight");
    const double grantWeighted =
        grant * (grantWeight ? clamp01(*grantWeight) : Defaults::gpuGrantDeficitRiskBoost);
    const double thermal = thermalPressureBoost(s.thermalState);
    const double systemTerm = Defaults::publicSystemConstraintRiskBoost * systemConstraint;

    // 8. Score.
    const double tailFactor = std::max(1 - 0.65 * tailSuppression, 0.35);
    double adaptivePathContribution = 0;
    double score = 0;
    if (!context.adaptiveModel) {
        const RiskWeights& r = context.model.riskWeights;
        const double base = clamp01(r.headroom * headroom + r.slope * slope + r.droop * droop +
                                    r.utilization * utilization);
        adaptivePathContribution = tailFactor * base;
        // The base was already clamped before damping. The extras are added on top and the sum is
        // clamped again, so several moderate extras can saturate the score at 1.
        score =
            clamp01(thermal + adaptivePathContribution + burst * clamp01(r.slope + r.utilization) +
                    burstBoost + thermalDebt + systemTerm + grantWeighted + startup);
    } else {
        const AdaptiveLeadModel& m = *context.adaptiveModel;
        const double dt = sampleIntervalSeconds(context);
        const double powerRise = std::max(power - previousPower, 0.0) / dt;
        const double gpuRise = nonNegative(clockChange(s.gpuFreqMHz, previous.gpuFreqMHz)) / dt;
        // The horizon is in seconds and the lag in milliseconds: 10 s and 2500 ms look 12.5 s
        // ahead. This replaces the fixed five seconds behind the reported headroom.
        const double lookAhead = m.horizonSeconds + m.learnedLagMs / 1000;
        const double hot = clamp01(1 - (boundary - (hotTemp + slopePos * lookAhead)) /
                                           std::max(n.tempHeadroomScale, 0.05));
        const double weighted = hot * m.hotTempWeight + slope * m.tempSlopeWeight +
                                clamp01(per(power, n.powerScale, 0.5)) * m.totalPowerWeight +
                                clamp01(per(powerRise, n.powerRampScale, 0.5)) * m.powerRampWeight +
                                cpuU * m.cpuUtilWeight + gpuU * m.gpuUtilWeight +
                                clamp01(cpuDrop) * m.pFreqDropWeight +
                                clamp01(gpuDrop) * m.gpuFreqDropWeight +
                                clamp01(per(gpuRise, n.gpuFreqRampScale, 1)) * m.gpuFreqRampWeight;
        const double weightSum = m.weightSum();
        // By default the boost shrinks as the model's weights grow: a sum of 4 gives 0.25, so
        // critical pressure adds about 0.22. A sum below 1 gives a weight of 1. The burst weight
        // follows this one unless it has its own entry.
        const double thermalWeight =
            clamp01(lookup(weights, "thermalBoostWeight").value_or(1 / std::max(weightSum, 1.0)));
        const double burstWeight =
            clamp01(lookup(weights, "burstBoostWeight").value_or(thermalWeight));
        // Dividing by the sum of weights keeps the result independent of their overall size, and
        // the small lower limit prevents a division by zero when they are all zero.
        adaptivePathContribution = tailFactor * weighted / std::max(weightSum, 0.001);
        score = clamp01(adaptivePathContribution + thermal * thermalWeight + burst * burstWeight +
                        burstBoost + thermalDebt + systemTerm + grantWeighted + startup);
    }

    // 9. Result; the names are added by whoever needs them.
    RiskBreakdown& b = result.breakdown;
    b.score = score;
    b.hotTemp = hotTemp;
    b.predTemp5s = predTemp5s;
    // The slope is recorded as it came in, so a reader of the breakdown sees the measured value
    // and not the heating part that the score uses.
    b.slopeCps = context.tempSlopeCps;
    b.headroomComponent = headroom;
    b.droopComponent = droop;
    b.utilizationComponent = utilization;
    b.burstComponent = burst;
    b.softCapComponent = softCap;
    b.thermalDebtComponent = thermalDebt;
    b.tailSuppressionComponent = tailSuppression;
    b.systemConstraintComponent = systemConstraint;
    b.grantDeficitComponent = grant;
    b.adaptivePathContribution = adaptivePathContribution;
    result.slopeComponent = slope;
    result.thermalBoost = thermal;
    return result;
}

namespace {

// Builds a name map in place, in key order: each key is made once, inside its
// node, instead of once in a list and again in the map.
class NameMap {
  public:
    // The end hint makes insertion cheap only if keys arrive in ascending order. A key out of
    // order still lands in the right place but costs a search, and a repeated key keeps its first
    // value.
    NameMap& add(const char* key, double value) {
        map_.emplace_hint(map_.end(), key, value);
        return *this;
    }
    // The map is moved out by value, so it outlives the temporary builder in the call chains
    // below. The builder is spent afterwards.
    std::map<std::string, double> take() { return std::move(map_); }

  private:
    std::map<std::string, double> map_;
};

}  // namespace

// New entries belong at their alphabetical place to keep the end hint useful. The slope and the
// thermal boost come from the evaluation itself because the breakdown part does not carry them,
// and "tailSettling" holds the suppression component.
std::map<std::string, double> riskComponentsOf(const RiskEvaluation& evaluation) {
    const RiskBreakdown& b = evaluation.breakdown;
    return NameMap()
        .add("burst", b.burstComponent)
        .add("droop", b.droopComponent)
        .add("grantDeficit", b.grantDeficitComponent)
        .add("headroom", b.headroomComponent)
        .add("slope", evaluation.slopeComponent)
        .add("softCap", b.softCapComponent)
        .add("systemConstraint", b.systemConstraintComponent)
        .add("tailSettling", b.tailSuppressionComponent)
        .add("thermalBoost", evaluation.thermalBoost)
        .add("thermalDebt", b.thermalDebtComponent)
        .add("utilization", b.utilizationComponent)
        .take();
}

// Only the six scales are listed; the state's sample count and update time are left out. The keys
// follow the same ascending order.
std::map<std::string, double> normalizersUsedOf(const AdaptiveNormalizerState& n) {
    return NameMap()
        .add("gpu_freq_ramp_scale", n.gpuFreqRampScale)
        .add("power_ramp_scale", n.powerRampScale)
        .add("power_scale", n.powerScale)
        .add("temp_headroom_scale", n.tempHeadroomScale)
        .add("temp_slope_scale", n.tempSlopeScale)
        .add("util_scale", n.utilScale)
        .take();
}

RiskBreakdown riskBreakdown(const PolicyContext& context) {
    const RiskEvaluation evaluation = evaluateRisk(context, activeProcessorsFor(context.sample));
    RiskBreakdown result = evaluation.breakdown;
    result.riskComponents = riskComponentsOf(evaluation);
    result.normalizersUsed = normalizersUsedOf(evaluation.normalizers);
    if (evaluation.normalizerFallback) {
        result.fallbackFlags.emplace_back(kNormalizerFallback);
    }
    return result;
}

// Runs the same evaluation as riskBreakdown and so yields the same score, without the cost of
// building the string maps.
double riskScore(const PolicyContext& context) {
    return evaluateRisk(context, activeProcessorsFor(context.sample)).breakdown.score;
}

// Multiplies a load gate, a thermal readiness and a weighted mean of the utilisation, clock and
// power rises. Being a product, it is zero as soon as one factor is, and a rise needs a previous
// sample to be measured against.
double burstRampComponent(const PolicyContext& context) {
    if (!context.previousSample) {
        return 0;
    }
    const TelemetrySample& s = context.sample;
    const TelemetrySample& prev = *context.previousSample;
    const LoadFloors low = burstLoadFloors(context);
    const double power = s.totalPowerW;
    const double previousPower = prev.totalPowerW;

    const double cpuUtil = usableUtilization(s.cpuUtilPct);
    const double gpuUtil = usableUtilization(s.gpuUtilPct);
    const double previousCpuUtil = usableUtilization(prev.cpuUtilPct);
    const double previousGpuUtil = usableUtilization(prev.gpuUtilPct);

    const double maxP = std::max(power, previousPower);
    const double maxCpu = std::max(cpuUtil, previousCpuUtil);
    const double maxGpu = std::max(gpuUtil, previousGpuUtil);
    const double maxUtil = std::max(maxCpu, maxGpu);
    // The higher of the two samples counts, so a load that was high a moment ago still passes this
    // check.
    if (maxP <= low.powerW && maxUtil <= low.utilPct) {
        return 0;
    }
    // Neither the load nor the temperature is rising.
    if ((power < previousPower || busiestUtilization(s) < busiestUtilization(prev)) &&
        context.tempSlopeCps <= 0.05) {
        return 0;
    }

    // This uses the real distance between timestamps, unlike evaluateRisk, which uses the
    // configured interval. Equal or reversed timestamps are treated as 0.05 s apart.
    const double dt = std::max((s.timestamp - prev.timestamp).count(), 0.05);
    const double pRise = nonNegative(clockChange(s.pFreqMHz, prev.pFreqMHz));
    // The GPU ramp is already per second here, while the other rises are divided by the interval
    // only where they are used below.
    const double gpuRamp = nonNegative(clockChange(s.gpuFreqMHz, prev.gpuFreqMHz) / dt);
    const double cpuRise = nonNegative(cpuUtil - previousCpuUtil);
    const double gpuURise = nonNegative(gpuUtil - previousGpuUtil);
    const double powerRise = nonNegative(power - previousPower);

    // Learnt scales when there are any, whatever their sample count.
    const std::optional<AdaptiveNormalizerState>& n = context.adaptiveNormalizerState;
    // Eight percent of the baseline per second is a full rise, and at least 50 MHz: a baseline of
    // 4000 MHz gives 320, so 160 MHz gained in one second counts as 0.5.
    const double pScale = std::max(usableClockMHz(context.model.baselinePFreqMHz) * 0.08, 50.0);
    const double gScale = std::max(n ? n->gpuFreqRampScale : gpuRamp, 1.0);
    // Rise and scale are both divided by the interval, so it cancels out while the lower limit is
    // not reached. Without learnt scales, going from 20 to 80 percent gives 60 / 80 = 0.75.
    const double uScale = std::max((n ? n->utilScale : maxUtil) / dt, 1.0);
    // Without learnt scales the rise is measured against itself, so a rise of 1 W per second or
    // more gives a full power term.
    double prScale = n ? n->powerRampScale : powerRise / dt;
    if (prScale < 1) {
        prScale = 1;
    }

    const double freqTerm = std::max(cpuLoad(maxCpu) * clamp01(pRise / dt / pScale),
                                     gpuLoad(maxGpu) * clamp01(gpuRamp / gScale));
    const double utilTerm = std::max(cpuLoad(maxCpu) * clamp01(cpuRise / dt / uScale),
                                     gpuLoad(maxGpu) * clamp01(gpuURise / dt / uScale));
    const double powerTerm = clamp01(powerRise / dt / prScale);

    const double boundary = boundaryTemperature(context);
    const double hot = hotTemperature(s);
    // With a learnt scale of 20, being 10 degrees below the boundary gives 0.5. Without one the
    // distance is divided by itself, so readiness stays 0 until the hottest reading is within 0.1
    // degrees of the boundary.
    const double readiness = clamp01(
        1 - (boundary - hot) / std::max(n ? n->tempHeadroomScale : std::abs(boundary - hot), 0.1));

    const double loadExcess = clamp01(utilisationExcess(maxUtil, low.utilPct));
    const double powerScale = n ? n->powerScale : maxP;
    const double powerExcess = clamp01(per(maxP - low.powerW, powerScale * 0.2, 8));
    const double gate = std::max(loadExcess, powerExcess);

    double wU = 1;
    double wF = 1;
    double wP = 1;
    if (context.adaptiveControllerParameters &&
        !context.adaptiveControllerParameters->riskFeatureWeights.empty()) {
        const auto& weights = context.adaptiveControllerParameters->riskFeatureWeights;
        wU = nonNegative(lookup(weights, "burstUtilWeight").value_or(1));
        wF = nonNegative(lookup(weights, "burstFreqWeight").value_or(1));
        wP = nonNegative(lookup(weights, "burstPowerWeight").value_or(1));
    }
    // Terms of 0.6, 0.3 and 0.9 at equal weights average 0.6; a gate and a readiness of 0.5 each
    // reduce that to 0.15. The lower limit on the divisor covers weights that are all zero.
    return clamp01(gate * readiness * (utilTerm * wU + freqTerm * wF + powerTerm * wP) /
                   std::max(wU + wF + wP, 0.001));
}

// In quiet-like modes this raises a warning before the boundary itself is near, provided there is
// load. It judges the SoC temperature, not the hottest CPU or GPU reading, against the quiet state
// in the snapshot.
double quietSoCSoftCapComponent(const PolicyContext& context, double boundaryTemp,
                                const AdaptiveNormalizerState& normalizers) {
    if (!isQuietLike(context.mode) || !context.controlContextSnapshot) {
        return 0;
    }
    const ControlContextSnapshot& snapshot = *context.controlContextSnapshot;
    const TelemetrySample& s = context.sample;
    const double q = snapshot.quiescentSoCTempC;
    const LoadFloors low =
        loadFloors(context, snapshot.quiescentTotalPowerW, Defaults::quietSoCSoftCapLoadHeadroomW,
                   Defaults::quietSoCSoftCapUtilHeadroomPct);

    const double previousPower =
        context.previousSample ? context.previousSample->totalPowerW : s.totalPowerW;
    const double maxP = std::max(s.totalPowerW, previousPower);
    const double maxU = busiestUtilization(s);
    const double powerLoad = clamp01(per(maxP - low.powerW, normalizers.powerScale * 0.22, 8));
    const double load = std::max(clamp01(utilisationExcess(maxU, low.utilPct)), powerLoad);
    if (load <= 0) {
        return 0;
    }

    // A narrow or negative gap between quiet temperature and boundary leaves offset and band at
    // their defaults. A wider gap enlarges both, the offset only up to its maximum.
    const double span = boundaryTemp - q;
    double offset = Defaults::quietSoCSoftCapMinBoundaryOffsetC;
    double band = Defaults::quietSoCSoftCapActivationBandC;
    if (span >= Defaults::quietSoCSoftCapActivationBandC) {
        band = span;
    }
    if (span * Defaults::quietSoCSoftCapBoundaryOffsetFraction >=
        Defaults::quietSoCSoftCapMinBoundaryOffsetC) {
        offset = std::min(span * Defaults::quietSoCSoftCapBoundaryOffsetFraction,
                          Defaults::quietSoCSoftCapMaxBoundaryOffsetC);
    }
    // The cap starts at least 6 degrees above the quiet temperature but no closer than 2 below the
    // boundary, and the second rule wins. With quiet at 95 and the boundary at 100, 101 is cut to
    // 98.
    const double capStart = std::min(std::max(boundaryTemp - offset, q + 6), boundaryTemp - 2);

    // Proximity rises from 0 one activation band below the cap start to 1 at the cap start, so the
    // component fades in instead of switching on.
    const double proximity = (s.socTempC - (capStart - Defaults::quietSoCSoftCapActivationBandC)) /
                             Defaults::quietSoCSoftCapActivationBandC;
    if (proximity <= 0) {
        return 0;
    }
    const double p = std::min(proximity, 1.0);
    const double slopeTerm = clamp01(
        per(heatingSlope(context.tempSlopeCps),
            normalizers.tempSlopeScale * Defaults::quietSoCSoftCapSlopeScaleFraction, 0.02));
    const double driftTerm = clamp01(per(s.socTempC - q, band * 0.4, 6));
    // The three shares add up to 1. Proximity 0.5, full load, no heating and a drift of 0.5 give
    // 0.5 * (0.55 + 0.1) = 0.325.
    return clamp01(p * (0.55 * load + 0.25 * slopeTerm + 0.2 * driftTerm));
}

double quietLoadCollapseSeverity(const PolicyContext& context, double predTemp5s,
                                 double droopComponent, double softCapComponent,
                                 double boundaryTemp) {
    // The comparisons are negated on purpose of form: an input that is not a number fails them and
    // returns 0, so it cannot lead to damping of the score.
    if (!isQuietLike(context.mode) || !context.previousSample || !(softCapComponent < 0.1) ||
        !(droopComponent < 0.15) ||
        !(boundaryTemp - predTemp5s >= Defaults::quietLoadCollapseMinThermalHeadroomC)) {
        return 0;
    }
    const TelemetrySample& s = context.sample;
    const TelemetrySample& prev = *context.previousSample;
    const LoadFloors low = burstLoadFloors(context);

    const double nowU = busiestUtilization(s);
    const double utilDrop = std::max(busiestUtilization(prev) - nowU, 0.0);
    const double powerDrop = prev.totalPowerW - s.totalPowerW;
    // Being at a low level is not enough; utilisation or power must also have fallen since the
    // previous sample. A steady idle machine therefore reports no collapse.
    if (!((s.totalPowerW <= low.powerW || nowU <= low.utilPct) &&
          (utilDrop > 0 || powerDrop > 0))) {
        return 0;
    }

    // The stronger drop counts. A fall of 25 utilisation points is a full collapse, and one from
    // 60 to 50 gives 0.4.
    const double collapse = std::max(clamp01(utilDrop / 25),
                                     clamp01(per(std::max(powerDrop, 0.0), low.powerW * 0.35, 8)));
    const double headroomTerm =
        clamp01((boundaryTemp - predTemp5s - Defaults::quietLoadCollapseMinThermalHeadroomC) / 12);
    // Faster heating cancels the collapse: a slope of 0.1 halves it, and 0.2 or more removes it.
    const double slopeFactor =
        context.tempSlopeCps > 0.05 ? clamp01(1 - context.tempSlopeCps / 0.2) : 1;
    // Even with no headroom beyond the required minimum, 0.4 of the collapse remains. A slope
    // factor of 0.5, a collapse of 0.4 and a headroom term of 0.5 give 0.2 * 0.7 = 0.14.
    return clamp01(slopeFactor * collapse * (0.6 * headroomTerm + 0.4));
}

double gpuGrantDeficitComponent(const PolicyContext& context) {
    const auto& probes = context.sample.experimentalProbes;
    // A shortfall means something only if a high enough level was requested, so missing probes or
    // a low request yield 0.
    if (!probes ||
        probes->gpuBoostRequestedAvgLevel < Defaults::gpuGrantDeficitRequestedStateFloor) {
        return 0;
    }
    const double deficit = clamp01(
        (std::max(probes->gpuGrantDeficitLevel, 0.0) - Defaults::gpuGrantDeficitActivationLevel) /
        (Defaults::gpuGrantDeficitFullScaleLevel - Defaults::gpuGrantDeficitActivationLevel));
    // The deficit is weighted by how busy the GPU is, reaching full weight 20 points above the
    // utilisation floor; 10 points above it counts half.
    const double busy = clamp01(
        (usableUtilization(context.sample.gpuUtilPct) - Defaults::gpuGrantDeficitUtilFloorPct) /
        20);
    if (deficit <= 0 || busy <= 0) {
        return 0;
    }
    return deficit * busy;
}

}  // namespace ordax::ControlPolicy
