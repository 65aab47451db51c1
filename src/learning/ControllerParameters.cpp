/*
 * Pools the samples and control events of the runs it is given, then reads controller settings off
 * percentiles of the pooled values. Later stages build on earlier ones: the fan ceiling scales the
 * modelled commands, these and the applied commands give the steps and rates, and a small step
 * over the median event interval becomes the lower bound of the ramp rates. Where a percentile has
 * no value a fallback steps in, so empty input still gives a complete result whose risk thresholds
 * come from the active model.
 */
#include "learning/ControllerParameters.hpp"

#include <algorithm>
#include <cmath>

#include "learning/FanCommandBanding.hpp"
#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"
#include "shared/Statistics.hpp"
#include "store/SampleRowFans.hpp"

namespace ordax {

namespace {

using LearningTerms::atLeast;
using LearningTerms::mean;
using statistics::positivePercentile;

// Zero is rejected along with negatives, infinities and not-a-number, so a reading of 0 does not
// pull the power, load or fan percentiles down.
bool usable(double value) {
    return std::isfinite(value) && value > 0;
}

// x / scale when the scale is present and at least 1; otherwise x alone; clipped.
double clampedShare(double x, std::optional<double> scale) {
    // For example, 30 against a scale of 120 gives 0.25; without a scale, 30 is clipped to 1.
    return scale && *scale >= 1.0 ? clamp01(x / *scale) : clamp01(x);
}

}  // namespace

AdaptiveControllerParameters deriveAdaptiveControllerParameters(
    const std::vector<RunDataset>& runs, const AdaptiveLeadModel& activeModel,
    const AdaptiveNormalizerState& normalizers, std::optional<double> strictGPUClockFloorRatio) {
    // The lists hold pointers into the caller's runs, which outlive this call; nothing in the
    // result refers back to them.
    std::vector<const PersistedSampleRow*> rows;
    std::vector<const ControlEventRow*> events;
    for (const RunDataset& run : runs) {
        for (const auto& row : run.rows) {
            rows.push_back(&row);
        }
        for (const auto& event : run.controlRows) {
            events.push_back(&event);
        }
    }
    std::vector<double> risks;
    for (const ControlEventRow* event : events) {
        if (std::isfinite(event->risk)) {
            risks.push_back(event->risk);
        }
    }
    std::vector<double> power;
    std::vector<double> load;
    std::vector<double> fanMaxima;
    for (const PersistedSampleRow* row : rows) {
        if (usable(row->totalPower)) {
            power.push_back(row->totalPower);
        }
        if (const double l = LearningTerms::load(*row); usable(l)) {
            load.push_back(l);
        }
        if (const double fanMax = SampleRowFans::physicalMaxRPM(*row); usable(fanMax)) {
            fanMaxima.push_back(fanMax);
        }
    }

    // This value is also the fallback of riskAt, so without usable risks the thresholds all
    // coincide: a model threshold of 0.56 makes each of them 0.56.
    const double warning =
        clamp01(positivePercentile(risks, 0.72).value_or(activeModel.warningThreshold));
    const auto riskAt = [&](double p) {
        return clamp01(positivePercentile(risks, p).value_or(warning));
    };

    // Gaps are raised to 0.05, so events with equal or backward timestamps, as can happen where
    // two runs meet, still count as a short positive interval. The median is later used as a
    // divisor.
    std::vector<double> intervals;
    for (std::size_t i = 1; i < events.size(); ++i) {
        intervals.push_back(atLeast(events[i]->ts - events[i - 1]->ts, 0.05));
    }
    const double medianInterval =
        events.size() < 2 ? 0.25 : positivePercentile(intervals, 0.5).value_or(0.25);

    // The recorded fan maxima come first; the P95 of the applied speeds stands in when they give
    // no percentile, and 1 RPM when neither does.
    std::optional<double> ceiling = positivePercentile(fanMaxima, 0.85);
    if (!ceiling) {
        std::vector<double> applied;
        for (const ControlEventRow* event : events) {
            applied.push_back(appliedRPM(*event));
        }
        ceiling = positivePercentile(applied, 0.95);
    }
    const double fanCeiling = ceiling.value_or(1.0);

    // The speed the active model's curve asks for at each recorded risk. Every event gets an
    // entry, because the step loop below reads modelled and events with the same index.
    std::vector<double> modelled;
    for (const ControlEventRow* event : events) {
        const double cap =
            isQuietLike(event->mode) ? Defaults::quietFanCapRatio * fanCeiling : fanCeiling;
        modelled.push_back(
            LearningStatistics::fanTargetFraction(event->risk, activeModel.fanCurveKnots) *
            std::max(cap, 1.0));
    }

    std::vector<double> steps;
    std::vector<double> upRates;
    std::vector<double> downRates;
    // Sizes go to steps in RPM, rates to one of two lists in RPM per second. A drop of 300 RPM
    // over 0.5 s adds 300 to steps and 600 to downRates; an unchanged command counts as an upward
    // rate of 0.
    const auto addStep = [&](double step, double dt) {
        steps.push_back(std::abs(step));
        (step >= 0 ? upRates : downRates).push_back(std::abs(step) / dt);
    };
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const double dt = atLeast(events[i + 1]->ts - events[i]->ts, 0.05);
        addStep(appliedRPM(*events[i + 1]) - appliedRPM(*events[i]), dt);
        addStep(modelled[i + 1] - modelled[i], dt);
    }
    // A step of 50 RPM at a median interval of 0.25 s gives a ramp floor of 200 RPM per second,
    // below which rampAt does not go.
    const double minimumStep = positivePercentile(steps, 0.10).value_or(1.0);
    const double rampFloor = minimumStep / medianInterval;

