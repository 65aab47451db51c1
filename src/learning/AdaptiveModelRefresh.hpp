#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "learning/CandidateEvaluation.hpp"
#include "learning/RunRowSource.hpp"
#include "learning/StrictGPUClockFloor.hpp"
#include "shared/AdaptiveLeadModel.hpp"
#include "shared/Clock.hpp"
#include "shared/EventRing.hpp"
#include "shared/LearnedModel.hpp"
#include "store/RunDataset.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// What a refresh did, for the caller to hand the model in use to the control loop.
struct AdaptiveModelRefreshResult {
    bool promoted = false;    // a newly stored model is now in use
    bool rolledBack = false;  // the previous model is in use again
    std::optional<std::int64_t> activeModelID;
    std::optional<AdaptiveLeadModel> activeModel;
    std::string message;

    bool operator==(const AdaptiveModelRefreshResult&) const = default;
};

// What the refresh needs of the profiling service, which implements it. Its
// run readers open connections of their own; their failures
// (ProfilingServiceError) pass through the refresh unchanged.
class AdaptiveRefreshService : public RunRowSource {
  public:
    // A new connection to the capture database with its schema up to date.
    virtual SQLiteConnection openDB() = 0;
    // The control events tagged with the run, and the untagged ones inside the
    // window, ascending ts.
    virtual std::vector<ControlEventRow> controlRows(std::int64_t runID, Date from, Date to) = 0;
    // The lower-cased model identifier, derived afresh.
    virtual std::string machineKey() = 0;
    // The service's strict GPU clock floor cache; the refresh empties it once
    // the run's outcome is stored.
    virtual StrictGPUClockFloor::Cache& strictGPUClockFloorCache() = 0;
    virtual EventRing& eventRing() = 0;
    virtual const Clock& clock() = 0;
};

namespace AdaptiveModelRefresh {

// The learning step after a capture: scores the model in use on the ended run
// and stores the run's outcome, context snapshot and throttle boundary; with
// three to twenty-four completed runs trains four candidates on them and
// activates a first model, promotes the best candidate, keeps the model in use
// or rolls back to the previous one; then stores the controller parameters and
// normalisers learnt for the model in use. Every decision is a runtime event.
// A run that has not ended gives a result and changes nothing. Fails with
// ProfilingServiceError (runNotFound for an unknown run) or with the JSON
// error of a stored model; what was written before a failure stays.
AdaptiveModelRefreshResult refreshAdaptiveModel(std::int64_t runID,
                                                const LearnedModel& baselineModel,
                                                AdaptiveRefreshService& service);

// The run's rows, or absent while it has not ended.
std::optional<RunDataset> completedRunDataset(std::int64_t runID, AdaptiveRefreshService& service);

// The newest `limit` ended runs (at least one), oldest first. Fails with
// ProfilingServiceError::databaseError when the query cannot be prepared.
std::vector<RunDataset> completedRunDatasets(std::int64_t limit, const SQLiteConnection& db,
                                             AdaptiveRefreshService& service);

// The first candidate whose objective is strictly lower than every one before
// it: ties go to the earlier candidate. The list is not empty.
std::size_t topCandidateIndex(const std::vector<AdaptiveCandidateEvaluation>& evaluations);

// The candidates by objective, lowest first, ties in their given order.
std::vector<std::size_t> scoreCardOrder(
    const std::vector<AdaptiveCandidateEvaluation>& evaluations);

}  // namespace AdaptiveModelRefresh

}  // namespace ordax
