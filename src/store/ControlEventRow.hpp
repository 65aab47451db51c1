#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/ControlDecision.hpp"
#include "shared/ControlMode.hpp"

namespace ordax {

// One stored control_events row as learning and the exports read it.
struct ControlEventRow {
    double ts = 0;  // seconds since 1970
    ControlMode mode = ControlMode::systemAuto;
    ControlAuthorityState authorityState = ControlAuthorityState::system;
    double risk = 0;
    double requestedRPM0 = 0;  // first and second fan, RPM
    double requestedRPM1 = 0;
    double appliedRPM0 = 0;
    double appliedRPM1 = 0;
    std::string reason;
    std::optional<std::int64_t> runID;
    std::vector<std::string> flags;  // ControlEventFlag raw values
    std::optional<DecisionAttribution> attribution;

    bool operator==(const ControlEventRow&) const = default;
};

}  // namespace ordax
