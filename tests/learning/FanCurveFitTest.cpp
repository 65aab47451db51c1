#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "learning/FanCurveFit.hpp"
#include "learning/LearningStatistics.hpp"
#include "learning/ScriptedRuns.hpp"
#include "shared/Statistics.hpp"

namespace ordax {
namespace {

using test::droopModel;
using test::scriptedRow;

// Control events on the rows they name, each applying fraction × 6000 RPM in
// performance mode on rows whose fans reach 6000 RPM.
struct Observation {
    double risk;
    double fraction;
};

class FanCurveFit : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(dateFromUnixSeconds(1'750'000'000.0));
    EventRing events{64, 300, clock};
    AdaptiveLeadModel candidate =
        droopModel(0.56, 1, 0, Defaults::defaultAdaptiveModel().fanCurveKnots);

    static RunDataset runOf(const std::vector<Observation>& observations, std::int64_t id = 1) {
        RunDataset run;
        run.runID = id;
        for (std::size_t i = 0; i < observations.size(); ++i) {
            const double ts = test::kScriptStart + static_cast<double>(i);
            run.rows.push_back(scriptedRow(ts, observations[i].risk, false, 6000));
            ControlEventRow event;
            event.ts = ts;
            event.mode = ControlMode::performance;
            event.appliedRPM0 = observations[i].fraction * 6000;
            run.controlRows.push_back(event);
        }
        return run;
    }

    AdaptiveLeadModel fit(const std::vector<RunDataset>& runs) {
        return fitFanCurve(candidate, test::labelled(runs), Defaults::defaultModel(), events,
                           *clock);
    }

    AdaptiveLeadModel fit(const RunDataset& run) { return fit(std::vector<RunDataset>{run}); }

    std::vector<std::string> messages() {
        std::vector<std::string> texts;
        for (const RuntimeEvent& event : events.snapshot()) {
            texts.push_back(event.message);
        }
        return texts;
    }
};

// n observations with risks spread over 0.05 … 1 and the same fan fraction.
std::vector<Observation> spread(std::size_t n, double fraction = 0.5) {
    std::vector<Observation> observations;
    for (std::size_t i = 0; i < n; ++i) {
        observations.push_back({static_cast<double>(i + 1) / static_cast<double>(n), fraction});
    }
    return observations;
}

TEST_F(FanCurveFit, NineteenPairsLeaveTheCandidateAsItCame) {
    EXPECT_EQ(fit(runOf(spread(19))), candidate);
    EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(FanCurveFit, TheKnotCountGrowsWithTheSquareRootOfThePairs) {
    const std::pair<std::size_t, std::size_t> cases[] = {{20, 5}, {35, 5}, {36, 6}, {49, 7},
                                                         {63, 7}, {64, 8}, {200, 8}};
    for (const auto& [pairs, knots] : cases) {
        const AdaptiveLeadModel fitted = fit(runOf(spread(pairs)));
        EXPECT_EQ(fitted.fanCurveKnots.size(), knots) << pairs;
        // Nothing but the curve changes.
        AdaptiveLeadModel rest = fitted;
        rest.fanCurveKnots = candidate.fanCurveKnots;
        EXPECT_EQ(rest, candidate);
    }
}

TEST_F(FanCurveFit, PairsComeOnlyFromRunsWithoutAnyThrottleFlag) {
    RunDataset run = runOf(spread(30));
    run.rows[17].gpuUtil = 99;  // one flagged sample
    EXPECT_EQ(fit(run), candidate);
    // Together with a clean run of 19, still too few.
    EXPECT_EQ(fit({run, runOf(spread(19), 2)}), candidate);
    EXPECT_NE(fit({run, runOf(spread(20), 2)}), candidate);
}

TEST_F(FanCurveFit, BurstCommandsAndEventsWithoutAFanReadingAreNoPairs) {
    const auto oneLess = [&](auto spoil) {
        RunDataset run = runOf(spread(20));
        spoil(run);
        return fit(run);
    };
    EXPECT_EQ(oneLess([](RunDataset& r) { r.controlRows[3].flags = {"burst_override"}; }),
              candidate);
    EXPECT_EQ(
        oneLess([](RunDataset& r) { r.controlRows[3].reason = "Burst pre-cooling activated"; }),
        candidate);
    EXPECT_EQ(oneLess([](RunDataset& r) { r.rows[3].fan0MaxRPM = 0; }), candidate);
    // Other flags and reasons do not matter.
    EXPECT_NE(oneLess([](RunDataset& r) {
                  r.controlRows[3].flags = {"startup_hold_guard"};
                  r.controlRows[3].reason = "Pre-cooling for a burst";
              }),
              candidate);
}

TEST_F(FanCurveFit, AnEventHalfwayBetweenTwoRowsTakesTheEarlier) {
    RunDataset run = runOf(spread(20));
    // Row 3 has no fan reading; an event between rows 2 and 3 still pairs,
    // one between rows 3 and 4 does not.
    run.rows[3].fan0MaxRPM = 0;
    run.controlRows[3].ts = run.rows[2].ts + 0.5;
    EXPECT_NE(fit(run), candidate);
    run.controlRows[3].ts = run.rows[3].ts + 0.5;
    EXPECT_EQ(fit(run), candidate);
}

TEST_F(FanCurveFit, QuietModesMeasureTheFansAgainstTheQuietCap) {
    const auto firstKnot = [&](ControlMode mode) {
        // Twenty events at one risk applying 2000 of 6000 RPM.
        RunDataset run = runOf(std::vector<Observation>(20, {0.5, 2000.0 / 6000}));
        for (ControlEventRow& event : run.controlRows) {
            event.mode = mode;
        }
        return fit(run).fanCurveKnots.front().fanTargetFraction;
    };
    EXPECT_NEAR(firstKnot(ControlMode::quiet), 2000.0 / 4500, 1e-12);
    EXPECT_NEAR(firstKnot(ControlMode::quietHybrid), 2000.0 / 4500, 1e-12);
    EXPECT_NEAR(firstKnot(ControlMode::performance), 2000.0 / 6000, 1e-12);
}

TEST_F(FanCurveFit, WithoutAPositiveRiskTheKnotsSitAtEvenPositions) {
    const AdaptiveLeadModel fitted = fit(runOf(std::vector<Observation>(20, {0, 0.5})));
    std::vector<double> risks;
    for (const FanCurveKnot& knot : fitted.fanCurveKnots) {
        risks.push_back(knot.risk);
    }
    EXPECT_EQ(risks, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
}

TEST_F(FanCurveFit, EqualFractionsGiveAFlatCurveWithoutTheSpreadGuardrail) {
    const AdaptiveLeadModel fitted = fit(runOf(spread(20, 0.5)));
    ASSERT_EQ(fitted.fanCurveKnots.size(), 5u);
    for (const FanCurveKnot& knot : fitted.fanCurveKnots) {
        EXPECT_EQ(knot.fanTargetFraction, fitted.fanCurveKnots.front().fanTargetFraction);
    }
    for (std::size_t i = 1; i < fitted.fanCurveKnots.size(); ++i) {
        EXPECT_GT(fitted.fanCurveKnots[i].risk, fitted.fanCurveKnots[i - 1].risk);
    }
}

TEST_F(FanCurveFit, ACurveNarrowerThanTheFractionsSpreadGetsItsLastKnotLifted) {
    // Ten pairs at risk 0.2 driving 0.9, ten at 0.8 driving 0.1: every knot
    // takes 0.9 and cannot fall, so the last is lifted by the spread 0.4.
    std::vector<Observation> observations(10, {0.2, 0.9});
    observations.insert(observations.end(), 10, {0.8, 0.1});
    const AdaptiveLeadModel fitted = fit(runOf(observations));
    EXPECT_EQ(fitted.fanCurveKnots, (std::vector<FanCurveKnot>{{0.2, 0.9},
                                                               {0.2 + 0.0001, 0.9},
                                                               {0.2 + 0.0001 + 0.0001, 0.9},
                                                               {0.8, 0.9},
                                                               {0.8 + 0.0001, 1.0}}));
    EXPECT_EQ(messages(),
              std::vector<std::string>{"Adaptive curve guardrails applied: droop-test"});
}

TEST_F(FanCurveFit, AFirstKnotAboveTheP55OfTheFractionsIsLoweredAndOneEventTellsOfAllGuardrails) {
    // Twenty pairs at one risk driving 0.05 … 1: the first knot takes the P60
    // 0.6; it is lowered to the P55 0.55 and the last raised by the spread.
    std::vector<Observation> observations;
    std::vector<double> fractions;
    for (int i = 1; i <= 20; ++i) {
        observations.push_back({0.5, i * 0.05});
        fractions.push_back(i * 0.05);
    }
    const AdaptiveLeadModel fitted = fit(runOf(observations));
    const auto& knots = fitted.fanCurveKnots;
    ASSERT_EQ(knots.size(), 5u);
    EXPECT_NEAR(knots.front().fanTargetFraction, 0.55, 1e-9);
    EXPECT_NEAR(knots[1].fanTargetFraction, 0.6, 1e-9);
    EXPECT_NEAR(knots.back().fanTargetFraction, 0.6 + statistics::standardDeviation(fractions),
                1e-9);
    EXPECT_EQ(messages(),
              std::vector<std::string>{"Adaptive curve guardrails applied: droop-test"});
}

TEST_F(FanCurveFit, KnotsRiseAtMostByTheTypicalStepBetweenNeighbouringPairs) {
    // Fractions climb 0.01 per pair in risk order while the curve would jump:
    // each later knot rises by at most the P85 step of 0.01 (the last one
    // aside, which the spread guardrail lifts further).
    std::vector<Observation> observations;
    for (int i = 0; i < 25; ++i) {
        observations.push_back({0.04 * (i + 1), 0.3 + 0.01 * i});
    }
    const AdaptiveLeadModel fitted = fit(runOf(observations));
    for (std::size_t i = 1; i + 1 < fitted.fanCurveKnots.size(); ++i) {
        const double rise = fitted.fanCurveKnots[i].fanTargetFraction -
                            fitted.fanCurveKnots[i - 1].fanTargetFraction;
        EXPECT_GE(rise, 0);
        EXPECT_LE(rise, 0.01 + 1e-12);
    }
}

}  // namespace
}  // namespace ordax
