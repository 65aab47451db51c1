/*
 * Turns a window of recent telemetry, plus whatever models and records are held, into one complete
 * parameter record for the controller. Risk quantiles become thresholds, power and load quantiles
 * become startup limits, and fan movements, both measured and predicted from the fan curve, become
 * bands and ramp rates. A quantile can be missing, so each has a fallback, often a value computed
 * just before it, which makes the order of the steps matter. The inputs are only read, except that
 * a shared risk series may fill its caches along the way.
 */
#include "control_loop/AdaptiveControllerParametersDerivation.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "policy/ControlPolicyDecision.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"
#include "shared/Statistics.hpp"

namespace ordax {

namespace {

// Absolute fan-speed changes between consecutive entries, and the rates of
// the rising and the falling ones.
struct FanSteps {
    std::vector<double> steps;
    std::vector<double> upRates;
    std::vector<double> downRates;

    // The interval must be above zero. A fall from 1500 to 1200 RPM over 2 s adds a step of 300
    // and a down rate of 150 RPM per second; no change at all counts as a rise at rate 0.
    void add(double from, double to, double dt) {
        const double change = to - from;
        steps.push_back(std::abs(change));
        if (change >= 0) {
            upRates.push_back(change / dt);
        } else {
            downRates.push_back(-change / dt);
        }
    }
};

}  // namespace

std::optional<AdaptiveControllerParameters> buildAdaptiveControllerParameters(
    const AdaptiveEstimatorInputs& inputs, const TelemetrySample& currentSample) {
    const ControlContextWindow& window = inputs.window;
    // Two entries are the least that give one interval, and the fan steps below index the series
    // on that assumption.
    if (window.size() < 2 || !inputs.adaptiveNormalizerState) {
        return std::nullopt;
    }
    const AdaptiveNormalizerState& normalizers = *inputs.adaptiveNormalizerState;
    const std::optional<AdaptiveLeadModel>& leadModel = inputs.adaptiveModel;
    const std::optional<AdaptiveControllerParameters>& held = inputs.adaptiveControllerParameters;
    const std::size_t n = window.size();

    // Step 1: the series. Power, load and fan speeds are columns the window
    // keeps in order; the risks are this tick's own, shared with whoever else
    // reads them this tick.
    std::optional<ProxyRiskSeries> ownRisks;
    // Refers to the shared series or to the one built into ownRisks, without a copy; ownRisks is
    // declared outside the expression so that it lives as long as this reference.
    ProxyRiskSeries& riskQ =
        inputs.proxyRisks ? *inputs.proxyRisks : ownRisks.emplace(inputs, normalizers);
    const SortedSeries& powerQ = window.totalPowers();
    const SortedSeries& utilQ = window.peakUtils();
    // Every consecutive pair's floored interval, used for the mean and the fan rates.
    std::vector<double> intervals;
    intervals.reserve(n - 1);
    for (auto later = std::next(window.begin()); later != window.end(); ++later) {
        intervals.push_back(flooredInterval(later->timestamp, std::prev(later)->timestamp));
    }

    // Step 2: the mean tick interval.
    const double meanDt = std::max(statistics::mean(intervals), 0.05);

    // Step 3: base values.
    double warning = 0;
    // The window's own risks come first here; the learnt, held and smoothed values serve only when
    // the series has no quantile to give.
    if (const auto q = riskQ.percentile(0.72)) {
        warning = *q;
    } else if (leadModel) {
        warning = leadModel->warningThreshold;
    } else if (held) {
        warning = held->warningThreshold;
    } else {
        warning = inputs.riskEMA;
    }
    warning = clamp01(warning);

    // Here the learnt model comes first, the reverse of the threshold above. With neither record,
    // a fan lag of 1500 ms gives 1.5 s, but a mean interval of 2 s would raise it to 2, so the
    // horizon never falls short of one tick.
    double horizon = 0;
    if (leadModel) {
        horizon = leadModel->horizonSeconds;
    } else if (held) {
        horizon = held->horizonSeconds;
    } else {
        horizon = std::max(inputs.model.fanResponseLagMs / 1000, meanDt);
    }

    // The current sample is used only where a window column has no quantile.
    const double samplePeakUtil = std::max(currentSample.cpuUtilPct, currentSample.gpuUtilPct);
    const double power60 = powerQ.value(0.6).value_or(currentSample.totalPowerW);
    const double power85 = powerQ.value(0.85).value_or(currentSample.totalPowerW);
    const double util40 = utilQ.value(0.4).value_or(samplePeakUtil);
    const double util75 = utilQ.value(0.75).value_or(samplePeakUtil);
    // r58 comes before r24 and r66 because it is their fallback. The other three are only floored
    // at zero here and are capped at 1 when stored.
    const double r58 = clamp01(riskQ.percentile(0.58).value_or(warning));
    const double r86 = std::max(riskQ.percentile(0.86).value_or(warning), 0.0);
    const double r24 = std::max(riskQ.percentile(0.24).value_or(r58), 0.0);
    const double r66 = std::max(riskQ.percentile(0.66).value_or(r58), 0.0);

    // High quantiles rather than plain maxima, so that a single odd reading does not set the
    // scale. The current sample is the last resort.
    double fanReference = 0;
    if (const auto q = window.fanMaxMaxima().value(0.85)) {
        fanReference = *q;
    } else if (const auto actual = window.fanActualMaxima().value(0.95)) {
        fanReference = *actual;
    } else {
        fanReference = ControlContextSample::from(currentSample).fanMaxRPMMax;
    }

    // Step 4: how far the fans move per tick, as they did and as the fan curve
    // would have had them move.
    const std::vector<FanCurveKnot> curve =
        leadModel ? leadModel->fanCurveKnots
                  : (held ? held->fanCurveKnots : Defaults::defaultAdaptiveModel().fanCurveKnots);
    // The floor keeps the predicted speeds from all collapsing to zero when no reference speed is
    // known.
    const double predictedScale = std::max(fanReference, 1.0);
    // Room for both sources: n - 1 measured changes and n - 1 predicted ones.
    FanSteps fan;
    fan.steps.reserve(2 * (n - 1));
    fan.upRates.reserve(2 * (n - 1));
    fan.downRates.reserve(2 * (n - 1));
    // Advances in step with the window loop, since interval i lies between entries i and i + 1.
    auto interval = intervals.begin();
    for (auto later = std::next(window.begin()); later != window.end(); ++later) {
        fan.add(std::prev(later)->fanActualRPMMax, later->fanActualRPMMax, *interval++);
    }
    // One fraction per risk, so the risk series must cover this same window for the indexes below
    // to hold. With a scale of 3000, fractions 0.4 and 0.5 predict 1200 and then 1500 RPM, a step
    // of 300.
    const std::vector<double>& fractions = riskQ.fanTargetFractions(curve);
    double previousPredicted = predictedScale * fractions[0];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double predicted = predictedScale * fractions[i + 1];
        fan.add(previousPredicted, predicted, intervals[i]);
        previousPredicted = predicted;
    }
    // Measured and predicted changes are pooled, so each quantile below speaks for both. The
    // vectors are moved out, and fan must not be read after this.
    statistics::PositivePercentileLookup stepQ(std::move(fan.steps));
    statistics::PositivePercentileLookup upQ(std::move(fan.upRates));
    statistics::PositivePercentileLookup downQ(std::move(fan.downRates));

