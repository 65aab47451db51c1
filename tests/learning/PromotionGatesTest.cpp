/*
 * Tests the decisions around replacing a learnt model: whether a challenger may take over from the
 * incumbent, whether the active model should be rolled back, and how the figures appear in event
 * texts. Promotion compares two score cards in memory, with a pinning guard that answers before
 * the general conditions. Rollback reads the stored outcomes of one model from a real database, so
 * its tests use the database fixture. The last tests cover rounding in the texts.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "learning/LearningDatabase.hpp"
#include "learning/LearningTerms.hpp"
#include "learning/PromotionGates.hpp"
#include "store/ProfilingServiceError.hpp"

namespace ordax {
namespace {

using namespace PromotionGates;

// Ordered comparisons with NaN are false, so a gate has to be phrased as a condition that must
// hold; phrased as a reason to refuse, it would let NaN through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A card that any reasonable challenger of the tests below matches.
AdaptiveModelScoreMetrics card() {
    // The limits in the cases below follow from these values: pinning up to 0.12, oscillation up
    // to 0.15 and a lead down to 900 ms still pass. Changing a number here moves those borders.
    return AdaptiveModelScoreMetrics{.objectiveScore = 100,
                                     .throttleMissCount = 1,
                                     .missRate = 0.1,
                                     .averageLeadTimeMs = 1000,
                                     .lateWarningRate = 0.2,
                                     .falsePositiveRate = 0.3,
                                     .fanCost = 5,
                                     .oscillationCost = 0.05,
                                     .quietPinningRate = 0.1};
}

struct PromotionCase {
    const char* name;
    AdaptiveModelScoreMetrics challenger;
    std::optional<std::string> reason;  // absent: promoted
};

// Starts from the incumbent's card with a better (lower) objective, so it would be promoted as it
// stands. The change runs last and can therefore override the objective too, which leaves each
// case with a single cause for its verdict.
template <class Change>
AdaptiveModelScoreMetrics challenger(Change change) {
    AdaptiveModelScoreMetrics c = card();
    c.objectiveScore = 90;
    change(c);
    return c;
}

// The pinning guard comes first and has its own reason; a failure of the objective, miss rate,
// oscillation or lead condition gives "gate-check". The borders of oscillation and lead still
// pass, but an equal objective does not.
TEST(PromotionAssessment, GuardsPinningThenChecksTheFourConditions) {
    const PromotionCase cases[] = {
        {"better objective, nothing worse", challenger([](auto&) {}), std::nullopt},
        {"pins more, lead exactly 100 ms better", challenger([](auto& c) {
             // 0.13 is above 1.2 × 0.1 = 0.12, so the guard asks for a gain in return. A lead of
             // 1100 ms is exactly 100 better than 1000, and that is not yet enough.
             c.quietPinningRate = 0.13;
             c.averageLeadTimeMs = 1100;
         }),
         "pinning-risk"},
        {"pins more, lead 100.5 ms better", challenger([](auto& c) {
             c.quietPinningRate = 0.13;
             c.averageLeadTimeMs = 1100.5;
         }),
         std::nullopt},
        {"pins more, fewer misses", challenger([](auto& c) {
             // Halving the miss rate from 0.1 to 0.05 excuses the pinning, even at nine times the
             // incumbent's rate.
             c.quietPinningRate = 0.9;
             c.missRate = 0.05;
         }),
         std::nullopt},
        {"pins 1.2 times as often", challenger([](auto& c) { c.quietPinningRate = 0.12; }),
         std::nullopt},
        {"miss rate within the tolerance", challenger([](auto& c) { c.missRate = 0.10005; }),
         std::nullopt},
        {"miss rate beyond the tolerance", challenger([](auto& c) { c.missRate = 0.1002; }),
         "gate-check"},
        {"equal objective", challenger([](auto& c) { c.objectiveScore = 100; }), "gate-check"},
        {"oscillation exactly 0.1 more",
         challenger([](auto& c) { c.oscillationCost = card().oscillationCost + 0.1; }),
         std::nullopt},
        {"oscillation more than 0.1 more", challenger([](auto& c) { c.oscillationCost = 0.16; }),
         "gate-check"},
        {"lead exactly 100 ms later", challenger([](auto& c) { c.averageLeadTimeMs = 900; }),
         std::nullopt},
        {"lead 100.5 ms later", challenger([](auto& c) { c.averageLeadTimeMs = 899.5; }),
         "gate-check"},
        {"objective not a number", challenger([](auto& c) { c.objectiveScore = nan; }),
         "gate-check"},
        {"miss rate not a number", challenger([](auto& c) { c.missRate = nan; }), "gate-check"},
        {"oscillation not a number", challenger([](auto& c) { c.oscillationCost = nan; }),
         "gate-check"},
        {"lead not a number", challenger([](auto& c) { c.averageLeadTimeMs = nan; }), "gate-check"},
    };
    for (const PromotionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PromotionAssessment assessment = promotionAssessment(c.challenger, card());
        // A reason is present exactly when promotion is refused, so both fields are checked
        // against the same expectation.
        EXPECT_EQ(assessment.shouldPromote, !c.reason.has_value());
        EXPECT_EQ(assessment.reason, c.reason);
    }
}

TEST(PromotionAssessment, AnIncumbentThatNeverPinsLetsAPinningChallengerThroughOnlyWithALead) {
    AdaptiveModelScoreMetrics incumbent = card();
    // 1.2 × 0 is 0, so even a rate of 0.001 exceeds the limit and trips the guard.
    incumbent.quietPinningRate = 0;
    AdaptiveModelScoreMetrics c = challenger([](auto& m) { m.quietPinningRate = 0.001; });
    EXPECT_EQ(promotionAssessment(c, incumbent).reason, "pinning-risk");
    // 101 ms better than the incumbent's 1000, just past the 100 ms the guard demands.
    c.averageLeadTimeMs = 1101;
    EXPECT_TRUE(promotionAssessment(c, incumbent).shouldPromote);
    // A card whose incumbent values are not numbers never promotes either.
    incumbent.objectiveScore = nan;
    EXPECT_FALSE(promotionAssessment(c, incumbent).shouldPromote);
}

class RollbackReason : public test::LearningDatabase {
  protected:
    void outcome(std::int64_t runID, std::int64_t modelID, std::optional<std::int64_t> confirmed,
                 std::optional<double> fanCost) {
        // A failed insert ends only the helper that asserts it, not the calling test, which goes
        // on to report a wrong reason as well.
        runOutcome(runID, modelID, confirmed, fanCost);
    }
};

struct RollbackCase {
    std::int64_t newestConfirmed;
    double newestFanCost;
    std::int64_t olderConfirmed;
    double olderFanCost;
    std::optional<std::string> reason;
};

// Confirmed throttles in both runs trigger the first reason, even when they fell from 3 to 1.
// Otherwise a fan cost of 13 against 10 triggers the second and 12.5 does not, unless the
// throttles went down: from 2 to 0, even a cost of 100 against 1 is accepted. With 2 after 0, the
// run of throttles is not consecutive, so the cost decides.
TEST_F(RollbackReason, ComparesTheTwoNewestOutcomesOfTheModel) {
    const std::string consecutive =
        "Adaptive rollback trigger: 2 consecutive confirmed-throttle regressions";
    const std::string fanCost =
        "Adaptive rollback trigger: fan cost regression without miss improvement";
    const RollbackCase cases[] = {
        {1, 0, 3, 0, consecutive},    {0, 13, 0, 10, fanCost},      {0, 12.5, 0, 10, std::nullopt},
        {0, 13, 2, 10, std::nullopt}, {0, 100, 2, 1, std::nullopt}, {2, 13, 0, 10, fanCost},
    };
    std::int64_t model = 100;
    for (const RollbackCase& c : cases) {
        SCOPED_TRACE(model);
        // Each case gets its own model and run ids, such as model 101 with runs 1010 to 1012, so
        // the outcomes of earlier cases in the same table cannot affect it.
        ++model;
        // The newest is the larger run id, whatever order the rows went in.
        outcome(model * 10 + 2, model, c.newestConfirmed, c.newestFanCost);
        outcome(model * 10 + 1, model, c.olderConfirmed, c.olderFanCost);
        // An older outcome of the same model never counts.
        outcome(model * 10, model, 5, 0.001);
        EXPECT_EQ(rollbackReasonForActiveModel(model, db), c.reason);
    }
}

TEST_F(RollbackReason, NeedsTwoOutcomesOfThatModelAndReadsNullsAsZero) {
    // Both runs had 3 throttles, so mixing the two models would look like consecutive regressions.
    // Taken apart, each model has one outcome and nothing to compare it with.
    outcome(1, 7, 3, 10);
    outcome(2, 8, 3, 10);
    EXPECT_EQ(rollbackReasonForActiveModel(7, db), std::nullopt);
    EXPECT_EQ(rollbackReasonForActiveModel(9, db), std::nullopt);

    // Two newer outcomes push run 1 and its 3 throttles out of the comparison for model 7.
    outcome(3, 7, std::nullopt, 1);
    outcome(4, 7, std::nullopt, std::nullopt);
    EXPECT_EQ(rollbackReasonForActiveModel(7, db), std::nullopt);  // 0 and 0 throttles, cost 0
    // Run 5 costs 2 against the missing cost of run 4, read as 0, so the cost has risen while the
    // throttles stayed at 0.
    outcome(5, 7, std::nullopt, 2);
    EXPECT_EQ(rollbackReasonForActiveModel(7, db),
              "Adaptive rollback trigger: fan cost regression without miss improvement");
}

TEST_F(RollbackReason, AQueryThatCannotBePreparedFailsWithTheDatabaseError) {
    // The missing table makes the prepare fail. That must surface as an error, because an absent
    // reason would read as a healthy model.
    db.executeChecked("DROP TABLE run_outcomes");
    try {
        rollbackReasonForActiveModel(1, db);
        // The checks sit in the handler, so without this line a call that does not throw would
        // pass unnoticed.
        FAIL() << "no error";
    } catch (const ProfilingServiceError& error) {
        EXPECT_EQ(error.kind(), ProfilingServiceError::Kind::databaseError);
        EXPECT_EQ(std::string(error.what()),
                  "Profiling database error: failed to evaluate rollback state: no such table: "
                  "run_outcomes");
    }
}

// The false positive rate is not part of the line: its 0.9 appears nowhere in the text. The
// pinning rate is a fraction on the card but a percentage here, 0.05 becoming 5.0%.
TEST(MetricsSummary, WritesTheCardOnOneLine) {
    EXPECT_EQ(metricsSummary(AdaptiveModelScoreMetrics{.objectiveScore = 12.345,
                                                       .throttleMissCount = 3,
                                                       .missRate = 0.5,
                                                       .averageLeadTimeMs = 1234.5,
                                                       .lateWarningRate = 0.25,
                                                       .falsePositiveRate = 0.9,
                                                       .fanCost = 0.4,
                                                       .oscillationCost = 0.051,
                                                       .quietPinningRate = 0.05}),
              "obj 12.35, miss 3 (0.500), late 0.250, lead 1235ms, fan 0.40, osc 0.05, pin 5.0%");
}

// Rounding halves to even, as printf commonly does, would turn 2.5 into 2 and 0.5 into 0. A lead
// of -0.4 must also lose its sign.
TEST(MetricsSummary, RoundsTheLeadHalfAwayFromZero) {
    const std::pair<double, std::string> leads[] = {
        {1234.5, "1235"}, {-2.5, "-3"}, {2.5, "3"}, {0.5, "1"}, {-0.4, "0"}, {1234.49, "1234"}};
    for (const auto& [lead, text] : leads) {
        AdaptiveModelScoreMetrics metrics;
        metrics.averageLeadTimeMs = lead;
        const std::string summary = metricsSummary(metrics);
        // The label and the unit are part of the search, so "0" cannot match inside "-0" or a
        // longer number.
        EXPECT_NE(summary.find(", lead " + text + "ms,"), std::string::npos) << summary;
    }
}

}  // namespace
}  // namespace ordax

namespace ordax {
namespace {

TEST(WholeNumberText, RoundsHalvesAwayFromZeroAndNeverShowsMinusZero) {
    // Percent figures in event texts: 0.125 of the samples shows as 13 %, 0.124 as 12 %.
    const std::pair<double, std::string> cases[] = {{12.5, "13"}, {12.4, "12"}, {0.5, "1"},
                                                    {-0.5, "-1"}, {-0.2, "0"},  {100, "100"}};
    // Rounding -0.2 gives negative zero, which would print with its sign unless it is normalised,
    // while -0.5 rounds to a real -1 and keeps it.
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(LearningTerms::wholeNumberText(value), text) << value;
    }
}

}  // namespace
}  // namespace ordax
