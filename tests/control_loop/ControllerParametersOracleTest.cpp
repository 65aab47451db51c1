// Today's derivation of the controller parameters, kept here word for word in
// its arithmetic but written plainly (a sort per quantile, a pass per series),
// as the oracle the loop's shared, once-a-tick derivation must match exactly.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_loop/AdaptiveControllerParametersDerivation.hpp"
#include "control_loop/AdaptiveNormalizers.hpp"
#include "control_loop/ControlLoopHarness.hpp"
#include "control_loop/EstimatorFixtures.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"

namespace ordax {
namespace {

namespace oracle {

// The p-quantile of the positive finite values: the member at the truncated
// rank p x (n - 1) of the sorted list.
std::optional<double> percentile(std::vector<double> values, double p) {
    // Written as a negated test so that NaN, for which v > 0 is false, goes out with the zeros,
    // negatives and infinities. Ranks count the kept values alone.
    std::erase_if(values, [](double v) { return !(v > 0 && std::isfinite(v)); });
    // No value rather than 0, so that each caller picks its own fallback. Going on would also wrap
    // size() - 1.
    if (values.empty()) {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    // Truncation picks a member and does not interpolate. For 0.1, 0.3, 0.4, 0.5, 0.9 and p = 0.85
    // the rank is 0.85 x 4 = 3.4, so index 3, which gives 0.5.
    return values[static_cast<std::size_t>(clamp01(p) * static_cast<double>(values.size() - 1))];
}

// One value per entry in window order, unusable ones included: percentile() does the filtering.
// The plain function pointer takes lambdas without captures.
std::vector<double> column(const ControlContextWindow& window,
                           double (*of)(const ControlContextSample&)) {
    std::vector<double> values;
    for (const ControlContextSample& entry : window) {
        values.push_back(of(entry));
    }
    return values;
}

// Seconds between two readings, at least 0.05. Repeated or backwards timestamps, such as a step of
// -0.3 s, count as 0.05 s, so that rates divided by the interval stay finite and keep their sign.
double interval(Date later, Date earlier) {
    const double seconds = (later - earlier).count();
    return seconds >= 0.05 ? seconds : 0.05;
}

// The higher of the two temperatures. If either is NaN the comparison fails and the CPU's is
// returned.
double hot(const ControlContextSample& e) {
    return e.cpuTempC <= e.gpuTempC ? e.gpuTempC : e.cpuTempC;
}
// Feeds both the risk series and the utilisation quantiles, so the two agree on what counts as
// load.
double peakUtil(const ControlContextSample& e) {
    return e.cpuUtilPct <= e.gpuUtilPct ? e.gpuUtilPct : e.cpuUtilPct;
}

// One risk per window entry, the mean of four terms that are each held to 0..1. The slope term
// needs the entry before, so the order of the window matters, while fan readings play no part.
// That is why two windows that differ in their fans alone can share one series.
std::vector<double> proxyRisks(const AdaptiveEstimatorInputs& inputs,
                               const AdaptiveNormalizerState& n) {
    // Keeps a tiny or zero scale from blowing up the reciprocal. A NaN scale fails the comparison
    // and gives the floor.
    const auto floored = [](double scale, double floor) { return scale >= floor ? scale : floor; };
    const double boundary = inputs.boundaryTempC();
    const double horizon = inputs.adaptiveModel ? inputs.adaptiveModel->horizonSeconds : 5;
    // The terms are multiplied by these reciprocals, not divided by the scales. The two can differ
    // in the last bit, and the tests compare for exact equality.
    const double perHeadroom = 1 / floored(n.tempHeadroomScale, 0.1);
    const double perSlope = 1 / floored(n.tempSlopeScale, 0.01);
    const double perPower = 1 / floored(n.powerScale, 0.5);
    const double perUtil = 1 / floored(n.utilScale, 1);
    std::vector<double> risks;
    const ControlContextSample* previous = nullptr;
    for (const ControlContextSample& entry : inputs.window) {
        // The first entry has nothing before it and counts as flat. A falling temperature is
        // raised to 0 too, so cooling does not lower the risk beyond its effect on the headroom.
        double slope = 0;
        if (previous) {
            slope = std::max(
                (hot(entry) - hot(*previous)) / interval(entry.timestamp, previous->timestamp),
                0.0);
        }
        // Compares the temperature expected after the horizon with the boundary. With a boundary
        // of 95, 85 degrees now, 0.5 degrees a second, a horizon of 5 s and a scale of 10, that is
        // 87.5, so 1 - 7.5 / 10 = 0.25.
        const double headroomTerm =
            clamp01(1 - (boundary - (hot(entry) + slope * horizon)) * perHeadroom);
        const double slopeTerm = clamp01(slope * perSlope);
        const double powerTerm = clamp01(entry.totalPowerW * perPower);
        const double utilTerm = clamp01(peakUtil(entry) * perUtil);
        // Terms of 0.25, 0.5, 0.75 and 0.5 add up to 2 and give 0.5. The order of the sum is part
        // of the oracle, as floating-point addition depends on it.
        risks.push_back(clamp01((headroomTerm + slopeTerm + powerTerm + utilTerm) * 0.25));
        previous = &entry;
    }
    return risks;
}

// Reads a fan curve at one risk. The knots come by value because they are sorted here, and the
// caller's curve must keep its order.
double fanTargetFraction(double risk, std::vector<FanCurveKnot> knots) {
    if (knots.empty()) {
        return clamp01(risk);
    }
    // Knots of equal risk keep the order they were given in, which decides the value at a jump.
    // NaN risks go last: a plain < on them would not be the consistent order the sort needs.
    std::stable_sort(knots.begin(), knots.end(), [](const FanCurveKnot& a, const FanCurveKnot& b) {
        return !std::isnan(a.risk) && (std::isnan(b.risk) || a.risk < b.risk);
    });
    const FanCurveKnot& first = knots.front();
    const FanCurveKnot& last = knots.back();
    // The curve is flat beyond its ends; nothing is extrapolated.
    if (risk <= first.risk) {
        return clamp01(first.fanTargetFraction);
    }
    if (risk >= last.risk) {
        return clamp01(last.fanTargetFraction);
    }
    // The first segment that holds the risk wins. Between knots (0.2, 0.3) and (0.6, 0.7) a risk
    // of 0.3 gives 0.3 + 0.1 / 0.4 x 0.4 = 0.4.
    for (std::size_t i = 0; i + 1 < knots.size(); ++i) {
        const FanCurveKnot& a = knots[i];
        const FanCurveKnot& b = knots[i + 1];
        if (a.risk <= risk && risk <= b.risk) {
            // The floor of 0.0001 keeps two knots of the same risk from dividing by zero.
            return clamp01(a.fanTargetFraction + (risk - a.risk) /
                                                     std::max(b.risk - a.risk, 0.0001) *
                                                     (b.fanTargetFraction - a.fanTargetFraction));
        }
    }
    // Reached when no comparison above holds, for example when the last knot's risk is NaN and the
    // risk lies beyond the others. The risk itself then serves, as with an empty curve.
    return clamp01(risk);
}

// Without normalizers or window entries there is no series, and the smoothed risk stands in as a
// series of one.
std::vector<double> riskSeriesFallback(const AdaptiveEstimatorInputs& inputs) {
    if (inputs.adaptiveNormalizerState && !inputs.window.empty()) {
        return proxyRisks(inputs, *inputs.adaptiveNormalizerState);
    }
    return {inputs.riskEMA};
}

// Starts from the default, lets a held weight replace it, and moves it halfway towards the upper
// risks of the window. A base of 0.2 and a quantile of 0.3 give 0.25.
double burstActivationRiskThreshold(const AdaptiveEstimatorInputs& inputs) {
    double base = Defaults::burstBoostActivationThreshold;
    if (inputs.adaptiveControllerParameters) {
        const auto& weights = inputs.adaptiveControllerParameters->riskFeatureWeights;
        // Looked up with find(), because a held record may lack this key, and then the default
        // stays.
        if (const auto found = weights.find("burstBoostActivationThreshold");
            found != weights.end()) {
            base = found->second;
        }
    }
    std::vector<double> scaled = oracle::riskSeriesFallback(inputs);
    // Scaled before the quantile is taken, not after: a product that underflows to zero is then
    // left out of the ranking.
    for (double& risk : scaled) {
        risk *= Defaults::burstBoostMax;
    }
    if (const auto high = percentile(std::move(scaled), 0.85)) {
        base = (base + *high) / 2;
    }
    // Applied last, so neither a held weight nor a very hot window can push the threshold out of
    // 0.05..0.3.
    return std::clamp(base, 0.05, 0.3);
}

// Builds a full parameter record from the window's quantiles, step by step, since later values
// fall back on earlier ones. "Held" means the record in force before this derivation. Fewer than
// two entries give no interval to work with, and without normalizers there is no risk series; both
// return no value.
std::optional<AdaptiveControllerParameters> derive(const AdaptiveEstimatorInputs& inputs,
                                                   const TelemetrySample& currentSample) {
    const ControlContextWindow& window = inputs.window;
    if (window.size() < 2 || !inputs.adaptiveNormalizerState) {
        return std::nullopt;
    }
    const AdaptiveNormalizerState& normalizers = *inputs.adaptiveNormalizerState;
    const std::optional<AdaptiveLeadModel>& leadModel = inputs.adaptiveModel;
    const std::optional<AdaptiveControllerParameters>& held = inputs.adaptiveControllerParameters;
    const std::size_t n = window.size();

    const std::vector<double> risks = proxyRisks(inputs, normalizers);
    // Sorts a copy at each call, so the series itself stays in window order for the fan prediction
    // further down.
    const auto riskQ = [&](double p) { return percentile(risks, p); };
    const std::vector<double> powers =
        column(window, [](const ControlContextSample& e) { return e.totalPowerW; });
    const std::vector<double> utils = column(window, peakUtil);
    std::vector<double> intervals;
    double intervalSum = 0;
    // intervals[i] is the time from entry i to entry i + 1, so there is one fewer than there are
    // entries. The fan steps below rely on that pairing.
    for (auto later = std::next(window.begin()); later != window.end(); ++later) {
        intervals.push_back(interval(later->timestamp, std::prev(later)->timestamp));
        intervalSum += intervals.back();
    }
    const double meanDt = std::max(intervalSum / static_cast<double>(n - 1), 0.05);

    // The quantile has first say, then the lead model, the held record and the smoothed risk. The
    // quantile is missing only when no risk in the window is positive and finite.
    double warning = 0;
    if (const auto q = riskQ(0.72)) {
        warning = *q;
    } else if (leadModel) {
        warning = leadModel->warningThreshold;
    } else if (held) {
        warning = held->warningThreshold;
    } else {
        warning = inputs.riskEMA;
    }
    warning = clamp01(warning);

    // Here the lead model comes first and the window is not consulted. With neither model nor held
    // record it is the fan lag in seconds, but no shorter than the mean interval: 1500 ms at 0.25
    // s a tick gives 1.5.
    double horizon = 0;
    if (leadModel) {
        horizon = leadModel->horizonSeconds;
    } else if (held) {
        horizon = held->horizonSeconds;
    } else {
        horizon = std::max(inputs.model.fanResponseLagMs / 1000, meanDt);
    }

    // The current sample steps in wherever the window holds no positive power or utilisation.
    const double samplePeakUtil = std::max(currentSample.cpuUtilPct, currentSample.gpuUtilPct);
    const double power60 = percentile(powers, 0.6).value_or(currentSample.totalPowerW);
    const double power85 = percentile(powers, 0.85).value_or(currentSample.totalPowerW);
    const double util40 = percentile(utils, 0.4).value_or(samplePeakUtil);
    const double util75 = percentile(utils, 0.75).value_or(samplePeakUtil);
    // Worked out before r24 and r66, which fall back on it; r86 falls back on the warning
    // threshold instead.
    const double r58 = clamp01(riskQ(0.58).value_or(warning));
    const double r86 = std::max(riskQ(0.86).value_or(warning), 0.0);
    const double r24 = std::max(riskQ(0.24).value_or(r58), 0.0);
    const double r66 = std::max(riskQ(0.66).value_or(r58), 0.0);

    // The speed that stands for full fans: a high quantile of the maximums, else of the measured
    // speeds, else what the current sample reports. It can still be 0 if none of them has a
    // reading.
    double fanReference = 0;
    if (const auto q = percentile(
            column(window, [](const ControlContextSample& e) { return e.fanMaxRPMMax; }), 0.85)) {
        fanReference = *q;
    } else if (const auto actual = percentile(
                   column(window, [](const ControlContextSample& e) { return e.fanActualRPMMax; }),
                   0.95)) {
        fanReference = *actual;
    } else {
        fanReference = ControlContextSample::from(currentSample).fanMaxRPMMax;
    }

    // The curve for predicting fan speeds: the lead model's, else the held one, else the default.
    // The curve stored at the end is chosen differently.
    const std::vector<FanCurveKnot> curve =
        leadModel ? leadModel->fanCurveKnots
                  : (held ? held->fanCurveKnots : Defaults::defaultAdaptiveModel().fanCurveKnots);
    // At least 1, so that an unknown fan maximum does not flatten every predicted speed to 0.
    const double predictedScale = std::max(fanReference, 1.0);
    std::vector<double> steps;
    std::vector<double> upRates;
    std::vector<double> downRates;
    // Files one speed change: its size under steps, its rate under up or down. From 3000 to 2500
    // in 0.25 s is a step of 500 and a down rate of 2000. No change goes in as 0, which
    // percentile() then drops.
    const auto add = [&](double from, double to, double dt) {
        const double change = to - from;
        steps.push_back(std::abs(change));
        if (change >= 0) {
            upRates.push_back(change / dt);
        } else {
            downRates.push_back(-change / dt);
        }
    };
    // Moves in step with the window: each pair of neighbours takes the next interval.
    auto each = intervals.begin();
    for (auto later = std::next(window.begin()); later != window.end(); ++later) {
        add(std::prev(later)->fanActualRPMMax, later->fanActualRPMMax, *each++);
    }
    // A second set of steps goes into the same lists, from the speeds the curve would have asked
    // for. So the quantiles have something to go on even if the measured fans did not move. At
    // least two entries are assured above, so risks[0] exists.
    double previousPredicted = predictedScale * fanTargetFraction(risks[0], curve);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double predicted = predictedScale * fanTargetFraction(risks[i + 1], curve);
        add(previousPredicted, predicted, intervals[i]);
        previousPredicted = predicted;
    }
    const auto stepQ = [&](double p) { return percentile(steps, p); };
    const auto upQ = [&](double p) { return percentile(upRates, p); };
    const auto downQ = [&](double p) { return percentile(downRates, p); };

    const double step10 = stepQ(0.1).value_or(1);
    // With no step at all, the full speed is spread over the window: 6000 over 40 entries gives
    // 150, and never less than 1.
    const double step35 =
        stepQ(0.35).value_or(std::max(fanReference / static_cast<double>(n), 1.0));
    const double step20 = stepQ(0.2).value_or(step35);
    // The floor under all four ramp rates below, so that no ramp comes out as 0.
    const double baseRate = step10 / meanDt;

    AdaptiveControllerParameters params;
    params.warningThreshold = warning;
    params.horizonSeconds = horizon;
    StartupTransitionParams& startup = params.startupTransitionParams;
    startup.observeToAnticipatoryRisk = r58;
    startup.observeToAnticipatoryPowerW = std::max(power85, 0.0);
    startup.anticipatoryToSteadyRisk = std::min(r86, 1.0);
    // A machine whose power ramps fast compared with its level gets a longer limit: a ramp scale
    // of 6 against a power scale of 30 gives 1.2. The result is at least 1.
    startup.anticipatoryMaxSecondsMultiplier =
        std::max(1 + normalizers.powerRampScale / std::max(normalizers.powerScale, 1.0), 1.0);
    startup.steadyToObserveRisk = std::min(r24, 1.0);
    startup.steadyToAnticipatoryRisk = std::min(r66, 1.0);
    startup.lowLoadPowerW = std::max(power60, 0.0);
    startup.lowLoadUtilPct = std::max(util40, 0.0);

    // The higher quantile goes to quiet, so its band is at least as wide as the one for
    // performance.
    params.hysteresisParams.quietBandRPM = std::max(step10, step35);
    params.hysteresisParams.performanceBandRPM = std::max(step10, step20);
    // A typical rise against a steep one, such as 300 / 1200 = 0.25. With no rises it is 0 / 1 =
    // 0, and the divisor is kept at 1 or more.
    params.hysteresisParams.burstBandScale =
        clamp01(upQ(0.35).value_or(0) / std::max(upQ(0.85).value_or(1), 1.0));

    // Without any rise the rate is made from step sizes instead, over the mean interval. This
    // fallback uses the 0.75 quantile, the one for falling speeds 0.7; the difference must stay
    // for the results to match.
    const double quietUp = upQ(0.7).value_or(stepQ(0.75).value_or(step10) / meanDt);
    const double quietDown = downQ(0.7).value_or(stepQ(0.7).value_or(step10) / meanDt);
    params.rampParams.quietUpPerSecond = std::max(baseRate, quietUp);
    params.rampParams.quietDownPerSecond = std::max(baseRate, quietDown);
    // The performance rates take a higher quantile of the same lists and fall back on the quiet
    // ones, so they are at least as fast.
    params.rampParams.performanceUpPerSecond = std::max(baseRate, upQ(0.85).value_or(quietUp));
    params.rampParams.performanceDownPerSecond =
        std::max(baseRate, downQ(0.85).value_or(quietDown));

    // These two are not derived from the window. They pass from record to record, and start from 0
    // and the default when none is held.
    params.strictGPUClockFloorRatio = held ? held->strictGPUClockFloorRatio : 0;
    params.lowLoadRampDownMultiplier =
        held ? held->lowLoadRampDownMultiplier : Defaults::adaptiveLowLoadRampDownMultiplier;

    const double burstActivationRisk = clamp01(riskQ(0.6).value_or(warning));
    std::map<std::string, double>& weights = params.riskFeatureWeights;
    // The set of keys depends on the lead model, and the assignment replaces the whole map.
    // Neither set has burstBoostActivationThreshold, so a held value for it does not reach the new
    // record.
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
        // Splits one whole between heat and power: slopes of 0.5 and ramps of 4.5 give 0.1 for the
        // thermal boost and 0.9 for the burst boost. The floor of 0.01 guards the division.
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
    // The held curve is passed over here, although the prediction above may have used it: without
    // a lead model the record gets the default curve.
    params.fanCurveKnots =
        leadModel ? leadModel->fanCurveKnots : Defaults::defaultAdaptiveModel().fanCurveKnots;
    params.source = runtimeControllerParametersSource;
    return params;
}

}  // namespace oracle

// Random but plausible machines, with the awkward readings a window can hold:
// zeros, negatives, repeated and backwards timestamps, flat stretches.
class RandomWindows {
  public:
    // All draws come from one seeded generator, so a run can be repeated. Adding or moving a draw
    // changes every value after it.
    explicit RandomWindows(unsigned seed) : random_(seed) {}

    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    // The readings, and a twin with the same readings but other fans.
    std::pair<std::vector<TelemetrySample>, std::vector<TelemetrySample>> samples(
        std::size_t count) {
        std::vector<TelemetrySample> live;
        std::vector<TelemetrySample> twin;
        double t = 0;
        const bool flat = chance(0.1);
        for (std::size_t i = 0; i < count; ++i) {
            // About one step in twenty goes from 0.3 s back to 0.02 s forward, which brings in the
            // 0.05 s floor of the intervals; the others are near a tick's length.
            t += chance(0.05) ? uniform(-0.3, 0.02) : uniform(0.2, 0.3);
            TelemetrySample s = test::calmSample(t);
            // In a flat window the live samples keep calmSample's readings and fans, which leaves
            // few or no steps and so tests the fallbacks.
            if (!flat) {
                s.cpuTempC = chance(0.02) ? 0 : uniform(35, 100);
                s.gpuTempC = uniform(30, 95);
                s.totalPowerW = chance(0.03) ? uniform(-2, 0) : uniform(0, 80);
                s.cpuUtilPct = chance(0.05) ? 0 : uniform(0, 100);
                s.gpuUtilPct = uniform(0, 100);
                s.gpuFreqMHz = uniform(300, 1400);
                s.fanActualRPM = {chance(0.1) ? 0 : uniform(1200, 6000), uniform(1200, 6000)};
                s.fanMaxRPM = {6000, chance(0.5) ? 6500.0 : 5800.0};
            }
            // Pushed before the fans are overwritten. The twin then shares every reading the risks
            // depend on and differs in the fans alone.
            live.push_back(s);
            s.fanActualRPM = {uniform(1200, 6000), uniform(1200, 6000)};
            s.fanMaxRPM = {5000, 5000};
            twin.push_back(s);
        }
        return {live, twin};
    }

