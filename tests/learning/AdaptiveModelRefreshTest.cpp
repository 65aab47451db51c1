/*
 * Checks how candidate evaluations are ranked by objective score: a lower score is better, and
 * candidates with equal scores keep their input order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "learning/AdaptiveModelRefresh.hpp"

namespace ordax {
namespace {

AdaptiveCandidateEvaluation scored(const std::string& name, double objective) {
    AdaptiveCandidateEvaluation evaluation;
    evaluation.model.predictorName = name;
    evaluation.model.metrics.objectiveScore = objective;
    return evaluation;
}

TEST(CandidateRanking, TheTopIsTheFirstLowestAndTheScoreCardKeepsTiesInOrder) {
    const std::vector<AdaptiveCandidateEvaluation> evaluations{scored("a", 5), scored("b", 3),
                                                               scored("c", 3), scored("d", 4)};
    // The scores 5, 3, 3, 4 tie at indexes 1 and 2, so index 1 is the top and the order is 1, 2,
    // 3, 0.
    EXPECT_EQ(AdaptiveModelRefresh::topCandidateIndex(evaluations), 1u);
    EXPECT_EQ(AdaptiveModelRefresh::scoreCardOrder(evaluations),
              (std::vector<std::size_t>{1, 2, 3, 0}));
}

}  // namespace
}  // namespace ordax
