#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "learning/CandidateEvaluation.hpp"
#include "learning/ScriptedRuns.hpp"

namespace ordax {
namespace {

using namespace CandidateEvaluation;
using test::droopModel;
using test::flagsFrom;
using test::labelled;
using test::scriptedRun;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

LearnedModel baseline() {
    return Defaults::defaultModel();
}

RunEvaluation evaluated(const AdaptiveLeadModel& model, const RunDataset& run) {
    return evaluate(model, labelled(run), baseline());
}

// n calm samples of risk 0, with the listed risks set.
std::vector<double> risksOf(std::size_t n,
                            std::initializer_list<std::pair<std::size_t, double>> set) {
    std::vector<double> risks(n, 0.0);
    for (const auto& [index, risk] : set) {
        risks[index] = risk;
    }
    return risks;
}

TEST(RunEvaluation, ARunWithoutSamplesScoresTheEmptyRun) {
    const RunDataset empty{.runID = 1};
    const RunEvaluation evaluation = evaluated(droopModel(), empty);
    EXPECT_EQ(evaluation, (RunEvaluation{.objectiveScore = 1000,
                                         .throttleMissCount = 0,
                                         .missRate = 1,
                                         .averageLeadTimeMs = 0,
                                         .lateWarningRate = 1,
                                         .falsePositiveRate = 1,
                                         .fanCost = 1,
                                         .oscillationCost = 1,
                                         .quietPinningRate = 0,
                                         .confirmedCount = 0,
                                         .likelyCount = 0}));
}

TEST(RunEvaluation, ARunThatNeverThrottlesIsJudgedOnItsWarningsAndFansAlone) {
    const RunDataset calm = scriptedRun(1, risksOf(12, {}));
    const RunEvaluation quiet = evaluated(droopModel(0.5), calm);
    EXPECT_EQ(quiet.missRate, 0);
    EXPECT_EQ(quiet.lateWarningRate, 0);
    EXPECT_EQ(quiet.averageLeadTimeMs, 0);
    EXPECT_EQ(quiet.throttleMissCount, 0);
    EXPECT_EQ(quiet.confirmedCount, 0);
    EXPECT_EQ(quiet.falsePositiveRate, 0);
    EXPECT_EQ(quiet.objectiveScore, 0);

    // Every warning without an onset ahead of it is a false positive.
    const RunEvaluation warned =
        evaluated(droopModel(0.5), scriptedRun(1, risksOf(12, {{4, 0.7}})));
    EXPECT_EQ(warned.falsePositiveRate, 1);
    EXPECT_EQ(warned.missRate, 0);
}

TEST(RunEvaluation, OnsetsAreTheFirstSamplesOfEachFlaggedStretch) {
    const RunDataset run = scriptedRun(1, risksOf(40, {}), flagsFrom(10, 14, flagsFrom(30, 31)));
    const LabelledRun labels = labelled(run);
    EXPECT_EQ(LabelledRuns::throttleOnsets(labels.labels), (std::vector<std::size_t>{10, 30}));
    const RunEvaluation evaluation = evaluate(droopModel(), labels, baseline());
    EXPECT_EQ(evaluation.confirmedCount, 2);
    EXPECT_EQ(evaluation.likelyCount, 0);
    // Risk 0 everywhere: both onsets are missed.
    EXPECT_EQ(evaluation.throttleMissCount, 2);
    EXPECT_EQ(evaluation.missRate, 1);
}

// One onset at `onset`, one warning `back` samples before it, at 0.25 s spacing.
struct WindowCase {
    double horizonSeconds;
    double lagMs;
    std::size_t onset;
    std::size_t back;
    bool missed;
    bool late;
};

TEST(RunEvaluation, TheLookBackWindowAndTheLateThresholdFollowHorizonAndLag) {
    const WindowCase cases[] = {
        // Horizon 4 s and 1200 ms of lag: 21 steps, late below 2860 ms.
        {4, 1200, 25, 21, false, false},
        {4, 1200, 25, 22, true, false},
        {4, 1200, 25, 11, false, true},   // 2750 ms
        {4, 1200, 25, 12, false, false},  // 3000 ms
        {4, 1200, 3, 3, false, true},     // the window would start before the run: from 0
        // Horizon 1 s, no lag: 4 steps, late below 800 ms (550 is raised).
        {1, 0, 10, 4, false, false},
        {1, 0, 10, 3, false, true},
        {1, 0, 10, 5, true, false},
        // Horizon 0.1 s: 1 step.
        {0.1, 0, 10, 1, false, true},
        {0.1, 0, 10, 2, true, false},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "horizon " << c.horizonSeconds << " lag " << c.lagMs
                                        << " onset " << c.onset << " back " << c.back);
        const RunDataset run =
            scriptedRun(1, risksOf(40, {{c.onset - c.back, 0.9}}), flagsFrom(c.onset, c.onset + 2));
        const RunEvaluation evaluation = evaluated(droopModel(0.5, c.horizonSeconds, c.lagMs), run);
        EXPECT_EQ(evaluation.throttleMissCount, c.missed ? 1 : 0);
        EXPECT_EQ(evaluation.lateWarningRate, c.late ? 1 : 0);
        EXPECT_DOUBLE_EQ(evaluation.averageLeadTimeMs, c.missed ? 0 : c.back * 250.0);
    }
}

TEST(RunEvaluation, AWarningOnTheOnsetItselfIsLateNotMissed) {
    const RunDataset run = scriptedRun(1, risksOf(20, {{10, 0.5}}), flagsFrom(10, 12));
    const RunEvaluation evaluation = evaluated(droopModel(0.5), run);
    EXPECT_EQ(evaluation.missRate, 0);
    EXPECT_EQ(evaluation.throttleMissCount, 0);
    EXPECT_EQ(evaluation.lateWarningRate, 1);
    EXPECT_EQ(evaluation.averageLeadTimeMs, 0);
    // That warning has its onset in its own forward window.
    EXPECT_EQ(evaluation.falsePositiveRate, 0);
}

TEST(RunEvaluation, TheLeadRunsFromTheEarliestWarningOfTheWindow) {
    // Warned at 6, calm again at 7 and 8, warned again at 9, onset at 10.
    const RunDataset run = scriptedRun(1, risksOf(20, {{6, 0.8}, {9, 0.8}}), flagsFrom(10, 12));
    const RunEvaluation evaluation = evaluated(droopModel(0.5, 1, 0), run);
    EXPECT_DOUBLE_EQ(evaluation.averageLeadTimeMs, 1000);
    EXPECT_EQ(evaluation.lateWarningRate, 0);
}

TEST(RunEvaluation, AWarningIsFalseOnlyWithoutAnOnsetInItsForwardWindow) {
    // Four steps ahead: the warning at 5 sees the onset at 9, the one at 2 does not.
    const RunDataset run = scriptedRun(1, risksOf(20, {{2, 0.9}, {5, 0.9}}), flagsFrom(9, 10));
    EXPECT_DOUBLE_EQ(evaluated(droopModel(0.5, 1, 0), run).falsePositiveRate, 0.5);
}

TEST(RunEvaluation, FanCostCountsTheShareAboveTheBaselineOverTime) {
    const auto flat = [](double fraction) {
        return droopModel(0.5, 1, 0, {{0, fraction}, {1, fraction}});
    };
    // Eight samples 0.25 s apart at 0.72: 8 × 0.25 × 0.5 stored, over 2 s.
    const RunEvaluation eight = evaluated(flat(0.72), scriptedRun(1, risksOf(8, {})));
    EXPECT_DOUBLE_EQ(eight.fanCost, 1.0);
    EXPECT_DOUBLE_EQ(eight.objectiveScore, 10);
    // Two samples make half a second: the cost is not divided.
    const RunEvaluation two = evaluated(flat(0.72), scriptedRun(1, risksOf(2, {})));
    EXPECT_DOUBLE_EQ(two.fanCost, 0.25);
    EXPECT_DOUBLE_EQ(two.objectiveScore, 5);
    // At or below the baseline share the fans cost nothing.
    EXPECT_EQ(evaluated(flat(0.22), scriptedRun(1, risksOf(8, {}))).fanCost, 0);
    EXPECT_EQ(evaluated(flat(0.1), scriptedRun(1, risksOf(8, {}))).fanCost, 0);
}

TEST(RunEvaluation, OscillationIsTheMeanChangeOfTheFanTarget) {
    const AdaptiveLeadModel linear = droopModel(0.5, 1, 0, {{0, 0}, {1, 1}});
    const RunEvaluation alternating = evaluated(linear, scriptedRun(1, {0, 0.2, 0, 0.2, 0}));
    EXPECT_DOUBLE_EQ(alternating.oscillationCost, 0.2);
    EXPECT_EQ(evaluated(linear, scriptedRun(1, {0.2})).oscillationCost, 0);
}

struct ObjectiveCase {
    const char* term;
    std::vector<double> risks;
    std::set<std::size_t> flagged;
    std::vector<FanCurveKnot> knots;
    double objective;
};

TEST(RunEvaluation, TheObjectiveWeighsEachTermAsSet) {
    const std::vector<FanCurveKnot> flat{{0, 0.22}, {1, 0.22}};
    const ObjectiveCase cases[] = {
        {"a missed onset", risksOf(12, {}), flagsFrom(6, 7), flat, 1000},
        {"a late warning", risksOf(12, {{6, 0.9}}), flagsFrom(6, 7), flat, 300},
        // Pinned at 0.95 with no risk: 80 for pinning and 0.73 × 20 for the fans.
        {"pinned fans", risksOf(8, {}), {}, {{0, 0.95}, {1, 0.95}}, 80 + 0.73 * 20},
        {"oscillation", {0, 0.2, 0, 0.2, 0}, {}, {{0, 0}, {1, 1}}, 0.2 * 40},
    };
    for (const ObjectiveCase& c : cases) {
        SCOPED_TRACE(c.term);
        const RunEvaluation evaluation =
            evaluated(droopModel(0.5, 1, 0, c.knots), scriptedRun(1, c.risks, c.flagged));
        EXPECT_NEAR(evaluation.objectiveScore, c.objective, 1e-9);
    }
}

TEST(QuietPinningRate, CountsPinnedFansBelowTheThresholdOverAllSamples) {
    EXPECT_DOUBLE_EQ(quietPinningRate({0.1, 0.2, 0.9}, {0.95, 0.5, 0.95}, 0.5), 1.0 / 3);
    // A risk at the threshold is not below it; a target of exactly 0.9 counts.
    EXPECT_EQ(quietPinningRate({0.5}, {0.95}, 0.5), 0);
    EXPECT_EQ(quietPinningRate({0.4}, {0.9}, 0.5), 1);
    EXPECT_EQ(quietPinningRate({nan, 0.1}, {0.95, nan}, 0.5), 0);
    EXPECT_EQ(quietPinningRate({0.1, 0.2}, {0.95}, 0.5), 0);
    EXPECT_EQ(quietPinningRate({}, {}, 0.5), 0);
}

TEST(EvaluateAggregate, WithoutRunsTheModelKeepsItsLagAndScoresTheNeutralCard) {
    AdaptiveLeadModel model = droopModel(0.5, 1, 900);
    model.trainedRunIDs = {7};
    const AdaptiveCandidateEvaluation result = evaluateAggregate(model, {}, baseline());
    EXPECT_TRUE(result.runEvaluations.empty());
    EXPECT_EQ(result.model.learnedLagMs, 900);
    EXPECT_TRUE(result.model.trainedRunIDs.empty());
    EXPECT_EQ(result.model.metrics, (AdaptiveModelScoreMetrics{.objectiveScore = 0,
                                                               .throttleMissCount = 0,
                                                               .missRate = 1,
                                                               .averageLeadTimeMs = 0,
                                                               .lateWarningRate = 1,
                                                               .falsePositiveRate = 1,
                                                               .fanCost = 1,
                                                               .oscillationCost = 1,
                                                               .quietPinningRate = 0}));
}

TEST(EvaluateAggregate, FoldsRunsEachCountingOnce) {
    // At 0.2 s spacing with a 36-step window. Run 42: one onset warned on its
    // own sample (lead 0) and one missed; run 17: warned 6 samples ahead
    // (1200 ms); run 30: warned 9 samples ahead (1800 ms) and two misses.
    const std::vector<RunDataset> runs{
        scriptedRun(42, risksOf(60, {{10, 0.9}}), flagsFrom(10, 11, flagsFrom(50, 51)), 0.2),
        scriptedRun(17, risksOf(60, {{14, 0.9}}), flagsFrom(20, 21), 0.2),
        scriptedRun(30, risksOf(120, {{11, 0.9}}),
                    flagsFrom(20, 21, flagsFrom(70, 71, flagsFrom(110, 111))), 0.2),
    };
    const AdaptiveLeadModel model = droopModel(0.5, 6, 1200);
    const AdaptiveCandidateEvaluation result = evaluateAggregate(model, labelled(runs), baseline());

    ASSERT_EQ(result.runEvaluations.size(), 3u);
    EXPECT_EQ(result.runEvaluations[0].averageLeadTimeMs, 0);
    // Stored times are seconds since 1970: a fifth of a second keeps about a microsecond.
    EXPECT_NEAR(result.runEvaluations[1].averageLeadTimeMs, 1200, 0.001);
    EXPECT_EQ(result.runEvaluations[2].throttleMissCount, 2);
    EXPECT_NEAR(result.model.metrics.averageLeadTimeMs, 1500, 0.001);  // the zero lead left out
    EXPECT_EQ(result.model.metrics.throttleMissCount, 3);
    EXPECT_DOUBLE_EQ(result.model.metrics.missRate, (0.5 + 0 + 2.0 / 3) / 3);
    EXPECT_DOUBLE_EQ(
        result.model.metrics.objectiveScore,
        (result.runEvaluations[0].objectiveScore + result.runEvaluations[1].objectiveScore +
         result.runEvaluations[2].objectiveScore) /
            3);
    EXPECT_EQ(result.model.trainedRunIDs, (std::vector<std::int64_t>{17, 30, 42}));
    // Runs without fan readings fall back to the default fan lag.
    EXPECT_EQ(result.model.learnedLagMs, 1200);
    // Everything else is the model as given.
    AdaptiveLeadModel unchanged = result.model;
    unchanged.metrics = model.metrics;
    unchanged.trainedRunIDs = model.trainedRunIDs;
    EXPECT_EQ(unchanged, model);
}

}  // namespace
}  // namespace ordax