    // The lower bounds lie below the floors used for the risks, for instance 0.05 against 0.1 for
    // the headroom, so some rounds run on the floors.
    AdaptiveNormalizerState normalizers() {
        AdaptiveNormalizerState n;
        n.tempHeadroomScale = chance(0.1) ? 0 : uniform(0.05, 30);
        n.tempSlopeScale = uniform(0.001, 2);
        n.powerScale = uniform(0.1, 60);
        n.powerRampScale = uniform(0.1, 20);
        n.gpuFreqRampScale = uniform(1, 500);
        n.utilScale = uniform(0.5, 100);
        return n;
    }

    // Zero to five knots, unsorted and up to 0.1 outside 0..1, which covers the empty curve, the
    // sorting and the clamping.
    std::vector<FanCurveKnot> curve() {
        std::vector<FanCurveKnot> knots;
        const int count = std::uniform_int_distribution<int>(0, 5)(random_);
        for (int i = 0; i < count; ++i) {
            knots.push_back({uniform(-0.1, 1.1), uniform(-0.1, 1.1)});
        }
        return knots;
    }

    std::optional<AdaptiveLeadModel> leadModel() {
        if (chance(0.5)) {
            return std::nullopt;
        }
        AdaptiveLeadModel m = Defaults::defaultAdaptiveModel();
        m.horizonSeconds = uniform(1, 12);
        m.warningThreshold = uniform(0, 1);
        m.fanCurveKnots = curve();
        return m;
    }

