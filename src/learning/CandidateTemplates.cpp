#include "learning/CandidateTemplates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "learning/LearningStatistics.hpp"
#include "learning/LearningTerms.hpp"
#include "policy/PolicyMath.hpp"
#include "shared/Defaults.hpp"
#include "shared/Statistics.hpp"

namespace ordax::CandidateTemplates {

namespace {

using LeadSignalRisk::weightedFeatures;
using LearningTerms::atLeast;
using LearningTerms::mean;
using LearningTerms::nonNegative;
using statistics::positivePercentile;
using statistics::standardDeviation;

// The default model's warning threshold is the bar for a lead, whatever
// threshold is being learnt alongside.
constexpr double kLeadWarningRisk = 0.56;
// The look-back is bounded in samples, so the time it covers depends on how densely the run was
// sampled.
constexpr std::size_t kLeadLookBackSamples = 20;

// Likely throttling counts just as confirmed throttling does.
bool isThrottle(ThrottleOutcomeLabel label) {
    return label != ThrottleOutcomeLabel::noThrottle;
}

FeatureWeights defaultWeights() {
    return AdaptiveLeadModelV2::from(Defaults::defaultAdaptiveModel()).featureWeights;
}

double weightOr0(const FeatureWeights& weights, std::string_view key) {
    const auto found = weights.find(std::string(key));
    return found == weights.end() ? 0 : found->second;
}

// The mean of the values, or the fallback for none.
double meanOr(const std::vector<double>& values, double fallback) {
    return values.empty() ? fallback : mean(values);
}

// One prior-weighted risk per sample of a labelled run, against the run's own scales.
std::vector<double> priorRisks(const LabelledRun& run, const FeatureWeights& priors) {
    const FeatureWeights scales = LeadSignalRisk::featureScales(run.features);
    std::vector<double> risks;
    risks.reserve(run.features.size());
    for (const LeadSignalFeatures& feature : run.features) {
        risks.push_back(LeadSignalRisk::normalizedRisk(feature, priors, scales));
    }
    return risks;
}

// The priors with the listed weights raised by the priors' own spread.
FeatureWeights emphasized(const FeatureWeights& priors, double spread,
                          std::initializer_list<std::string_view> keys) {
    FeatureWeights weights = priors;
    for (const std::string_view key : keys) {
        // With a spread of 0.1, weights of 0.2 and 0.1 become 0.22 and 0.11. The total is then
        // 1.03, and normalising brings the first to about 0.214, so the weights not listed shrink
        // slightly.
        weights[std::string(key)] *= 1 + spread;
    }
    return normalize(std::move(weights));
}

// One candidate before it becomes a model; the horizon is in seconds.
struct Template {
    std::string_view name;
    FeatureWeights weights;
    double threshold;
    double horizon;
};

AdaptiveLeadModel modelOf(const Template& t, double meanLag, const LearnedModel& baselineModel) {
    AdaptiveLeadModel model;
    model.version = Defaults::adaptiveModelVersion;
    model.predictorName = std::string(t.name);
    assignWeights(model, t.weights);
    model.warningThreshold = clamp01(t.threshold);
    model.horizonSeconds = LearningTerms::larger(t.horizon, meanLag);
    // The fan curve is not learnt here: each candidate starts from the default knots. The lag and
    // the metrics set below are provisional too, as CandidateEvaluation::evaluateAggregate
    // replaces them in the copy it returns.
    model.fanCurveKnots = Defaults::defaultAdaptiveModel().fanCurveKnots;
    model.learnedLagMs = baselineModel.fanResponseLagMs;
    model.trainedRunIDs = {};
    model.metrics = AdaptiveModelScoreMetrics::placeholder();
    return model;
}

}  // namespace

// Scales the weights to a sum of 1, so 2, 1 and 1 become 0.5, 0.25 and 0.25. When nothing positive
// is left the weights come back unscaled, which avoids dividing by zero; callers cannot then count
// on a sum of 1.
FeatureWeights normalize(FeatureWeights weights) {
    double sum = 0;
    for (auto& [key, value] : weights) {
        value = nonNegative(value);
        sum += value;
    }
    if (!(sum > 0)) {
        return weights;
    }
    for (auto& [key, value] : weights) {
        value /= sum;
    }
    return weights;
}

// Overwrites each weight member listed in weightedFeatures. A key absent from the map sets its
// member to 0 and does not leave the old value standing.
void assignWeights(AdaptiveLeadModel& model, const FeatureWeights& weights) {
    for (const auto& weighted : weightedFeatures) {
        model.*weighted.weight = weightOr0(weights, weighted.key);
    }
}

FeatureWeights learnedFeaturePriors(const std::vector<LabelledRun>& runs) {
    const FeatureWeights standard = normalize(defaultWeights());
    if (runs.empty()) {
        return standard;
    }
    // Both arrays are indexed like weightedFeatures, one list of values per feature. Throttled
    // samples go into both, so `all` is the background they are compared with.
    std::array<std::vector<double>, weightedFeatures.size()> all;
    std::array<std::vector<double>, weightedFeatures.size()> throttled;
    for (const LabelledRun& run : runs) {
        if (!run.hasLabelledSamples()) {
            continue;
        }
        for (std::size_t i = 0; i < run.features.size(); ++i) {
            const bool throttle = isThrottle(run.labels[i]);
            for (std::size_t f = 0; f < weightedFeatures.size(); ++f) {
                const double value = nonNegative(run.features[i].*weightedFeatures[f].field);
                all[f].push_back(value);
                if (throttle) {
                    throttled[f].push_back(value);
                }
            }
        }
    }
    FeatureWeights ratios;
    for (std::size_t f = 0; f < weightedFeatures.size(); ++f) {
        // A feature matters more the further its throttled values stand above its usual ones: a
        // base of 2 and a high of 6 give a ratio of 3. Without throttled samples the high equals
        // the base, so the feature shows no preference. The small lower bounds prevent a division
        // by zero and keep each ratio above zero, so the ratios can be normalised.
        const double base = positivePercentile(all[f], 0.75).value_or(meanOr(all[f], 1.0));
        const double high =
            positivePercentile(throttled[f], 0.70).value_or(meanOr(throttled[f], base));
        ratios.emplace(std::string(weightedFeatures[f].key),
                       atLeast(high / std::max(base, 0.0001), 0.0001));
    }
    const FeatureWeights learned = normalize(std::move(ratios));
    FeatureWeights blended;
    for (const auto& weighted : weightedFeatures) {
        // The standard weights keep a 35 % say, which damps what a few unusual runs can do. A
        // learnt 0.4 and a standard 0.2 blend to 0.26 + 0.07 = 0.33.
        blended.emplace(std::string(weighted.key), 0.65 * weightOr0(learned, weighted.key) +
                                                       0.35 * weightOr0(standard, weighted.key));
    }
    return normalize(std::move(blended));
}

double learnedWarningThreshold(const std::vector<LabelledRun>& runs, const FeatureWeights& priors) {
    std::vector<double> throttled;
    std::vector<double> calm;
    for (const LabelledRun& run : runs) {
        if (!run.hasLabelledSamples()) {
            continue;
        }
        const std::vector<double> risks = priorRisks(run, priors);
        for (std::size_t i = 0; i < risks.size(); ++i) {
            (isThrottle(run.labels[i]) ? throttled : calm).push_back(risks[i]);
        }
    }
    // The threshold sits midway between the low end of the throttled risks and the high end of the
    // calm ones: 0.7 and 0.5 give 0.6. If only one group yields a percentile, that value is used
    // alone, and with neither the default threshold applies.
    std::vector<double> found;
    for (const auto& value :
         {positivePercentile(throttled, 0.30), positivePercentile(calm, 0.85)}) {
        if (value) {
            found.push_back(*value);
        }
    }
    return clamp01(meanOr(found, Defaults::defaultAdaptiveModel().warningThreshold));
}

double learnedHorizonSeconds(const std::vector<LabelledRun>& runs,
                             const LearnedModel& baselineModel, const FeatureWeights& priors) {
    std::vector<double> leads;
    for (const LabelledRun& run : runs) {
        if (!run.hasLabelledSamples()) {
            continue;
        }
        const std::vector<double> risks = priorRisks(run, priors);
        const auto& rows = run.rows();
        for (const std::size_t onset : LabelledRuns::throttleOnsets(run.labels)) {
            const std::size_t stop =
                onset > kLeadLookBackSamples ? onset - kLeadLookBackSamples : 0;
            // The search starts one sample before the onset and ends at `stop`, so an onset at 50
            // checks 49 down to 30 and an onset at 0 checks nothing. It takes the warning nearest
            // the onset, whereas CandidateEvaluation looks for the earliest one in its window.
            for (std::size_t j = onset; j-- > stop;) {
                if (risks[j] >= kLeadWarningRisk) {
                    const double lead = rows[onset].ts - rows[j].ts;
                    if (std::isfinite(lead) && lead > 0) {
                        leads.push_back(lead);
                    }
                    // The search ends at the nearest warning even when its lead was unusable, so
                    // an onset contributes at most one lead.
                    break;
                }
            }
        }
    }
    // Dividing milliseconds by 800 gives 1.25 times the fan lag in seconds. A lag of 1200 ms gives
    // 1.5, which the floor below raises to 2, and one of 4000 ms gives 5.
    const double horizon =
        positivePercentile(leads, 0.60).value_or(baselineModel.fanResponseLagMs / 800);
    return atLeast(std::min(horizon, 12.0), 2.0);
}

std::vector<AdaptiveLeadModel> candidateTemplates(const LearnedModel& baselineModel,
                                                  const std::vector<LabelledRun>& runs) {
    const FeatureWeights priors = learnedFeaturePriors(runs);
    std::vector<double> priorValues;
    for (const auto& [key, value] : priors) {
        priorValues.push_back(value);
    }
    // The more the priors differ among themselves, the harder each template pushes its chosen
    // features; equal priors leave no emphasis.
    const double spread = standardDeviation(priorValues);
    const double threshold = learnedWarningThreshold(runs, priors);
    const double horizon = learnedHorizonSeconds(runs, baselineModel, priors);

    std::vector<double> controlRisks;
    std::vector<double> lags;
    for (const LabelledRun& run : runs) {
        for (const ControlEventRow& event : run.run->controlRows) {
            if (std::isfinite(event.risk)) {
                controlRisks.push_back(event.risk);
            }
        }
        // Lags turn from milliseconds into seconds here to match the horizons they are compared
        // with.
        const double lag = run.fanLagMs / 1000;
        if (std::isfinite(lag) && lag > 0) {
            lags.push_back(lag);
        }
    }
    // The percentiles exist all together or not at all; the learnt threshold
    // stands in for any that does not.
    std::vector<double> thresholds;
    for (const double p : {0.45, 0.58, 0.72, 0.86}) {
        thresholds.push_back(clamp01(positivePercentile(controlRisks, p).value_or(threshold)));
    }
    // The templates pick thresholds by rank, with index 0 the most easily triggered and index 3
    // the least, so the order has to hold.
    std::sort(thresholds.begin(), thresholds.end());

    // The learnt horizon counts only where no run supplies a usable lag; otherwise the lags
    // decide.
    const double base = positivePercentile(lags, 0.60).value_or(horizon);
    const double lagSpread = standardDeviation(lags);
    const double top = positivePercentile(lags, 0.85).value_or(base + lagSpread);
    const double meanLag = meanOr(lags, horizon);
    const auto atLeastMeanLag = [&](double value) { return LearningTerms::larger(value, meanLag); };

    // No horizon may be shorter than the mean lag, or a warning could come too late for the fans
    // to answer. With a base of 1.5 s, a spread of 0.4 s and a mean lag of 1.4 s, "thermal-only"
    // computes 1.1 and is lifted to 1.4, "droop-dominant" keeps 1.5 and "mixed-feature" gets 1.9.
    const std::array<Template, 4> templates{{
        {"thermal-only", emphasized(priors, spread, {"hotTempWeight", "tempSlopeWeight"}),
         thresholds[3], atLeastMeanLag(base - lagSpread)},
        {"power-dominant",
         emphasized(priors, spread, {"totalPowerWeight", "powerRampWeight", "gpuFreqRampWeight"}),
         thresholds[0], atLeastMeanLag(top)},
        {"droop-dominant", emphasized(priors, spread, {"pFreqDropWeight", "gpuFreqDropWeight"}),
         thresholds[1], atLeastMeanLag(base)},
        {"mixed-feature", normalize(priors), thresholds[2], atLeastMeanLag(base + lagSpread)},
    }};
    std::vector<AdaptiveLeadModel> models;
    for (const Template& t : templates) {
        models.push_back(modelOf(t, meanLag, baselineModel));
    }
    return models;
}

}  // namespace ordax::CandidateTemplates