    const auto p35Step = positivePercentile(steps, 0.35);
    // The mean serves when steps exist but their percentile has no value; with no steps at all the
    // band falls back to minimumStep.
    const double quietBandBase = p35Step.value_or(steps.empty() ? minimumStep : mean(steps));
    const double performanceBandBase =
        positivePercentile(steps, 0.20).value_or(p35Step.value_or(quietBandBase));

    const double upP35 = positivePercentile(upRates, 0.35).value_or(0);
    const auto rampAt = [&](const std::vector<double>& rates, double p) {
        return std::max(positivePercentile(rates, p).value_or(0), rampFloor);
    };

    std::map<std::string, double> weights = AdaptiveLeadModelV2::from(activeModel).featureWeights;
    // Splits the boost between the two scales by their share: 0.3 and 0.9 give 0.25 and 0.75. The
    // lower bound on the divisor keeps two zero scales from dividing by zero.
    const double boostDivisor =
        atLeast(normalizers.tempSlopeScale + normalizers.powerRampScale, 0.01);
    weights["thermalBoostWeight"] = clamp01(normalizers.tempSlopeScale / boostDivisor);
    weights["burstBoostWeight"] = clamp01(normalizers.powerRampScale / boostDivisor);
    weights["startupBoostWeight"] =
        clampedShare(positivePercentile(load, 0.75).value_or(0), positivePercentile(power, 0.85));
    // This entry is a risk threshold, not a weight, though it travels in the same map.
    weights["burstActivationRisk"] = riskAt(0.60);

    // The horizon is at least one median event interval, and neither band is narrower than
    // minimumStep. The anticipatory multiplier starts at 1 and grows with the ramp scale: 10 over
    // a power scale of 40 gives 1.25. The weights are moved out here, so they must be complete by
    // now.
    return AdaptiveControllerParameters{
        .warningThreshold = warning,
        .horizonSeconds = std::max(activeModel.horizonSeconds, medianInterval),
        .startupTransitionParams =
            StartupTransitionParams{
                .observeToAnticipatoryRisk = riskAt(0.58),
                .observeToAnticipatoryPowerW = positivePercentile(power, 0.85).value_or(0),
                .anticipatoryToSteadyRisk = riskAt(0.86),
                .anticipatoryMaxSecondsMultiplier = std::max(
                    normalizers.powerRampScale / std::max(normalizers.powerScale, 1.0) + 1.0, 1.0),
                .steadyToObserveRisk = riskAt(0.24),
                .steadyToAnticipatoryRisk = riskAt(0.66),
                .lowLoadPowerW = positivePercentile(power, 0.35).value_or(0),
                .lowLoadUtilPct = positivePercentile(load, 0.35).value_or(0),
            },
        .hysteresisParams =
            HysteresisParams{
                .quietBandRPM = std::max(quietBandBase, minimumStep),
                .performanceBandRPM = std::max(performanceBandBase, minimumStep),
                .burstBandScale = clampedShare(upP35, positivePercentile(upRates, 0.85)),
            },
        .rampParams =
            RampParams{
                .quietUpPerSecond = rampAt(upRates, 0.70),
                .quietDownPerSecond = rampAt(downRates, 0.70),
                .performanceUpPerSecond = rampAt(upRates, 0.85),
                .performanceDownPerSecond = rampAt(downRates, 0.85),
            },
        .strictGPUClockFloorRatio = strictGPUClockFloorRatio.value_or(0),
        .lowLoadRampDownMultiplier = Defaults::adaptiveLowLoadRampDownMultiplier,
        .riskFeatureWeights = std::move(weights),
        .fanCurveKnots = activeModel.fanCurveKnots,
        .source = "profiling_refresh",
    };
}

}  // namespace ordax