    std::optional<AdaptiveControllerParameters> held() {
        if (chance(0.3)) {
            return std::nullopt;
        }
        AdaptiveControllerParameters p;
        p.horizonSeconds = uniform(1, 12);
        p.warningThreshold = uniform(0, 1);
        p.fanCurveKnots = curve();
        p.strictGPUClockFloorRatio = uniform(0, 1);
        p.lowLoadRampDownMultiplier = uniform(0.5, 3);
        // The one key the burst threshold looks up, present half the time so that both of its
        // starting points are tried.
        if (chance(0.5)) {
            p.riskFeatureWeights["burstBoostActivationThreshold"] = uniform(0, 0.4);
        }
        return p;
    }

    std::optional<ThrottleBoundaryEstimate> boundary() {
        if (chance(0.5)) {
            return std::nullopt;
        }
        ThrottleBoundaryEstimate b;
        b.p50TempC = uniform(70, 105);
        return b;
    }

  private:
    std::mt19937_64 random_;
};

// Goes through appendControlContextSample() and not a plain push_back, so that the windows follow
// whatever rules it applies, for the longest sample lists too.
ControlContextWindow windowOf(const std::vector<TelemetrySample>& samples) {
    ControlContextWindow window;
    for (const TelemetrySample& s : samples) {
        appendControlContextSample(window, ControlContextSample::from(s));
    }
    return window;
}

// Randomised windows, from two entries to a full one: the derivation, alone or
// reading a series shared with a window of the same readings and other fans,
// gives exactly what today's derivation gives; so do the burst threshold and
// the risk quantiles the start-up controller reads.
TEST(ControllerParametersOracle, SharedDerivationEqualsTodaysOnRandomisedWindows) {
    RandomWindows random(57);
    // Sixty rounds over seven sizes: each size comes up eight or nine times, each time with other
    // data.
    const std::size_t sizes[] = {2, 3, 7, 40, 300, 1216, 1300};
    for (int round = 0; round < 60; ++round) {
        const std::size_t size = sizes[static_cast<std::size_t>(round) % std::size(sizes)];
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(size) + " samples");
        const auto [liveSamples, twinSamples] = random.samples(size);
        const ControlContextWindow live = windowOf(liveSamples);
        const ControlContextWindow twin = windowOf(twinSamples);
        const LearnedModel model = Defaults::defaultModel();
        const std::optional<AdaptiveLeadModel> leadModel = random.leadModel();
        const std::optional<ThrottleBoundaryEstimate> boundary = random.boundary();
        const std::optional<AdaptiveNormalizerState> normalizers = random.normalizers();
        const std::optional<AdaptiveControllerParameters> liveHeld = random.held();
        // Half the time both sides hold the same record, otherwise each has its own. Sharing the
        // series must not carry one side's record over to the other.
        const std::optional<AdaptiveControllerParameters> twinHeld =
            random.chance(0.5) ? liveHeld : random.held();
        const double riskEMA = random.uniform(0, 1);
        const TelemetrySample current = liveSamples.back();

        AdaptiveEstimatorInputs liveInputs{live,        model,    leadModel, boundary,
                                           normalizers, liveHeld, riskEMA};
        AdaptiveEstimatorInputs twinInputs{twin,        model,    leadModel, boundary,
                                           normalizers, twinHeld, riskEMA};
        const auto expectedLive = oracle::derive(liveInputs, current);
        const auto expectedTwin = oracle::derive(twinInputs, twinSamples.back());
        // Two absent results would compare as equal, so this makes sure that there are parameters
        // to compare.
        ASSERT_TRUE(expectedLive.has_value());

        // Alone.
        EXPECT_EQ(buildAdaptiveControllerParameters(liveInputs, current), expectedLive);
        EXPECT_EQ(burstActivationRiskThreshold(liveInputs),
                  oracle::burstActivationRiskThreshold(liveInputs));

        // Shared: the series is built once on the live window and read by both.
        ProxyRiskSeries shared(liveInputs, *normalizers);
        // The condition for sharing: the twin must be recognised in spite of its other fans before
        // it may read this series.
        ASSERT_TRUE(shared.describes(twin));
        // The inputs keep a pointer, so the series has to outlive the calls below.
        liveInputs.proxyRisks = &shared;
        twinInputs.proxyRisks = &shared;
        // Same inputs as in the run alone, now with the shared series: the route must not change a
        // single bit.
        EXPECT_EQ(buildAdaptiveControllerParameters(liveInputs, current), expectedLive);
        EXPECT_EQ(buildAdaptiveControllerParameters(twinInputs, twinSamples.back()), expectedTwin);
        EXPECT_EQ(burstActivationRiskThreshold(twinInputs),
                  oracle::burstActivationRiskThreshold(twinInputs));
        // Checked after the derivations have read from the series, so these quantiles also show
        // that the reading did not disturb it.
        const std::vector<double> risks = oracle::proxyRisks(liveInputs, *normalizers);
        for (const double p : {0.2, 0.55, 0.65, 0.85}) {
            EXPECT_EQ(shared.percentile(p), oracle::percentile(risks, p)) << p;
        }
    }
}

// The burst bar is the 0.85 quantile of the series scaled by the burst boost:
// scaling keeps the order, except that a risk too small to survive it drops
// out and shifts the rank.
TEST(ControllerParametersOracle, TheBurstBarIsTheQuantileOfTheScaledSeries) {
    // The smallest positive double. It passes the v > 0 filter as it is, but a product that rounds
    // to zero does not.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const struct {
        const char* name;
        std::vector<double> risks;
    } cases[]{
        {"plain", {0.1, 0.9, 0.4, 0.5, 0.3}},
        {"a subnormal risk scales to zero", {tiny, 0.4, 0.5}},
        {"only subnormal risks", {tiny, tiny}},
        {"zeros and negatives", {0, -0.2, 0.7}},
        {"nothing kept", {0, -1}},
        {"one risk", {0.25}},
    };
    for (const auto& c : cases) {
        // The expected side scales each risk and then ranks what is left, the plain way. Ranking
        // first and scaling the result afterwards would count risks that the scaling removes.
        std::vector<double> scaled = c.risks;
        for (double& risk : scaled) {
            risk *= Defaults::burstBoostMax;
        }
        // Built straight from a list of risks, without a window, so that each case sets its series
        // exactly.
        EXPECT_EQ(ProxyRiskSeries(c.risks).burstBoostHigh(), oracle::percentile(scaled, 0.85))
            << c.name;
    }
}

