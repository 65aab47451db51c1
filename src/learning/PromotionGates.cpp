/*
 * Judges models by plain comparisons. The promotion rule and the score text use only the cards
 * they are given, while the rollback rule reads the outcomes recorded under one model through the
 * caller's connection. Both rules test their conditions in a fixed order and the first match
 * decides, so the order of the returns is part of each rule.
 */
#include "learning/PromotionGates.hpp"

#include <vector>

#include "learning/LearningStatements.hpp"
#include "learning/LearningTerms.hpp"
#include "shared/Defaults.hpp"
#include "shared/NumberText.hpp"

namespace ordax::PromotionGates {

namespace {

constexpr double kMissRateTolerance = 0.0001;
constexpr double kPinningFactor = 1.2;
constexpr double kFanCostFactor = 1.25;

// One recorded outcome as the rollback rule reads it; NULL columns read as 0.
struct RollbackRow {
    std::int64_t runID = 0;
    std::int64_t confirmed = 0;
    double fanCost = 0;
};

}  // namespace

PromotionAssessment promotionAssessment(const AdaptiveModelScoreMetrics& challenger,
                                        const AdaptiveModelScoreMetrics& incumbent) {
    const AdaptiveModelScoreMetrics& c = challenger;
    const AdaptiveModelScoreMetrics& i = incumbent;
    const double slack = Defaults::adaptivePromotionLeadSlackMs;
    // The negated comparisons hold for a value that is not a number, so an unusable miss rate
    // counts as no improvement. With equal miss rates and an incumbent pinning rate of 0.10, a
    // challenger at 0.13 is above the limit of 0.12 and needs the extra lead time to reach the
    // next test.
    if (!(c.missRate < i.missRate) && c.quietPinningRate > kPinningFactor * i.quietPinningRate &&
        !(c.averageLeadTimeMs > i.averageLeadTimeMs + slack)) {
        return {false, "pinning-risk"};
    }
    if (c.missRate <= i.missRate + kMissRateTolerance && c.objectiveScore < i.objectiveScore &&
        c.oscillationCost <= i.oscillationCost + Defaults::adaptiveStabilityTolerance &&
        i.averageLeadTimeMs <= c.averageLeadTimeMs + slack) {
        return {true, std::nullopt};
    }
    return {false, "gate-check"};
}

std::optional<std::string> rollbackReasonForActiveModel(std::int64_t activeModelID,
                                                        const SQLiteConnection& db) {
    SQLiteStatement query = LearningStatements::prepare(
        db,
        "SELECT run_id, throttle_count_confirmed, fan_cost FROM run_outcomes "
        "WHERE model_id_used = ? ORDER BY run_id DESC LIMIT ?",
        "failed to evaluate rollback state: ");
    query.bindInt64(1, activeModelID);
    query.bindInt64(2, Defaults::adaptiveRollbackRegressionRuns);
    std::vector<RollbackRow> rows;
    while (query.step() == SQLiteStatement::Step::row) {
        rows.push_back({query.columnInt64(0), query.columnInt64(1), query.columnDouble(2)});
    }
    if (rows.size() < 2) {
        return std::nullopt;
    }
    const RollbackRow& newest = rows[0];
    const RollbackRow& older = rows[1];
    if (newest.confirmed >= 1 && older.confirmed >= 1) {
        return "Adaptive rollback trigger: " +
               std::to_string(Defaults::adaptiveRollbackRegressionRuns) +
               " consecutive confirmed-throttle regressions";
    }
    // Fewer confirmed throttles than in the run before excuse a higher fan cost, so this return
    // has to come before the cost test. With equal counts, a cost that goes from 0.40 to 0.51 is
    // above the limit of 0.50 and triggers.
    if (newest.confirmed < older.confirmed) {
        return std::nullopt;
    }
    if (newest.fanCost > kFanCostFactor * older.fanCost) {
        return "Adaptive rollback trigger: fan cost regression without miss improvement";
    }
    return std::nullopt;
}

// The card holds the pinning rate as a fraction and the text shows a percentage, hence the factor
// of 100.
std::string metricsSummary(const AdaptiveModelScoreMetrics& m) {
    return "obj " + fixedText(m.objectiveScore, 2) + ", miss " +
           std::to_string(m.throttleMissCount) + " (" + fixedText(m.missRate, 3) + "), late " +
           fixedText(m.lateWarningRate, 3) + ", lead " +
           LearningTerms::wholeNumberText(m.averageLeadTimeMs) + "ms, fan " +
           fixedText(m.fanCost, 2) + ", osc " + fixedText(m.oscillationCost, 2) + ", pin " +
           fixedText(m.quietPinningRate * 100, 1) + "%";
}

}  // namespace ordax::PromotionGates