    // Step 5: step statistics.
    const double step10 = stepQ.value(0.1).value_or(1);
    // The fallback spreads the reference speed over the window: 3000 RPM over 150 entries gives
    // 20.
    const double step35 =
        stepQ.value(0.35).value_or(std::max(fanReference / static_cast<double>(n), 1.0));
    const double step20 = stepQ.value(0.2).value_or(step35);
    // The least rate for all four ramps: a step of 30 RPM at a mean interval of 1.5 s gives 20 RPM
    // per second.
    const double baseRate = step10 / meanDt;

    // Step 6: the record.
    AdaptiveControllerParameters params;
    params.warningThreshold = warning;
    params.horizonSeconds = horizon;

    StartupTransitionParams& startup = params.startupTransitionParams;
    startup.observeToAnticipatoryRisk = r58;
    startup.observeToAnticipatoryPowerW = std::max(power85, 0.0);
    startup.anticipatoryToSteadyRisk = std::min(r86, 1.0);
    // A ramp scale of 20 against a power scale of 80 gives 1.25. The inner floor keeps a tiny
    // power scale from inflating the ratio, and the outer one keeps the multiplier from shortening
    // the time.
    startup.anticipatoryMaxSecondsMultiplier =
        std::max(1 + normalizers.powerRampScale / std::max(normalizers.powerScale, 1.0), 1.0);
    // A lower quantile than the one that leaves observe, so that risk has to fall back some way
    // before the phase is undone.
    startup.steadyToObserveRisk = std::min(r24, 1.0);
    startup.steadyToAnticipatoryRisk = std::min(r66, 1.0);
    startup.lowLoadPowerW = std::max(power60, 0.0);
    startup.lowLoadUtilPct = std::max(util40, 0.0);