// A window with other readings is not described by the series, however alike.
TEST(ControllerParametersOracle, ASeriesDescribesOnlyWindowsOfTheSameReadings) {
    RandomWindows random(55);
    const auto [liveSamples, twinSamples] = random.samples(50);
    const ControlContextWindow live = windowOf(liveSamples);
    const std::optional<AdaptiveNormalizerState> normalizers = random.normalizers();
    const LearnedModel model = Defaults::defaultModel();
    const std::optional<AdaptiveLeadModel> none;
    const std::optional<ThrottleBoundaryEstimate> noBoundary;
    const std::optional<AdaptiveControllerParameters> noHeld;
    const ProxyRiskSeries series({live, model, none, noBoundary, normalizers, noHeld, 0},
                                 *normalizers);
    EXPECT_TRUE(series.describes(windowOf(twinSamples)));
    // The same readings less the oldest: a window that has moved on must not be taken for the one
    // the series was built on.
    const auto shorter = std::vector<TelemetrySample>(liveSamples.begin() + 1, liveSamples.end());
    EXPECT_FALSE(series.describes(windowOf(shorter)));
    // The five readings the risks are made from, each changed on its own. Raising the cooler of
    // the two temperatures may leave the risks as they were, yet the window must still be refused:
    // it is the readings that count, not the outcome.
    for (double TelemetrySample::*field :
         {&TelemetrySample::cpuTempC, &TelemetrySample::gpuTempC, &TelemetrySample::totalPowerW,
          &TelemetrySample::cpuUtilPct, &TelemetrySample::gpuUtilPct}) {
        // A fresh copy for each field, so that one change cannot hide behind another.
        auto changed = liveSamples;
        changed[20].*field += 0.5;
        EXPECT_FALSE(series.describes(windowOf(changed)));
    }
    auto later = liveSamples;
    // A millisecond at one entry is enough, since the timestamps enter the slopes.
    later[20].timestamp += Seconds(0.001);
    EXPECT_FALSE(series.describes(windowOf(later)));
}

