/*
 * Checks how the four starting candidates are built from labelled runs: weight priors from how
 * features rise when throttled, a warning threshold from risks, and a horizon from leads or fan
 * lags, with defaults where the runs offer nothing. Some tests call the learning steps alone on
 * hand-written features and labels, in which the hot temperature can stand for the risk. Others
 * run candidateTemplates as a whole and read its results by position, in the order of kNames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "learning/CandidateTemplates.hpp"
#include "learning/LearningStatistics.hpp"
#include "learning/ScriptedRuns.hpp"
#include "shared/Statistics.hpp"

namespace ordax {
namespace {

using namespace CandidateTemplates;
using test::scriptedRun;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr auto calm = ThrottleOutcomeLabel::noThrottle;
constexpr auto throttled = ThrottleOutcomeLabel::confirmedThrottle;

const std::vector<std::string> kNames{"thermal-only", "power-dominant", "droop-dominant",
                                      "mixed-feature"};

LearnedModel baselineWithLag(double lagMs) {
    LearnedModel model = Defaults::defaultModel();
    model.fanResponseLagMs = lagMs;
    return model;
}

FeatureWeights defaults() {
    return AdaptiveLeadModelV2::from(Defaults::defaultAdaptiveModel()).featureWeights;
}

LeadSignalFeatures allFeatures(double value) {
    return LeadSignalFeatures{value, value, value, value, value, value,
                              value, value, value, value, value};
}

LeadSignalFeatures hotOnly(double hot) {
    LeadSignalFeatures feature{};
    feature.hotTempC = hot;
    return feature;
}

// A run whose features and labels are written down directly, one sample a
// second (its rows give the times).
LabelledRun handMade(const RunDataset& run, std::vector<LeadSignalFeatures> features,
                     std::vector<ThrottleOutcomeLabel> labels, double fanLagMs = 1200) {
    LabelledRun labelled;
    // A pointer, not a copy: the RunDataset must outlive the LabelledRun.
    labelled.run = &run;
    labelled.features = std::move(features);
    labelled.labels = std::move(labels);
    labelled.sampleIntervalSeconds = 1;
    labelled.fanLagMs = fanLagMs;
    return labelled;
}

// With only the hot temperature weighed, a sample's prior risk is its hot
// value over the run's P85, so values up to 1 followed by enough samples of 1
// make the risk the value itself.
const FeatureWeights kHotOnly{{"hotTempWeight", 1.0}};

// Both lists run in step, one entry a sample; a run where their lengths differ contributes nothing
// to the learning.
struct HotScript {
    std::vector<LeadSignalFeatures> features;
    std::vector<ThrottleOutcomeLabel> labels;
};

// Returns n + 30 samples: n at risk 0 apart from the listed ones, then the padding. onsets lists
// the samples labelled throttled, so neighbouring indices make one stretch.
HotScript hotScript(std::size_t n, std::initializer_list<std::pair<std::size_t, double>> risks,
                    std::set<std::size_t> onsets) {
    HotScript script;
    for (std::size_t i = 0; i < n; ++i) {
        script.features.push_back(hotOnly(0));
        script.labels.push_back(onsets.count(i) > 0 ? throttled : calm);
    }
    for (const auto& [index, risk] : risks) {
        script.features[index] = hotOnly(risk);
    }
    // With n = 40 the seventy sorted values have their P85 among the thirty ones, so dividing by
    // it changes nothing. The pads come after the scripted samples and are calm, so they neither
    // warn ahead of an onset nor make one.
    for (int pad = 0; pad < 30; ++pad) {
        script.features.push_back(hotOnly(1));
        script.labels.push_back(calm);
    }
    return script;
}

TEST(Normalize, DividesByTheSumOfTheUsableWeights) {
    EXPECT_EQ(normalize({{"a", 1}, {"b", 3}}), (FeatureWeights{{"a", 0.25}, {"b", 0.75}}));
    // Unusable weights become 0 but keep their keys, and the sum is taken over the rest: 2 / 2 =
    // 1.
    EXPECT_EQ(normalize({{"a", -2}, {"b", nan}, {"c", 2}}),
              (FeatureWeights{{"a", 0}, {"b", 0}, {"c", 1}}));
    // Nothing positive: zeros, not divided.
    EXPECT_EQ(normalize({{"a", -1}, {"b", 0}, {"c", nan}}),
              (FeatureWeights{{"a", 0}, {"b", 0}, {"c", 0}}));
    EXPECT_EQ(normalize({}), FeatureWeights{});
}

TEST(AssignWeights, ReadsEachWeightFromItsKeyAndMissingKeysAsZero) {
    AdaptiveLeadModel model = Defaults::defaultAdaptiveModel();
    assignWeights(model, {{"gpuFreqRampWeight", 0.5}, {"unknown", 3}});
    EXPECT_EQ(model.gpuFreqRampWeight, 0.5);
    // Missing from the map, so the default is overwritten with 0. The unknown key is ignored, and
    // the weights are stored as given: the sum stays 0.5 and is not brought to 1.
    EXPECT_EQ(model.hotTempWeight, 0);
    EXPECT_EQ(model.weightSum(), 0.5);
}

TEST(CandidateTemplates, WithoutRunsEveryTemplateStartsFromTheDefaults) {
    const std::vector<LabelledRun> none;
    const FeatureWeights priors = learnedFeaturePriors(none);
    for (const auto& [key, weight] : defaults()) {
        EXPECT_NEAR(priors.at(key), weight, 1e-12) << key;
    }
    EXPECT_EQ(learnedWarningThreshold(none, priors), 0.56);
    // A lag of 1200 ms makes too short a horizon, which is raised to the minimum of 2 s.
    EXPECT_EQ(learnedHorizonSeconds(none, baselineWithLag(1200), priors), 2.0);

    const auto models = candidateTemplates(baselineWithLag(1200), none);
    ASSERT_EQ(models.size(), 4u);
    for (std::size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(kNames[i]);
        EXPECT_EQ(models[i].predictorName, kNames[i]);
        EXPECT_EQ(models[i].version, 2);
        EXPECT_EQ(models[i].warningThreshold, 0.56);
        EXPECT_EQ(models[i].horizonSeconds, 2.0);
        EXPECT_EQ(models[i].fanCurveKnots, Defaults::defaultAdaptiveModel().fanCurveKnots);
        EXPECT_EQ(models[i].learnedLagMs, 1200);
        EXPECT_TRUE(models[i].trainedRunIDs.empty());
        EXPECT_EQ(models[i].metrics, AdaptiveModelScoreMetrics::placeholder());
        EXPECT_NEAR(models[i].weightSum(), 1, 1e-12);
    }
}

TEST(CandidateTemplates, EmphasisRaisesTheNamedWeightsByOnePlusThePriorsSpread) {
    const auto models = candidateTemplates(baselineWithLag(1200), {});
    std::vector<double> priorValues;
    for (const auto& [key, weight] : defaults()) {
        priorValues.push_back(weight);
    }
    // The priors equal the defaults when there are no runs, so the spread can be computed from the
    // default weights.
    const double raise = 1 + statistics::standardDeviation(priorValues);
    const AdaptiveLeadModel& thermal = models[0];
    const AdaptiveLeadModel& power = models[1];
    const AdaptiveLeadModel& droop = models[2];
    const AdaptiveLeadModel& mixed = models[3];
    // Against a weight nobody emphasises, before and after normalising.
    const auto relative = [](const AdaptiveLeadModel& m, double AdaptiveLeadModel::*weight) {
        // Normalising divides a model's weights by one sum, which cancels in a ratio, so weights
        // of different models can be compared.
        return m.*weight / m.cpuUtilWeight;
    };
    const auto expectRaised = [&](const AdaptiveLeadModel& m, double AdaptiveLeadModel::*weight) {
        EXPECT_NEAR(relative(m, weight), raise * relative(mixed, weight), 1e-12);
    };
    expectRaised(thermal, &AdaptiveLeadModel::hotTempWeight);
    expectRaised(thermal, &AdaptiveLeadModel::tempSlopeWeight);
    EXPECT_NEAR(relative(thermal, &AdaptiveLeadModel::totalPowerWeight),
                relative(mixed, &AdaptiveLeadModel::totalPowerWeight), 1e-12);
    expectRaised(power, &AdaptiveLeadModel::totalPowerWeight);
    expectRaised(power, &AdaptiveLeadModel::powerRampWeight);
    expectRaised(power, &AdaptiveLeadModel::gpuFreqRampWeight);
    expectRaised(droop, &AdaptiveLeadModel::pFreqDropWeight);
    expectRaised(droop, &AdaptiveLeadModel::gpuFreqDropWeight);
    EXPECT_NEAR(mixed.hotTempWeight, 0.19, 1e-12);
}

TEST(LearnedHorizon, WithoutLeadsIsTheBaselineLagWithinTwoToTwelveSeconds) {
    // 4000 ms gives 5 s, which is 1.25 times the lag. By that factor 1600 ms lands on the minimum
    // of 2 s, 1200 ms (1.5 s) is raised to it, and 12000 ms (15 s) is cut to 12. NaN falls to the
    // minimum.
    const std::pair<double, double> cases[] = {{1200, 2},   {1600, 2},   {4000, 5},
                                               {12000, 12}, {20000, 12}, {nan, 2}};
    for (const auto& [lag, horizon] : cases) {
        EXPECT_EQ(learnedHorizonSeconds({}, baselineWithLag(lag), defaults()), horizon) << lag;
    }
}

TEST(LearnedFeaturePriors, BlendHowMuchHigherEachFeatureRunsWhenThrottledWithTheDefaults) {
    const RunDataset run = scriptedRun(1, {0, 0});
    LeadSignalFeatures hot = allFeatures(1);
    hot.hotTempC = 3;
    const std::vector<LabelledRun> runs{handMade(run, {allFeatures(1), hot}, {calm, throttled})};
    const FeatureWeights priors = learnedFeaturePriors(runs);
    // The hot temperature runs three times its P75 when throttled, the rest as usual.
    for (const auto& [key, weight] : defaults()) {
        const double learned = key == "hotTempWeight" ? 3.0 / 11 : 1.0 / 11;
        // The learnt share counts 65 % and the default 35 %. For the hot temperature: 0.65 × 3/11
        // + 0.35 × 0.19 ≈ 0.244.
        EXPECT_NEAR(priors.at(key), 0.65 * learned + 0.35 * weight, 1e-12) << key;
    }
}

TEST(LearnedWarningThreshold, AveragesTheThrottledP30AndTheCalmP85) {
    const RunDataset run = scriptedRun(1, std::vector<double>(10, 0));
    std::vector<LeadSignalFeatures> features;
    for (int v = 1; v <= 10; ++v) {
        features.push_back(hotOnly(v));  // risks v / 8 under the run's P85 of 8, at most 1
    }
    std::vector<ThrottleOutcomeLabel> labels(10, calm);
    // Values 8, 9 and 10 are throttled, all at risk 1, so their P30 is 1. The calm risks run from
    // 1/8 to 7/8; their P85 is at index 0.85 × 6 = 5.1 → 5, which is 6/8 = 0.75. The threshold is
    // the mean, 0.875.
    labels[7] = labels[8] = labels[9] = throttled;
    EXPECT_DOUBLE_EQ(learnedWarningThreshold({handMade(run, features, labels)}, kHotOnly),
                     (1 + 0.75) / 2);
    // Only calm samples: their P85 alone.
    EXPECT_DOUBLE_EQ(
        learnedWarningThreshold(
            {handMade(run, features, std::vector<ThrottleOutcomeLabel>(10, calm))}, kHotOnly),
        1.0);
    // No positive risk anywhere: the default threshold.
    EXPECT_EQ(
        learnedWarningThreshold(
            {handMade(run, std::vector<LeadSignalFeatures>(10, hotOnly(0)), labels)}, kHotOnly),
        0.56);
}

struct HorizonCase {
    const char* name;
    // The list does not own its elements; they live as long as the cases array it is written in,
    // so a copy of a case must not outlast that array.
    std::initializer_list<std::pair<std::size_t, double>> risks;
    std::set<std::size_t> onsets;
    double horizon;
};

TEST(LearnedHorizon, IsThePriorRiskLeadOverThrottleOnsets) {
    // One sample a second; without a lead the 4000 ms lag gives 5 s.
    const HorizonCase cases[] = {
        {"warned four samples ahead", {{6, 0.9}}, {10}, 4},
        {"a risk of exactly 0.56 warns", {{6, 0.56}}, {10}, 4},
        {"0.55 does not", {{6, 0.55}}, {10}, 5},
        {"the nearest warning counts", {{6, 0.9}, {8, 0.9}}, {10}, 2},
        {"an onset on the first sample has no lead", {{0, 0.9}}, {0}, 5},
        {"twenty samples back is in reach", {{5, 0.9}}, {25}, 12},
        {"twenty-one is not", {{4, 0.9}}, {25}, 5},
        {"a throttled stretch has one onset", {{6, 0.9}}, {10, 11, 12}, 4},
    };
    // The lag is chosen so that the fallback of 5 s differs from the leads expected here. A
    // warning at 5 for an onset at 25 leads by 20 s and is cut to 12. In the last case, taking 10,
    // 11 and 12 as separate onsets would add leads of 5 and 6 s.
    for (const HorizonCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HotScript script = hotScript(40, c.risks, c.onsets);
        const RunDataset run =
            scriptedRun(1, std::vector<double>(script.features.size(), 0), {}, 1.0);
        EXPECT_EQ(learnedHorizonSeconds({handMade(run, script.features, script.labels)},
                                        baselineWithLag(4000), kHotOnly),
                  c.horizon);
    }
}

TEST(CandidateTemplates, ARunWhoseFeaturesAndLabelsDoNotLineUpContributesNothing) {
    const RunDataset run = scriptedRun(1, std::vector<double>(40, 0), {}, 1.0);
    const HotScript script = hotScript(40, {{6, 0.9}}, {10});
    const LabelledRun good = handMade(run, script.features, script.labels);
    // One label fewer than features. The warning at 6 and the onset at 10 are still there, so a
    // run that was used anyway would give 4 s instead of the 5 s from the lag.
    std::vector<ThrottleOutcomeLabel> shortLabels(script.labels.begin(), script.labels.end() - 1);
    const LabelledRun bad = handMade(run, script.features, shortLabels);

    EXPECT_EQ(learnedFeaturePriors({good, bad}), learnedFeaturePriors({good}));
    EXPECT_EQ(learnedWarningThreshold({bad, good}, kHotOnly),
              learnedWarningThreshold({good}, kHotOnly));
    EXPECT_EQ(learnedHorizonSeconds({bad}, baselineWithLag(4000), kHotOnly), 5);
}

TEST(CandidateTemplates, ThresholdsComeFromTheRecordedControlRisks) {
    RunDataset run = scriptedRun(1, std::vector<double>(10, 0));
    // Ten usable risks, out of order. Once they are sorted, P86 is at index 0.86 × 9 = 7.74 → 7,
    // so 0.8; if infinity counted as an eleventh, index 8 would give 0.9.
    for (const double risk : {0.3, 0.1, 0.2, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, inf, nan}) {
        ControlEventRow event;
        event.risk = risk;
        run.controlRows.push_back(event);
    }
    const auto models = candidateTemplates(baselineWithLag(1200), {test::labelled(run)});
    EXPECT_EQ(models[0].warningThreshold, 0.8);  // P86
    EXPECT_EQ(models[1].warningThreshold, 0.5);  // P45
    EXPECT_EQ(models[2].warningThreshold, 0.6);  // P58
    EXPECT_EQ(models[3].warningThreshold, 0.7);  // P72
}

TEST(CandidateTemplates, WithoutPositiveControlRisksEveryTemplateTakesTheLearntThreshold) {
    RunDataset run = scriptedRun(1, {0.1, 0.2, 0.9, 0.3});
    for (const double risk : {0.0, -0.5, nan}) {
        ControlEventRow event;
        event.risk = risk;
        run.controlRows.push_back(event);
    }
    const std::vector<LabelledRun> runs{test::labelled(run)};
    const double learnt = learnedWarningThreshold(runs, learnedFeaturePriors(runs));
    for (const AdaptiveLeadModel& model : candidateTemplates(baselineWithLag(1200), runs)) {
        EXPECT_EQ(model.warningThreshold, learnt) << model.predictorName;
    }
}

TEST(CandidateTemplates, HorizonsSpreadOverTheRunsFanLagsAndNeverFallBelowTheirMean) {
    // Lags 1, 2, 3, 4 and 10 s: P60 3, spread √10, P85 4, mean 4.
    std::vector<RunDataset> datasets;
    for (int i = 0; i < 5; ++i) {
        datasets.push_back(scriptedRun(i + 1, {0, 0}));
    }
    // Labelled after the datasets are complete: a LabelledRun points at its dataset, and a later
    // push_back could move them.
    std::vector<LabelledRun> runs;
    const double lags[] = {1000, 2000, 3000, 4000, 10000};
    for (int i = 0; i < 5; ++i) {
        runs.push_back(test::labelled(datasets[i]));
        runs.back().fanLagMs = lags[i];
    }
    const auto models = candidateTemplates(baselineWithLag(1200), runs);
    EXPECT_EQ(models[0].horizonSeconds, 4);  // 3 − √10 raised to the mean
    EXPECT_EQ(models[1].horizonSeconds, 4);  // P85
    EXPECT_EQ(models[2].horizonSeconds, 4);  // P60 raised to the mean
    // The spread divides by all five lags: the squared distances from the mean are 9 + 4 + 1 + 0 +
    // 36 = 50, and 50 / 5 = 10. The horizon is about 6.16 s.
    EXPECT_DOUBLE_EQ(models[3].horizonSeconds, 3 + std::sqrt(10.0));
}

}  // namespace
}  // namespace ordax
