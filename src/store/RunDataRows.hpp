#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"

namespace ordax {

// The rows of one run as the profiling service reads them back and the
// learning code consumes them. Times are seconds since 1970, as stored.

// One throttle_events row.
struct ThrottleRow {
    double ts = 0;
    std::string type;  // "thermal_pressure", "freq_droop" or "burst_ramp"
    std::string severity;
    double cpuTemp = 0;
    double gpuTemp = 0;
    double cpuFreqDrop = 0;  // fractions of the baseline clock
    double gpuFreqDrop = 0;

    bool operator==(const ThrottleRow&) const = default;
};

// One control_events row.
struct ControlEventRow {
    double ts = 0;
    ControlMode mode = ControlMode::quiet;
    ControlAuthorityState authorityState = ControlAuthorityState::ordax;
    double risk = 0;
    double requestedRPM0 = 0;
    double requestedRPM1 = 0;
    double appliedRPM0 = 0;
    double appliedRPM1 = 0;
    std::string reason;
    std::optional<std::int64_t> runID;
    std::vector<std::string> flags;  // ControlEventFlag raw texts
    std::optional<DecisionAttribution> attribution;

    bool operator==(const ControlEventRow&) const = default;
};

// One run_outcomes row: how a run went under the model that drove it.
struct RunOutcomeExportRow {
    std::int64_t runID = 0;
    std::int64_t throttleCountConfirmed = 0;
    std::int64_t throttleCountLikely = 0;
    double fanCost = 0;
    double leadTimeMs = 0;
    std::optional<std::int64_t> modelIDUsed;
    double pinningIndicator = 0;
    std::optional<std::int64_t> contextIDUsed;
    double bandingIndex = 0;
    double dominantBandPct = 0;  // a fraction 0..1
    double sameStepRatio = 0;

    bool operator==(const RunOutcomeExportRow&) const = default;
};

}  // namespace ordax