// The loop as it runs, in system mode with the preview holding the fans and
// in performance: every tick's live and preview parameters are exactly what
// today's derivation makes of the state the tick saw.
TEST(ControllerParametersOracle, EveryTickOfTheLoopDerivesWhatTodaysDerivationWould) {
    for (const ControlMode mode : {ControlMode::systemAuto, ControlMode::performance}) {
        SCOPED_TRACE(std::string(toString(mode)));
        // A new loop for each mode, so the second starts with empty windows and no held
        // parameters.
        test::LoopHarness h;
        h.loop.setMode(mode);
        RandomWindows random(54);
        for (int tick = 0; tick < 400; ++tick) {
            TelemetrySample s = h.sample();
            // A ramp that starts over every 120 ticks. Halfway up, at 0.5, the CPU is at 79
            // degrees give or take 1, the power at 35 and the CPU load at 60; at the end all of
            // them drop back at once.
            const double phase = static_cast<double>(tick % 120) / 120;
            s.cpuTempC = 60 + 38 * phase + random.uniform(-1, 1);
            s.gpuTempC = 55 + 30 * phase;
            s.totalPowerW = 10 + 50 * phase;
            s.cpuUtilPct = 20 + 80 * phase;
            // Pressure from tick 73 to tick 119 of each ramp, so the loop goes in and out of it
            // several times.
            s.thermalState =
                phase > 0.6 ? ThermalPressureLevel::serious : ThermalPressureLevel::nominal;
            // Taken first because the tick replaces the held parameters and the smoothed risk, and
            // the derivation works from the old ones.
            const auto before = h.loop.inspect();
            h.tick(s);
            const auto after = h.loop.inspect();
            const auto& e = after.estimators;
            const LearnedModel model = after.core.model;
            // Puts together the inputs as the derivation saw them: window, models, boundary and
            // normalizers from after the tick, the held record and smoothed risk from before it.
            // If the loop updates one of these at another point in the tick, this mix has to
            // change with it.
            const auto check = [&](const ControlContextWindow& window,
                                   const std::optional<AdaptiveControllerParameters>& held,
                                   const std::optional<AdaptiveControllerParameters>& derived,
                                   const char* which) {
                const AdaptiveEstimatorInputs inputs{window,
                                                     model,
                                                     after.core.adaptiveModel,
                                                     e.boundary.throttleBoundaryEstimate,
                                                     e.adaptiveNormalizerState,
                                                     held,
                                                     before.hybrid.riskEMA};
                const auto expected = oracle::derive(inputs, s);
                // On the first tick the window has a single entry and the oracle gives nothing, so
                // there is nothing to compare yet.
                if (expected) {
                    EXPECT_EQ(derived, expected) << which << " tick " << tick;
                }
            };
            check(e.contextWindow, before.estimators.adaptiveControllerParameters,
                  e.adaptiveControllerParameters, "live");
            // The preview has its own window and its own held record; both derivations are checked
            // on the same tick and against the same smoothed risk.
            check(e.systemPreviewContextWindow,
                  // The preview falls back on the live record just derived.
                  before.estimators.systemPreviewAdaptiveControllerParameters
                      ? before.estimators.systemPreviewAdaptiveControllerParameters
                      : e.adaptiveControllerParameters,
                  e.systemPreviewAdaptiveControllerParameters, "preview");
        }
    }
}

}  // namespace
}  // namespace ordax