    // The quiet band is at least as wide as the performance band: both quantiles come from the
    // same steps, and step20 falls back to step35.
    params.hysteresisParams.quietBandRPM = std::max(step10, step35);
    params.hysteresisParams.performanceBandRPM = std::max(step10, step20);
    // Rates of 30 and 120 RPM per second give 0.25; with no rising rate the scale is 0.
    params.hysteresisParams.burstBandScale =
        clamp01(upQ.value(0.35).value_or(0) / std::max(upQ.value(0.85).value_or(1), 1.0));

    // The step quantiles stand in only for a missing rate: they are looked up
    // only then, as each look-up orders a full window's steps a little further.
    const std::optional<double> up70 = upQ.value(0.7);
    const double quietUp = up70 ? *up70 : stepQ.value(0.75).value_or(step10) / meanDt;
    const std::optional<double> down70 = downQ.value(0.7);
    // Without a falling rate, a 0.7 step quantile of 60 RPM at a mean interval of 1.5 s stands in
    // as 40 RPM per second.
    const double quietDown = down70 ? *down70 : stepQ.value(0.7).value_or(step10) / meanDt;
    params.rampParams.quietUpPerSecond = std::max(baseRate, quietUp);
    params.rampParams.quietDownPerSecond = std::max(baseRate, quietDown);
    params.rampParams.performanceUpPerSecond =
        std::max(baseRate, upQ.value(0.85).value_or(quietUp));
    params.rampParams.performanceDownPerSecond =
        std::max(baseRate, downQ.value(0.85).value_or(quietDown));

    // Nothing in the window informs these two, so they are copied from the held record; otherwise
    // each tick would reset them.
    params.strictGPUClockFloorRatio = held ? held->strictGPUClockFloorRatio : 0;
    params.lowLoadRampDownMultiplier =
        held ? held->lowLoadRampDownMultiplier : Defaults::adaptiveLowLoadRampDownMultiplier;

    const double burstActivationRisk = clamp01(riskQ.percentile(0.6).value_or(warning));
    std::map<std::string, double>& weights = params.riskFeatureWeights;
    // The two branches fill different keys, and burstActivationRisk is the only one in both, so a
    // reader must allow for a missing key.
    if (!leadModel) {
        const RiskWeights& learnt = inputs.model.riskWeights;
        weights = {
            {"headroomWeight", learnt.headroom},
            {"slopeWeight", learnt.slope},
            {"droopWeight", learnt.droop},
            {"utilWeight", learnt.utilization},
            {"burstActivationRisk", burstActivationRisk},
        };
    } else {
        const AdaptiveLeadModel& m = *leadModel;
        // Splits the boost between heat and power: scales of 0.5 and 4.5 give weights of 0.1 and
        // 0.9. The floor avoids dividing by zero when both are zero.
        const double rampMix =
            std::max(normalizers.tempSlopeScale + normalizers.powerRampScale, 0.01);
        weights = {
            {"hotTempWeight", m.hotTempWeight},
            {"tempSlopeWeight", m.tempSlopeWeight},
            {"totalPowerWeight", m.totalPowerWeight},
            {"powerRampWeight", m.powerRampWeight},
            {"cpuUtilWeight", m.cpuUtilWeight},
            {"gpuUtilWeight", m.gpuUtilWeight},
            {"pFreqDropWeight", m.pFreqDropWeight},
            {"gpuFreqDropWeight", m.gpuFreqDropWeight},
            {"gpuFreqRampWeight", m.gpuFreqRampWeight},
            {"thermalBoostWeight", clamp01(normalizers.tempSlopeScale / rampMix)},
            {"burstBoostWeight", clamp01(normalizers.powerRampScale / rampMix)},
            {"startupBoostWeight", clamp01(util75 / std::max(power85, 1.0))},
            {"burstActivationRisk", burstActivationRisk},
        };
    }
    params.fanCurveKnots =
        leadModel ? leadModel->fanCurveKnots : Defaults::defaultAdaptiveModel().fanCurveKnots;
    params.source = runtimeControllerParametersSource;
    return params;
}

}  // namespace ordax
