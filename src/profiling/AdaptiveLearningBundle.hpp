#pragma once

#include <filesystem>
#include <string>

#include "shared/Clock.hpp"
#include "shared/EventRing.hpp"
#include "shared/Json.hpp"
#include "store/LearningStateRows.hpp"
#include "store/RunDataRows.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// adaptive-learning-bundle.json: everything learning has stored for one
// machine (its models with their score cards, the throttle-boundary history,
// the context snapshots and the parameter state) and every run's outcome, for
// looking at or carrying over. The database's JSON columns go in as strings,
// never parsed.
namespace AdaptiveLearningBundle {

inline constexpr const char* kFileName = "adaptive-learning-bundle.json";

// The dictionary forms of the two row kinds that have one; keys as the columns.
Json dictionary(const AdaptiveModelExportRow& row);
Json dictionary(const RunOutcomeExportRow& row);

// The nine-key root from one connection, under the machine key. Reading the
// active model id may repair the registry, as it does at start-up, and report
// so in the ring. Fails with ProfilingServiceError when a query cannot be prepared.
Json build(const SQLiteConnection& db, const std::string& machineKey, const Clock& clock,
           EventRing& events);

// Encodes the root (pretty printed, keys sorted; a non-finite number fails
// with JSONEncodingError before anything is written), creates the folder and
// replaces the file in it. Answers the file's path.
std::filesystem::path write(const Json& root, const std::filesystem::path& folder);

}  // namespace AdaptiveLearningBundle

}  // namespace ordax
