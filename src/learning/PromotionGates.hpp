#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/AdaptiveLeadModel.hpp"
#include "store/SQLiteConnection.hpp"

// The rules by which a refresh judges models: whether the best candidate may
// replace the model in use, whether the model in use has regressed enough to
// go back to the previous one, and the one-line score card its events show.
namespace ordax::PromotionGates {

struct PromotionAssessment {
    bool shouldPromote = false;
    // Absent exactly when promoted; otherwise "pinning-risk" or "gate-check".
    std::optional<std::string> reason;

    bool operator==(const PromotionAssessment&) const = default;
};

// Both cards scored on the same runs. A challenger that misses no fewer onsets
// and pins the fans more than 1.2 times as often is refused for pinning unless
// it warns more than 100 ms earlier; otherwise it is promoted when it misses
// no more (within 0.0001), scores strictly lower, oscillates at most 0.1 more
// and warns at most 100 ms later. A comparison with a value that is not a
// number does not hold. Never fails.
PromotionAssessment promotionAssessment(const AdaptiveModelScoreMetrics& challenger,
                                        const AdaptiveModelScoreMetrics& incumbent);

// The reason to roll the model back, from the outcomes of the last two runs
// recorded under it: both with a confirmed throttle, or the newer one without
// fewer confirmed throttles but with more than 1.25 times the fan cost. Absent
// with fewer than two outcomes or no regression. Fails with
// ProfilingServiceError::databaseError when the query cannot be prepared.
std::optional<std::string> rollbackReasonForActiveModel(std::int64_t activeModelID,
                                                        const SQLiteConnection& db);

// "obj 12.34, miss 1 (0.500), late 0.250, lead 1235ms, fan 0.40, osc 0.05, pin 5.0%".
std::string metricsSummary(const AdaptiveModelScoreMetrics& metrics);

}  // namespace ordax::PromotionGates
