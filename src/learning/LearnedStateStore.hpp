#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "learning/StrictGPUClockFloor.hpp"
#include "shared/AdaptiveControlState.hpp"
#include "shared/Clock.hpp"
#include "store/SQLiteConnection.hpp"

namespace ordax {

// The machine's stored learnt control state and controller parameters.
struct AdaptiveParameterState {
    std::optional<AdaptiveControllerParameters> params;
    std::optional<AdaptiveNormalizerState> normalizers;

    bool operator==(const AdaptiveParameterState&) const = default;
};

// One machine's learnt control state on a connection the caller opened and
// keeps: the throttle-boundary and context histories (one row per refreshed
// run) and the parameter state (one row per machine, replaced on each write).
//
// Writes throw ProfilingServiceError::databaseError with the failing step's
// fixed text, or the JSON error unchanged for a record holding a non-finite
// number (nothing is written then). Reads never fail on stored JSON that does
// not decode: the record is simply absent.
class LearnedStateStore {
  public:
    LearnedStateStore(const SQLiteConnection& db, std::string machineKey, const Clock& clock);

    std::int64_t insertContextSnapshot(std::int64_t runID, const ControlContextSnapshot& snapshot);
    std::int64_t insertThrottleBoundaryHistory(std::int64_t runID,
                                               const ThrottleBoundaryEstimate& estimate);
    void upsertAdaptiveParameterState(const AdaptiveControllerParameters& params,
                                      const AdaptiveNormalizerState& normalizers);

    // The machine's newest stored records, for seeding the control loop at start-up.
    std::optional<ThrottleBoundaryEstimate> latestThrottleBoundaryEstimate();
    std::optional<ControlContextSnapshot> latestControlContextSnapshot();

    // The machine's stored parameters and normalisers. When the machine has a
    // row, the floor ratio is learnt afresh and put in the cache (also when
    // there is none), and the parameters are repaired: a floor ratio outside
    // (0, 1) becomes the learnt one or 0, a ramp-down multiplier below 1 (or
    // not finite) becomes 2. A failed floor query fails the read and leaves the
    // cache as it was.
    AdaptiveParameterState latestAdaptiveParameterState(StrictGPUClockFloor::Cache& floorCache);

  private:
    // Binds the machine key, the run, the record's JSON and now to an insert
    // of a history table prepared by the caller; answers the new row's id.
    std::int64_t insertHistoryRow(SQLiteStatement insert, std::int64_t runID,
                                  const std::string& json, std::string_view failingStep);

    const SQLiteConnection& db_;
    std::string machineKey_;
    const Clock& clock_;
};

}  // namespace ordax
